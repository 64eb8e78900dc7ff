/*
 * Finds and loads change blocks across two levels: an ordered map of blocks in memory and an
 * external key-value store of encoded bytes. Lookups search the map for the last block at or
 * before an id, fall back to a backward scan of the external store, and keep what they load in the
 * map. Loading reads only a block's header; its changes are parsed when a lookup or an iterator
 * needs them. Blocks that fail to decode are logged and then skipped or reported as absent, so
 * damaged data does not stop the caller.
 */
#include "crdt/oplog/change_store/change_store.hpp"

#include <limits>

#include "crdt/columnar/varint.hpp"
#include "crdt/kv_store/mem_kv_store.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

SharedBytes key_bytes(ID id) {
  const BlockKey k = block_key(id);
  return SharedBytes::copy_of(k);
}

// A stored block and the key it was filed under. The byte store may come
// from a damaged file: a block under another block's key would hold none of
// the ids its key promises.
std::expected<ChangeBlock, CrdtError> decode_stored_block(ID key, SharedBytes bytes) {
  auto block = ChangeBlock::from_bytes(std::move(bytes));
  // The block's id comes from its own header, so this compares the peer and first counter in the
  // bytes with those in the key.
  if (block && block->id() != key) return block_decode_error("key does not match block");
  return block;
}

}  // namespace

ChangeStore::ChangeStore(SharedArena arena, std::shared_ptr<std::atomic<std::int64_t>> merge_interval)
    : ChangeStore(std::move(arena), std::move(merge_interval), MemKvStore::new_shared(MemKvStore::with_defaults())) {}

// All state sits behind the s_ pointer, which lets const lookups add blocks to the map and parse
// them.
ChangeStore::ChangeStore(SharedArena arena, std::shared_ptr<std::atomic<std::int64_t>> merge_interval,
                         SharedKvStore external_kv)
    : s_(std::make_shared<Shared>()) {
  s_->arena = std::move(arena);
  s_->merge_interval = std::move(merge_interval);
  s_->external_kv = std::move(external_kv);
}

std::optional<std::pair<SharedConstChangeBlock, std::size_t>> ChangeStore::get_block_containing(ID id) const {
  SharedConstChangeBlock found;
  {
    std::lock_guard inner_lock(s_->inner_mutex);
    auto& kv = s_->inner.inner_kv;
    // With blocks of one peer at 0 and 10, counter 7 makes upper_bound stop at 10, and the step
    // back reaches the block at 0. The range test below then rejects a different peer or a counter
    // past the block's end.
    auto it = kv.upper_bound(id);
    if (it != kv.begin()) {
      --it;
      // A reference to the map's own pointer: if parsing has to copy a shared block, the map
      // receives the parsed copy.
      SharedChangeBlock& block = it->second;
      if (block->peer() == id.peer && block->counter_start() <= id.counter && id.counter < block->counter_end()) {
        if (auto ok = ChangeBlock::ensure_changes(block, s_->arena); !ok) {
          VAEL_WARN(kInnerKvTarget, "failed to parse cached change block", {"block_id", it->first.to_string()},
                    {"err", ok.error().debug()});
          return std::nullopt;
        }
        found = block;
      }
    }
    if (!found) {
      std::lock_guard kv_lock(s_->external_kv->mutex);
      // Scanned from the back, so the first 12-byte key met is the nearest block at or before id.
      // Keys of other lengths are not blocks and are passed over.
      auto scan = s_->external_kv->store->scan(Bound::unbounded(), Bound::included(key_bytes(id)));
      while (auto entry = scan->next_back()) {
        auto block_id = id_from_block_key(entry->first.span());
        if (!block_id) continue;
        auto decoded = decode_stored_block(*block_id, entry->second);
        if (!decoded) {
          VAEL_WARN(kInnerKvTarget, "failed to decode external change block", {"block_id", block_id->to_string()},
                    {"err", decoded.error().debug()});
          return std::nullopt;
        }
        // The nearest block decides the answer. Blocks further back start even earlier, so the
        // search ends here when this one does not hold the counter.
        if (block_id->peer != id.peer || id.counter < block_id->counter || id.counter >= decoded->counter_end())
          return std::nullopt;

        auto block = std::make_shared<ChangeBlock>(std::move(*decoded));
        if (auto ok = ChangeBlock::ensure_changes(block, s_->arena); !ok) {
          VAEL_WARN(kInnerKvTarget, "failed to parse external change block", {"block_id", block_id->to_string()},
                    {"err", ok.error().debug()});
          return std::nullopt;
        }
        // Inserted only after parsing has succeeded, so a block with unreadable changes does not
        // enter the map through this path.
        s_->inner.inner_kv.insert_or_assign(*block_id, block);
        found = block;
        break;
      }
      if (!found) return std::nullopt;
    }
  }
  auto index = found->change_index_by_counter(id.counter);
  if (!index) {
    // Only a block whose changes disagree with its header gets here.
    VAEL_WARN(kInnerKvTarget, "failed to parse cached change block", {"block_id", found->id().to_string()},
              {"err", CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError).debug()});
    return std::nullopt;
  }
  return std::pair{found, *index};
}

