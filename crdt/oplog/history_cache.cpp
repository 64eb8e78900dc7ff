/*
 * Keeps sorted records of map, movable-list and tree ops and answers which of them was in effect
 * at a given version. A part must be created before ensure_loaded or record_new_change can fill
 * it, since record_change skips absent parts. Value queries scan from the newest record down to
 * the first one the version covers and read the op itself from the change store through stored_op.
 * On an absent part lookups come back empty, except that try_find_op goes on to the element's
 * insert.
 */
#include "crdt/oplog/history_cache.hpp"

#include <limits>

#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

constexpr Lamport kMaxLamport = std::numeric_limits<Lamport>::max();
constexpr PeerID kMaxPeer = std::numeric_limits<PeerID>::max();

// Kind codes of the container index's top bits.
constexpr std::uint32_t kMapCode = 0, kTreeCode = 3, kMovableListCode = 4;

}  // namespace

void HistoryCache::create_map_and_list() {
  if (!map_and_list_) map_and_list_ = std::make_unique<MapAndList>();
}

void HistoryCache::create_tree() {
  if (!tree_) tree_ = std::make_unique<Trees>();
}

void HistoryCache::ensure_loaded(bool for_map_and_list, bool for_tree) {
  if (!(for_map_and_list || for_tree) || !(map_and_list_ || tree_)) return;
  store_.for_each_block([&](const Change& c) { record_change(c, for_map_and_list, for_tree); });
  // Root entries come after the stored ops because the set keeps whichever equal record was
  // inserted first.
  if (for_map_and_list && map_and_list_ && root_) record_root_maps();
}

std::uint32_t HistoryCache::key_index(const InternalString& key) {
  // The index is the key's place in keys, so map and vector must grow together: with three keys
  // known, a new one gets 3. The map and list part must exist.
  auto [it, added] = map_and_list_->key_index.try_emplace(key, std::uint32_t(map_and_list_->keys.size()));
  if (added) map_and_list_->keys.push_back(key);
  return it->second;
}

void HistoryCache::record_root_maps() {
  // The value pointer is set even when the key was deleted, since a non-null pointer is what tells
  // a root record from a stored op.
  root_([&](const RootMapEntry& e) {
    // A stored op with the same (lamport, peer) is the same write: it wins.
    map_and_list_->map_records.insert({e.container.to_u32(), key_index(e.key), e.lamport, e.peer, 0,
                                       std::make_shared<const std::optional<RuvoValue>>(e.value)});
  });
}

void HistoryCache::record_change(const Change& change, bool for_map_and_list, bool for_tree) {
  for (const Op& op : change.ops) {
    const std::uint32_t code = op.container.kind_code();
    if (code >= 16) continue;  // an unknown kind: nothing to record
    const Lamport lamport = change.lamport + Lamport(op.counter - change.id.counter);
    const PeerID peer = change.id.peer;
    if (code == kMapCode && map_and_list_ && for_map_and_list) {
      const MapSet* set = op.content.as_map();
      if (!set) vael::fatal("HistoryCache: a map container holds an op that is no map set");
      // The set's order ignores counter and value, so recording the same change twice adds
      // nothing.
      map_and_list_->map_records.insert({op.container.to_u32(), key_index(set->key), lamport, peer, op.counter, nullptr});
    } else if (code == kMovableListCode && map_and_list_ && for_map_and_list) {
      const ListOp* l = op.content.as_list();
      if (!l) vael::fatal("HistoryCache: a movable list holds an op that is no list op");
      // Only moves and sets are recorded. An insert is found later through the Lamport and peer
      // that name the element.
      if (const auto* mv = l->get_if<ListOp::Move>())
        map_and_list_->moves.insert({mv->elem_id, lamport, peer, op.counter});
      else if (const auto* st = l->get_if<ListOp::Set>())
        map_and_list_->sets.insert({st->elem_id, lamport, peer, op.counter});
    } else if (code == kTreeCode && tree_ && for_tree) {
      const auto* handle = op.content.tree_handle();
      if (!handle) vael::fatal("HistoryCache: a tree container holds an op that is no tree op");
      tree_->records[op.container.to_u32()].insert_or_assign(std::pair{lamport, peer}, TreeOpRecord{*handle, op.counter});
    }
  }
}

// The returned reference points into the block held by keep, so keep must live as long as the op
// is used.
const Op& HistoryCache::stored_op(PeerID peer, Counter counter, BlockChangeRef& keep) const {
  auto found = store_.find_change_containing({peer, counter});
  if (!found) vael::fatal("HistoryCache: a record's op is not in the change store");
  keep = std::move(*found);
  return (*keep.block->changes())[keep.change_index].ops[keep.op_index];
}

