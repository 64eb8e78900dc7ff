#pragma once

// What an operation does, per container kind, with its atom length, slicing
// and the merging of adjacent list ops. Copies share every payload that can
// be large (text bytes, value payloads, interned keys, the tree op).

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"
#include "crdt/op/list_op.hpp"
#include "crdt/op/op_value.hpp"

namespace vael::crdt {

// A map entry set; no value deletes the key.
struct MapSet {
  InternalString key;
  std::optional<RuvoValue> value;
  friend bool operator==(const MapSet&, const MapSet&) = default;
};

// A movable-tree op. Deletion uses only the target.
struct TreeOp {
  enum class Kind : std::uint8_t { Create, Move, Delete };
  Kind kind = Kind::Create;
  TreeID target;
  std::optional<TreeID> parent;  // none: the root level
  FractionalIndex position;

  static TreeOp create(TreeID target, std::optional<TreeID> parent, FractionalIndex position) {
    return {Kind::Create, target, parent, std::move(position)};
  }
  static TreeOp move(TreeID target, std::optional<TreeID> parent, FractionalIndex position) {
    return {Kind::Move, target, parent, std::move(position)};
  }
  static TreeOp remove(TreeID target) { return {Kind::Delete, target, std::nullopt, {}}; }
  friend bool operator==(const TreeOp& a, const TreeOp& b) {
    if (a.kind != b.kind || a.target != b.target) return false;
    return a.kind == Kind::Delete || (a.parent == b.parent && a.position == b.position);
  }
};

// The parent under which a deleted node is written.
inline constexpr TreeID kDeletedTreeRoot{UINT64_MAX, INT32_MAX};

// Contents this build only carries along.
struct FutureContent {
  // The increment of a counter container.
  struct Counter {
    double delta = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
  };
  // An op of a kind this build does not interpret, kept to be written back.
  struct Unknown {
    std::int32_t prop = 0;
    std::unique_ptr<OpValue> value;  // never null

    Unknown(std::int32_t p, OpValue v) : prop(p), value(std::make_unique<OpValue>(std::move(v))) {}
    Unknown(const Unknown& o) : prop(o.prop), value(std::make_unique<OpValue>(*o.value)) {}
    Unknown(Unknown&&) noexcept = default;
    Unknown& operator=(const Unknown& o) {
      if (this != &o) *this = Unknown(o);
      return *this;
    }
    Unknown& operator=(Unknown&&) noexcept = default;
    friend bool operator==(const Unknown& a, const Unknown& b) { return a.prop == b.prop && *a.value == *b.value; }
  };
  std::variant<Counter, Unknown> v;
  friend bool operator==(const FutureContent&, const FutureContent&) = default;
};

class OpContent {
 public:
  using Variant = std::variant<ListOp, MapSet, std::shared_ptr<const TreeOp>, FutureContent>;

  OpContent(ListOp v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  OpContent(MapSet v) : v_(std::move(v)) {}  // NOLINT
  OpContent(TreeOp v) : v_(std::make_shared<const TreeOp>(std::move(v))) {}  // NOLINT
  OpContent(std::shared_ptr<const TreeOp> v) : v_(std::move(v)) {}           // NOLINT; REQUIRES: not null
  OpContent(FutureContent v) : v_(std::move(v)) {}                           // NOLINT

  const Variant& variant() const { return v_; }
  const ListOp* as_list() const { return std::get_if<ListOp>(&v_); }
  ListOp* as_list() { return std::get_if<ListOp>(&v_); }
  const MapSet* as_map() const { return std::get_if<MapSet>(&v_); }
  const TreeOp* as_tree() const {
    auto* p = std::get_if<std::shared_ptr<const TreeOp>>(&v_);
    return p ? p->get() : nullptr;
  }
  const std::shared_ptr<const TreeOp>* tree_handle() const { return std::get_if<std::shared_ptr<const TreeOp>>(&v_); }
  const FutureContent* as_future() const { return std::get_if<FutureContent>(&v_); }

  // List contents by their kind; Map, Tree and Future contents are 1.
  std::uint64_t atom_len() const;
  // REQUIRES: from < to <= atom_len(); indivisible contents only 0 .. 1.
  OpContent slice(std::uint64_t from, std::uint64_t to) const;
  // Only two list ops of one kind melt (inserts, text inserts, deletions).
  bool is_mergeable_with(const OpContent& next) const;

  friend bool operator==(const OpContent& a, const OpContent& b);

 private:
  Variant v_;
};

bool debug_fmt(Formatter& f, const OpContent& v);

}  // namespace vael::crdt