std::optional<BlockChangeRef> ChangeStore::find_change_containing(ID id) const {
  auto r = get_block_containing(id);
  if (!r) return std::nullopt;
  const Change& c = (*r->first->changes())[r->second];
  if (id.counter >= c.ctr_end()) return std::nullopt;
  // Picks the last op starting at or before the counter: with ops at 0, 3 and 7, counter 5 gives
  // index 1. This happens before the block pointer is moved into the result, since c refers into
  // that block.
  const std::size_t op = last_at_or_before(c.ops, [&](const Op& o) { return o.counter <= id.counter; });
  return BlockChangeRef{std::move(r->first), r->second, op};
}

// Loads at most one block and leaves it unparsed. It may end before id, so callers check the range
// themselves. As the name says, the caller already holds the locks for both stores.
void ChangeStore::load_block_before_locked(ID id, Inner& inner, KvStore& kv) const {
  auto scan = kv.scan(Bound::unbounded(), Bound::included(key_bytes(id)));
  while (auto entry = scan->next_back()) {
    auto next_back_id = id_from_block_key(entry->first.span());
    if (!next_back_id) continue;
    // A block already in memory is left alone because it may hold changes newer than the stored
    // bytes. A key of another peer means this peer has nothing at or before id.
    if (next_back_id->peer != id.peer || inner.inner_kv.contains(*next_back_id)) return;
    auto decoded = decode_stored_block(*next_back_id, entry->second);
    if (!decoded) {
      VAEL_WARN(kInnerKvTarget, "failed to decode external change block", {"next_back_id", next_back_id->to_string()},
                {"err", decoded.error().debug()});
      return;
    }
    inner.inner_kv.emplace(*next_back_id, std::make_shared<ChangeBlock>(std::move(*decoded)));
    return;
  }
}

void ChangeStore::load_block_before(ID id) const {
  std::lock_guard kv_lock(s_->external_kv->mutex);
  std::lock_guard inner_lock(s_->inner_mutex);
  load_block_before_locked(id, s_->inner, *s_->external_kv->store);
}

void ChangeStore::load_blocks_in_range(IdBound start, IdBound end) const {
  auto to_bound = [](const IdBound& b) {
    switch (b.kind) {
      case IdBound::Kind::Included: return Bound::included(key_bytes(b.id));
      case IdBound::Kind::Excluded: return Bound::excluded(key_bytes(b.id));
      case IdBound::Kind::Unbounded: break;
    }
    return Bound::unbounded();
  };
  // The first counter the range covers, or none when it has no lower bound. An excluded start at
  // counter 9 gives 10.
  std::optional<ID> first;
  if (start.kind == IdBound::Kind::Included) first = start.id;
  if (start.kind == IdBound::Kind::Excluded) first = ID{start.id.peer, saturating_counter_add(start.id.counter, 1)};

  std::lock_guard kv_lock(s_->external_kv->mutex);
  std::lock_guard inner_lock(s_->inner_mutex);
  bool first_seen = false;
  auto scan = s_->external_kv->store->scan(to_bound(start), to_bound(end));
  while (auto entry = scan->next()) {
    auto id = id_from_block_key(entry->first.span());
    if (!id) continue;
    // Noted before the skip below, so a block starting exactly at the first counter also counts
    // when it is already in memory. Otherwise the block before the range is looked up after the
    // scan.
    if (first && *id == *first) first_seen = true;
    if (s_->inner.inner_kv.contains(*id)) continue;
    auto decoded = decode_stored_block(*id, entry->second);
    if (!decoded) {
      VAEL_WARN(kInnerKvTarget, "failed to decode external change block", {"id", id->to_string()},
                {"err", decoded.error().debug()});
      continue;
    }
    s_->inner.inner_kv.emplace(*id, std::make_shared<ChangeBlock>(std::move(*decoded)));
  }
  // The block holding the first counter may start before the range.
  if (first && !first_seen) load_block_before_locked(*first, s_->inner, *s_->external_kv->store);
}

