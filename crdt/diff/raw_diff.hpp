#pragma once

// The vocabulary of one diff calculation: the raw per-container diffs the
// calculators produce and the states apply, the entry that carries one of
// them, the op as a calculator receives it, and the versions it compares.
//
// The route of an entry is the op log's DiffMode (one byte, codes 0-3):
//   0 Checkout             = General        nothing is known
//   1 Import               = Ahead          the target is strictly newer
//   2 ImportGreaterUpdates = FromAncestor   every op descends from the source
//   3 Linear               = SingleChain    one chain from source to target
// The states call the same byte their apply mode.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"
#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/delta/seq_delta.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/tree_diff.hpp"
#include "crdt/op/container_idx.hpp"
#include "crdt/op/op.hpp"
#include "crdt/oplog/common_ancestors.hpp"
#include "crdt/version/frontiers.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

using DiffRoute = DiffMode;

// The op that gave a key its value; value none: the op deleted the key.
struct MapValue {
  std::optional<RuvoValue> value;
  Lamport lamp = 0;
  PeerID peer = 0;
  IdLp idlp() const { return {peer, lamp}; }
  friend bool operator==(const MapValue&, const MapValue&) = default;
};

// Per key: the winning write at the target (absent value = deleted), or
// none = the key has no entry at all at the target.
//
// restamped: keys whose value stays as it is while the write that wins it
// moves (a later removal over a removal, the same value written again). The
// state keeps the new stamp without an event: later writes are weighed
// against it, and a snapshot stores it.
// GCC 12 reads the moved maps' inline bucket as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct MapDelta {
  std::unordered_map<InternalString, std::optional<MapValue>> updated;
  std::unordered_map<InternalString, MapValue> restamped;
};
#pragma GCC diagnostic pop

// A movable-list element as the receiver needs it at the target.
struct ElementDelta {
  std::optional<IdLp> pos;       // the place (insert or move op) it occupies
  std::optional<IdLp> value_id;  // the write whose value it holds
  bool value_updated = false;
  RuvoValue value;
  friend bool operator==(const ElementDelta&, const ElementDelta&) = default;
};

// Over op positions: keep n, delete n, or new places with these ids.
// GCC 12 reads the inactive member of a moved variant as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct MovableListSeqItem {
  struct Retain {
    std::uint64_t retain = 0;
  };
  struct Insert {
    std::vector<IdFull> ids;
  };
  struct Delete {
    std::uint64_t del = 0;
  };
  std::variant<Retain, Insert, Delete> v;
};
#pragma GCC diagnostic pop

class MovableListSeq {
 public:
  // Appends with merging of equal kinds; zero counts and empty inserts add
  // nothing.
  void retain(std::uint64_t n);
  void insert(std::vector<IdFull> ids);
  void del(std::uint64_t n);
  const std::vector<MovableListSeqItem>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<MovableListSeqItem> items_;
};

struct CompactIdLpHash {
  std::size_t operator()(const CompactIdLp& id) const {
    return std::size_t(id.peer * 0x9E3779B97F4A7C15ull) ^ std::size_t(id.lamport);
  }
};

struct MovableListInnerDelta {
  MovableListSeq list;
  std::unordered_map<CompactIdLp, ElementDelta, CompactIdLpHash> elements;
};

// Move-only. Variants in their fixed order.
class RawDiff {
 public:
  struct Unknown {};
  using Variant =
      std::variant<SeqDelta, RichtextDeltaRope, MapDelta, TreeDelta, MovableListInnerDelta, double, Unknown>;
  enum class Kind : std::uint8_t { ListRaw, RichtextRaw, Map, Tree, MovableList, Counter, Unknown };

  RawDiff() : v_(Unknown{}) {}
  static RawDiff list(SeqDelta d) { return RawDiff(std::move(d)); }
  static RawDiff richtext(RichtextDeltaRope r) { return RawDiff(std::move(r)); }
  static RawDiff map(MapDelta m) { return RawDiff(std::move(m)); }
  static RawDiff tree(TreeDelta t) { return RawDiff(std::move(t)); }
  static RawDiff movable_list(MovableListInnerDelta d) { return RawDiff(std::move(d)); }
  static RawDiff counter(double d) { return RawDiff(d); }
  static RawDiff unknown() { return RawDiff(); }

  Kind kind() const { return Kind(v_.index()); }
  const SeqDelta* as_list() const { return std::get_if<SeqDelta>(&v_); }
  const RichtextDeltaRope* as_richtext() const { return std::get_if<RichtextDeltaRope>(&v_); }
  const MapDelta* as_map() const { return std::get_if<MapDelta>(&v_); }
  const TreeDelta* as_tree() const { return std::get_if<TreeDelta>(&v_); }
  const MovableListInnerDelta* as_movable_list() const { return std::get_if<MovableListInnerDelta>(&v_); }
  const double* as_counter() const { return std::get_if<double>(&v_); }

  // Whether it changes nothing (a counter change below the double epsilon
  // counts as nothing; Unknown always does).
  bool is_empty() const;

 private:
  template <class T>
  explicit RawDiff(T v) : v_(std::move(v)) {}
  Variant v_;
};

// A container's diff slot: resolved, nothing, or raw.
struct DiffSlot {
  struct Empty {};
  std::variant<Diff, Empty, RawDiff> v{Empty{}};
  static DiffSlot resolved(Diff d) { return DiffSlot{std::move(d)}; }
  static DiffSlot empty() { return DiffSlot{Empty{}}; }
  static DiffSlot raw(RawDiff d) { return DiffSlot{std::move(d)}; }
  bool is_empty_slot() const { return std::holds_alternative<Empty>(v); }
};

struct ContainerDiffEntry {
  ContainerIdx idx;
  bool brought_back = false;  // a diff of the same calculation created it
  DiffRoute route = DiffRoute::Checkout;
  DiffSlot diff;
};

// An op as a calculator receives it: borrowed, or a copy sliced to the
// visited range. A borrowed op must outlive this value.
struct ContextualOp {
  const Op* borrowed = nullptr;
  std::optional<Op> sliced;
  PeerID peer = 0;
  Lamport lamport = 0;        // of the op's first atom
  std::int64_t timestamp = 0;  // the change's
  std::uint64_t start = 0;     // atom range handed over: 0 and the atom length
  std::uint64_t end = 0;
  // Set when a tracker refuses the op (a position or target its version
  // does not have); null when nobody asks.
  bool* refused = nullptr;
  const Op& op() const { return sliced ? *sliced : *borrowed; }
  IdFull id_start() const {
    return {peer, Lamport(lamport + start), Counter(std::int64_t(op().counter) + std::int64_t(start))};
  }
};

// The versions a calculator compares; every field refers to the caller's value.
struct DiffCalcVersionInfo {
  const VersionVector& from_vv;
  const VersionVector& to_vv;
  const Frontiers& from_frontiers;
  const Frontiers& to_frontiers;
  const VersionVector& lca_vv;
};

// How a calculator reports a child container its diff brings in.
using OnNewContainer = std::function<void(const ContainerID&)>;

bool debug_fmt(Formatter& f, const MapValue& v);
bool debug_fmt(Formatter& f, const MapDelta& d);
bool debug_fmt(Formatter& f, const ElementDelta& d);
bool debug_fmt(Formatter& f, const MovableListSeqItem& i);
bool debug_fmt(Formatter& f, const MovableListInnerDelta& d);
bool debug_fmt(Formatter& f, const RawDiff& d);

}  // namespace vael::crdt
