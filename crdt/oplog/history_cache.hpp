#pragma once

// Compact records of every map, movable-list and tree op, sorted so that
// the records of one container and key (or one element, or one tree) lie
// together in (Lamport, peer) order. A diff asks for the op effective at a
// version: a range scan from the newest record down to the first visible
// one, whose full op is then read from the change store. The cache is
// empty until a diff first needs a part; it is then filled from every
// stored change, and from then on each appended change is recorded.
//
// A record is visible in version vv when its counter < vv[its peer]. In a
// document loaded from a shallow snapshot the map entries of the state at
// the trimmed root are the oldest records: their ops are gone, so they own
// their values and are visible in every version.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"
#include "crdt/oplog/change_store/change_store.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

class TreeMoveHistory;  // the tree diff's replay (crdt/diff_calc)

struct MapOpRecord {
  std::uint32_t container = 0;  // ContainerIdx word
  std::uint32_t key = 0;        // index into the key table
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter counter = 0;
  // The value of a record from the shallow root's state (none: the key was
  // deleted there); null for a stored op, read from the change store.
  std::shared_ptr<const std::optional<RuvoValue>> root_value;
};

// A movable-list Move or Set of element `elem`.
struct ListOpRecord {
  IdLp elem;
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter counter = 0;
};

struct TreeOpRecord {
  std::shared_ptr<const TreeOp> op;
  Counter counter = 0;
};

// One map entry at a version: no value when the winning op deleted the key.
struct MapValueAt {
  std::optional<RuvoValue> value;
  Lamport lamport = 0;
  PeerID peer = 0;
};

// One map entry of the state at a shallow document's root: the write that
// gave the key its value there (value none: it deleted the key).
struct RootMapEntry {
  ContainerIdx container;
  InternalString key;
  std::optional<RuvoValue> value;
  Lamport lamport = 0;
  PeerID peer = 0;
};

// Calls the visitor once for every map entry of the root's state. The state
// layer reads the root; the cache only records what it is handed, so the op
// log needs no state of its own.
using RootMapVisitor = std::function<void(const RootMapEntry&)>;
using RootMapEntries = std::function<void(const RootMapVisitor&)>;

struct ElemValueAt {
  RuvoValue value;
  PeerID peer = 0;
  Lamport lamport = 0;
};

class HistoryCache {
 public:
  // Ordered by (lamport, peer).
  using TreeRecords = std::map<std::pair<Lamport, PeerID>, TreeOpRecord>;

  explicit HistoryCache(ChangeStore store, RootMapEntries root = nullptr)
      : store_(std::move(store)), root_(std::move(root)) {}

  // The parts; a caller creates an absent part empty and then asks
  // ensure_loaded to fill exactly the parts it created.
  bool has_map_and_list() const { return map_and_list_ != nullptr; }
  bool has_tree() const { return tree_ != nullptr; }
  void create_map_and_list();
  void create_tree();
  // Fills the flagged parts from every stored change and, in a shallow
  // document, from the map states at its root.
  void ensure_loaded(bool for_map_and_list, bool for_tree);
  // The map entries of the state at the trimmed root of a shallow document;
  // set before any part is filled.
  void set_shallow_root(RootMapEntries root) { root_ = std::move(root); }
  const RootMapEntries& shallow_root() const { return root_; }
  // Records the map, movable-list and tree ops of one change into the
  // flagged parts that exist.
  void record_change(const Change& change, bool for_map_and_list, bool for_tree);
  // An appended change, recorded into every part that exists.
  void record_new_change(const Change& change) { record_change(change, true, true); }

  // The entries of one map at `version`; keys never set within it are absent.
  std::unordered_map<InternalString, MapValueAt> map_state_at(ContainerIdx container,
                                                              const VersionVector& version) const;
  // The value the newest visible Set of a movable-list element gives.
  std::optional<ElemValueAt> elem_value_at(IdLp elem, const VersionVector& version) const;
  // The op that last placed the element as seen from `version`: its newest
  // visible Move with Lamport <= `lamport_bound`, else its insert when that
  // is visible, else none.
  // The element's insert must be in the store (fatal otherwise).
  std::optional<IdFull> find_op(IdLp elem, const VersionVector& version, Lamport lamport_bound) const;
  // The same for an element a peer's op names: one whose insert the store
  // does not hold is DecodeDataCorruptionError instead.
  std::expected<std::optional<IdFull>, CrdtError> try_find_op(IdLp elem, const VersionVector& version,
                                                              Lamport lamport_bound) const;
  // The tree ops of one tree (none when it has none or the part is absent).
  const TreeRecords* tree_records(ContainerIdx container) const;
  // The replayed move history of one tree, kept here so it outlives the
  // diff calculators; null until a tree diff first creates it.
  std::shared_ptr<TreeMoveHistory>& tree_history(ContainerIdx container) { return tree_histories_[container.to_u32()]; }

 private:
  struct MapLess {
    bool operator()(const MapOpRecord& a, const MapOpRecord& b) const {
      return std::tie(a.container, a.key, a.lamport, a.peer) < std::tie(b.container, b.key, b.lamport, b.peer);
    }
  };
  struct ListLess {
    bool operator()(const ListOpRecord& a, const ListOpRecord& b) const {
      return std::tie(a.elem.lamport, a.elem.peer, a.lamport, a.peer) <
             std::tie(b.elem.lamport, b.elem.peer, b.lamport, b.peer);
    }
  };
  struct MapAndList {
    std::vector<InternalString> keys;
    std::unordered_map<InternalString, std::uint32_t> key_index;
    std::set<MapOpRecord, MapLess> map_records;
    std::set<ListOpRecord, ListLess> moves;
    std::set<ListOpRecord, ListLess> sets;
  };
  struct Trees {
    std::unordered_map<std::uint32_t, TreeRecords> records;
  };

  bool visible(Counter counter, PeerID peer, const VersionVector& v) const { return counter < v.get(peer); }
  // The op a record names (fatal when the store does not hold it).
  const Op& stored_op(PeerID peer, Counter counter, BlockChangeRef& keep) const;
  std::uint32_t key_index(const InternalString& key);
  void record_root_maps();
  // [elem with op Lamport 0, elem with op Lamport `bound` and the largest peer].
  static std::pair<ListOpRecord, ListOpRecord> elem_range(IdLp elem, Lamport bound);

  ChangeStore store_;
  RootMapEntries root_;  // empty for a full history
  std::unique_ptr<MapAndList> map_and_list_;
  std::unique_ptr<Trees> tree_;
  std::unordered_map<std::uint32_t, std::shared_ptr<TreeMoveHistory>> tree_histories_;
};

}  // namespace vael::crdt