std::unordered_map<InternalString, MapValueAt> HistoryCache::map_state_at(ContainerIdx container,
                                                                          const VersionVector& version) const {
  std::unordered_map<InternalString, MapValueAt> out;
  if (!map_and_list_) return out;
  const auto& records = map_and_list_->map_records;
  const std::uint32_t c = container.to_u32();
  auto lo = records.lower_bound({c, 0, 0, 0, 0, nullptr});
  auto it = records.upper_bound({c, std::numeric_limits<std::uint32_t>::max(), kMaxLamport, kMaxPeer, 0, nullptr});
  // The iterator is the exclusive end of what is left to scan. Take Lamports 1 and 4 for key 0,
  // and 2 and 9 for key 1, with only 9 not visible: the loop steps over 9, takes 2, jumps to the
  // start of key 1 and then takes 4.
  while (it != lo) {
    const MapOpRecord& r = *std::prev(it);
    if (r.root_value) {
      out.emplace(map_and_list_->keys[r.key], MapValueAt{*r.root_value, r.lamport, r.peer});
    } else if (!visible(r.counter, r.peer, version)) {
      --it;
      continue;
    } else {
      BlockChangeRef keep;
      const MapSet* set = stored_op(r.peer, r.counter, keep).content.as_map();
      if (!set) vael::fatal("HistoryCache: a map record names an op that is no map set");
      out.emplace(map_and_list_->keys[r.key], MapValueAt{set->value, r.lamport, r.peer});
    }
    // Each key gives one entry: go on below it.
    it = records.lower_bound({c, r.key, 0, 0, 0, nullptr});
  }
  return out;
}

std::pair<ListOpRecord, ListOpRecord> HistoryCache::elem_range(IdLp elem, Lamport bound) {
  // The largest peer makes the bound inclusive: a bound of 7 takes in the element's ops at Lamport
  // 7 from any peer.
  return {ListOpRecord{elem, 0, 0, 0}, ListOpRecord{elem, bound, kMaxPeer, 0}};
}

std::optional<ElemValueAt> HistoryCache::elem_value_at(IdLp elem, const VersionVector& version) const {
  if (!map_and_list_) return std::nullopt;
  const auto& sets = map_and_list_->sets;
  const auto [from, to] = elem_range(elem, kMaxLamport);
  auto lo = sets.lower_bound(from);
  for (auto it = sets.upper_bound(to); it != lo;) {
    const ListOpRecord& r = *--it;
    if (!visible(r.counter, r.peer, version)) continue;
    BlockChangeRef keep;
    const Op& op = stored_op(r.peer, r.counter, keep);
    const ListOp* l = op.content.as_list();
    const auto* set = l ? l->get_if<ListOp::Set>() : nullptr;
    if (!set) vael::fatal("HistoryCache: a set record names an op that is no list set");
    const Change& c = (*keep.block->changes())[keep.change_index];
    return ElemValueAt{set->value, r.peer, c.lamport + Lamport(op.counter - c.id.counter)};
  }
  // Without a visible Set there is no answer here; the value the element was inserted with is not
  // looked up.
  return std::nullopt;
}

std::optional<IdFull> HistoryCache::find_op(IdLp elem, const VersionVector& version, Lamport lamport_bound) const {
  auto found = try_find_op(elem, version, lamport_bound);
  if (!found) vael::fatal("HistoryCache: a list element's insert is not in the change store");
  return *found;
}

std::expected<std::optional<IdFull>, CrdtError> HistoryCache::try_find_op(IdLp elem, const VersionVector& version,
                                                                          Lamport lamport_bound) const {
  // While this part is absent or not yet filled, moves go unseen and the insert is the answer, so
  // load it before asking.
  if (map_and_list_) {
    const auto& moves = map_and_list_->moves;
    const auto [from, to] = elem_range(elem, lamport_bound);
    auto lo = moves.lower_bound(from);
    for (auto it = moves.upper_bound(to); it != lo;) {
      const ListOpRecord& r = *--it;
      if (!visible(r.counter, r.peer, version)) continue;
      Lamport lamport = r.lamport;
      // The Lamport is worked out from the stored change when there is one; otherwise the record's
      // own is used.
      if (auto found = store_.get_block_containing({r.peer, r.counter})) {
        const Change& c = (*found->first->changes())[found->second];
        lamport = c.lamport + Lamport(r.counter - c.id.counter);
      }
      return std::optional<IdFull>(IdFull{r.peer, lamport, r.counter});
    }
  }
  // An element is named by the peer and Lamport of its insert. The Lamport bound applies to moves
  // and is not tested against the insert.
  auto insert = store_.find_change_by_lamport(elem.peer, elem.lamport);
  if (!insert) return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
  // An insert that is stored but not visible is a success without a value, unlike the error for a
  // missing one.
  if (!visible(insert->counter, insert->peer, version)) return std::optional<IdFull>();
  return std::optional<IdFull>(IdFull{elem.peer, elem.lamport, insert->counter});
}

const HistoryCache::TreeRecords* HistoryCache::tree_records(ContainerIdx container) const {
  if (!tree_) return nullptr;
  auto it = tree_->records.find(container.to_u32());
  // Null stands both for an absent part and for a tree without ops. The pointer stays valid while
  // other trees are added, as unordered_map does not move its elements.
  return it == tree_->records.end() ? nullptr : &it->second;
}

}  // namespace vael::crdt