// Takes a snapshot of the block pointers, so later changes to the map do not disturb the
// iteration. Only blocks in memory are visited; stored ones have to be loaded beforehand, for
// example with load_blocks_in_range.
BlockRangeIter ChangeStore::iter_blocks(PeerID peer, Counter start, Counter end) const {
  std::vector<std::pair<ID, SharedChangeBlock>> blocks;
  {
    std::lock_guard inner_lock(s_->inner_mutex);
    auto& kv = s_->inner.inner_kv;
    // Starts at the peer's first block rather than at start, because the block holding start may
    // begin before it. Blocks that end too early are dropped in next().
    auto it = kv.lower_bound(ID{peer, std::numeric_limits<Counter>::min()});
    for (; it != kv.end() && it->first.peer == peer && it->first.counter < end; ++it) blocks.emplace_back(*it);
  }
  return BlockRangeIter(std::move(blocks), start, end, s_->arena);
}

std::optional<BlockRangeIter::Item> BlockRangeIter::next() {
  while (next_ < blocks_.size()) {
    auto& [id, block] = blocks_[next_++];
    if (block->counter_end() < start_) continue;
    if (auto ok = ChangeBlock::ensure_changes(block, arena_); !ok) {
      VAEL_WARN(kChangeStoreTarget, "failed to parse change block", {"block_id", id.to_string()},
                {"err", ok.error().debug()});
      continue;
    }
    std::size_t first = 0, last = block->changes()->size();
    // A block fully inside the range yields all its changes; otherwise the indexes are narrowed.
    // For changes [0,2), [2,4), [4,6) and the range 3 to 5, first is 1 and last is 3. Changes are
    // not split, so the caller still has to trim counters 2 and 5.
    if (!(block->counter_start() >= start_ && block->counter_end() <= end_)) {
      auto f = block->change_index_by_counter(start_);
      // When start_ falls in a gap, the error value is the index of the next change, which is
      // where the range begins.
      first = f ? *f : f.error();
      auto l = block->change_index_by_counter(end_ - 1);
      if (l) {
        last = *l + 1;
      } else {
        // Zero means that the range ends before the block's first change, so nothing in it
        // matches.
        if (l.error() == 0) continue;
        last = l.error();
      }
    }
    if (last != first) return Item{block, first, last};
  }
  return std::nullopt;
}

void ChangeStore::write_blocks_with_lengths(ChangeStore store, std::vector<std::uint8_t>& out) {
  std::lock_guard inner_lock(store.s_->inner_mutex);
  // Bound by reference so that newly encoded bytes stay with the block in the map and are reused
  // by the next save.
  for (auto& [id, block] : store.s_->inner.inner_kv) {
    SharedBytes bytes = ChangeBlock::ensure_encoded(block, store.s_->arena);
    // The length comes first so that a reader can tell where each block ends. Output is appended
    // to out in key order, and an empty store adds nothing.
    write_varint_u64(out, bytes.size());
    out.insert(out.end(), bytes.span().begin(), bytes.span().end());
  }
}

std::vector<std::pair<ID, SharedConstChangeBlock>> ChangeStore::inner_blocks() const {
  std::lock_guard inner_lock(s_->inner_mutex);
  return {s_->inner.inner_kv.begin(), s_->inner.inner_kv.end()};
}

}  // namespace vael::crdt
