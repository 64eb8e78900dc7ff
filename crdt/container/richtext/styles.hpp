#pragma once

// The styles in force over one run of rich text: per key, the ordered set of
// style operations that cover the run. The last one of a key (greatest
// Lamport, then greatest peer) gives the key's value there.

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "crdt/common/internal_string.hpp"
#include "crdt/op/style_op.hpp"

namespace vael::crdt {

// The styles of one key over one run, ordered by (lamport, peer); two ops
// with equal (lamport, peer) are the same element.
class StyleValue {
 public:
  // Adds op; false (and no change) when an equal element is already there.
  bool insert(StyleOpRef op);
  // Removes the element equal to op in (lamport, peer); false when absent.
  bool remove(const StyleOp& op);
  bool contains(const StyleOp& op) const;
  bool empty() const { return set_.empty(); }
  std::size_t size() const { return set_.size(); }
  // The op in force. REQUIRES: !empty().
  const StyleOpRef& last() const { return set_.back(); }
  const std::vector<StyleOpRef>& ops() const { return set_; }

 private:
  std::vector<StyleOpRef> set_;  // a few entries at most in practice
};

// The value a key takes on a run, copied from its winning op.
struct StyleAttr {
  RuvoValue value;
  PeerID peer = 0;
  Lamport lamport = 0;
};
using StyleAttrMap = std::unordered_map<InternalString, StyleAttr, InternalStringHash>;

struct Styles {
  using Map = std::unordered_map<InternalString, StyleValue, InternalStringHash>;
  Map styles;

  // The styles of one style-range run, as an insert's event hint carries
  // them (the sets are copied; the ops are shared).
  static Styles from_style_map(const Map& m) { return Styles{m}; }

  // Equal key sets, and per key sets of equal length whose elements, in
  // order, are the same op or equal in every field.
  static bool eq(const Styles& a, const Styles& b);
  bool has_no_key() const { return styles.empty(); }

  // Adds op to the set of its key.
  void add(const StyleOpRef& op);
  // Takes op (matched by lamport and peer) out of its key's set, dropping
  // the key when its set becomes empty. False when it was not there.
  bool remove(const StyleOp& op);
  bool contains(const StyleOp& op) const;

  // key -> the winning op's value, peer and Lamport; keys with an empty set
  // are left out.
  StyleAttrMap to_value_map() const;
  StyleAttrMap into_value_map() && { return to_value_map(); }

  // The styles that cover both neighbours of a boundary: per key of left,
  // the ops that right's set of that key holds too; keys left without an op
  // are dropped.
  static Styles intersect(const Styles& left, const Styles& right);
};

// One shared, immutable, empty set (made on first use).
const Styles& empty_styles();

bool debug_fmt(Formatter& f, const StyleValue& v);  // StyleValue { set: {StyleOp {..}} }
bool debug_fmt(Formatter& f, const Styles& v);      // keys as Key(InternalString(..))

}  // namespace vael::crdt
