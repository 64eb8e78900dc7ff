#pragma once

// The resolved change of one container, as events deliver it and as the
// document state reports what it applied: list and text changes as delta
// ropes, map changes as key updates, tree changes as node actions, counter
// changes as an increment.

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <variant>

#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/delta/delta_rope.hpp"
#include "crdt/delta/handler_or_value.hpp"
#include "crdt/diff/tree_diff.hpp"

namespace vael::crdt {

struct ResolvedMapValue {
  std::optional<HandlerOrValue> value;  // none: the key was deleted
  IdLp idlp;                            // the op that set the key
};

struct ResolvedMapDelta {
  std::unordered_map<InternalString, ResolvedMapValue> updated;
};

// Move-only (the ropes are). Variants in their fixed order.
class Diff {
 public:
  struct Unknown {};
  using Variant = std::variant<ListDeltaRope, TextDeltaRope, ResolvedMapDelta, TreeDiff, double, Unknown>;
  enum class Kind : std::uint8_t { List, Text, Map, Tree, Counter, Unknown };

  Diff() : v_(Unknown{}) {}
  static Diff list(ListDeltaRope r) { return Diff(std::move(r)); }
  static Diff text(TextDeltaRope r) { return Diff(std::move(r)); }
  static Diff map(ResolvedMapDelta m) { return Diff(std::move(m)); }
  static Diff tree(TreeDiff t) { return Diff(std::move(t)); }
  static Diff counter(double d) { return Diff(d); }
  static Diff unknown() { return Diff(); }

  Kind kind() const { return Kind(v_.index()); }
  ListDeltaRope* as_list() { return std::get_if<ListDeltaRope>(&v_); }
  const ListDeltaRope* as_list() const { return std::get_if<ListDeltaRope>(&v_); }
  TextDeltaRope* as_text() { return std::get_if<TextDeltaRope>(&v_); }
  const TextDeltaRope* as_text() const { return std::get_if<TextDeltaRope>(&v_); }
  ResolvedMapDelta* as_map() { return std::get_if<ResolvedMapDelta>(&v_); }
  const ResolvedMapDelta* as_map() const { return std::get_if<ResolvedMapDelta>(&v_); }
  TreeDiff* as_tree() { return std::get_if<TreeDiff>(&v_); }
  const TreeDiff* as_tree() const { return std::get_if<TreeDiff>(&v_); }
  const double* as_counter() const { return std::get_if<double>(&v_); }

  // This diff followed by `later`. Different kinds, or Unknown, give this
  // diff back unchanged as the error (`later` is dropped).
  [[nodiscard]] std::expected<Diff, Diff> compose(Diff later) &&;
  // Whether it changes nothing. A rope of retains only is not empty; a
  // counter increment below the double epsilon is.
  bool is_empty() const;

 private:
  template <class T>
  explicit Diff(T v) : v_(std::move(v)) {}
  Variant v_;
};

bool debug_fmt(Formatter& f, const ResolvedMapValue& v);
bool debug_fmt(Formatter& f, const ResolvedMapDelta& d);
bool debug_fmt(Formatter& f, const Diff& d);

}  // namespace vael::crdt
