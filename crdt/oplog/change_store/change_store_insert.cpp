// Filing a change: merged into the peer's last change, appended to its last
// block within the size limit, or a new block; large local changes are cut
// into parts first.

#include <limits>

#include "crdt/oplog/change_store/change_store.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

// Merging keeps only the ops of `next`: its id, deps, timestamp and message are dropped in favour
// of those of `prev`. Each test below therefore rules out a case where dropping them would lose
// something.
bool can_merge_right(const Change& prev, const Change& next, std::int64_t interval) {
  if (next.id.peer != prev.id.peer) return false;
  // The sum is taken in 64 bits, so a change ending near the top of the counter range cannot wrap.
  // With `prev` at counter 10 and 5 atoms long, `next` must start at 15.
  if (std::int64_t(next.id.counter) != std::int64_t(prev.id.counter) + prev.atom_len()) return false;
  if (next.deps.is_many() && next.deps.size() < 2) vael::fatal("Frontiers: the Many form holds fewer than two ids");
  auto dep = next.deps.as_single();
  // A second dependency, or one on another peer, would vanish from the history if the ops were
  // merged.
  if (!dep || dep->peer != next.id.peer) return false;
  // Saturating: timestamps of imported changes may lie anywhere.
  std::int64_t gap;
  if (__builtin_sub_overflow(next.timestamp, prev.timestamp, &gap))
    gap = next.timestamp > prev.timestamp ? std::numeric_limits<std::int64_t>::max()
                                          : std::numeric_limits<std::int64_t>::min();
  // Only a later `next` can fail here. An earlier timestamp gives a negative gap, which passes any
  // interval from 0 up.
  if (gap > interval) return false;
  if (prev.commit_msg == next.commit_msg) return true;
  if (!prev.commit_msg || !next.commit_msg) return false;
  return *prev.commit_msg == *next.commit_msg;
}

void ChangeStore::insert_change(Change change, bool split_large, bool local, BlockRollbackLog* rollback) {
  VAEL_TRACE_SPAN(span, "ruvo_internal::oplog::change_store", "change_store insert_change",
                  {"id", change.id.to_string()});
  insert_change_impl(std::move(change), split_large, local, rollback, true);
}

void ChangeStore::insert_change_impl(Change change, bool split_large, bool local, BlockRollbackLog* rollback,
                                     bool melt) {
  const std::size_t size = change_estimated_size(change);
  // The cut is decided before `inner_mutex` is taken, because insert_split files each part through
  // this same method and the mutex is not recursive.
  if (split_large && size > kMaxBlockSize) {
    insert_split(std::move(change), rollback);
    return;
  }
  std::lock_guard inner_lock(s_->inner_mutex);
  auto& kv = s_->inner.inner_kv;
  // Finds the block with the greatest key below the change. With keys (7, 0) and (7, 50) and a
  // change at (7, 80), the search ends past (7, 50) and the step back lands on it; its counter_end
  // must then be 80.
  auto it = kv.lower_bound(change.id);
  if (it != kv.begin()) {
    --it;
    SharedChangeBlock& shared = it->second;
    if (shared->peer() == change.id.peer) {
      if (shared->counter_end() != change.id.counter) vael::fatal("counter should be continuous");
      // Saved before the block is made mutable, and only once, so the log keeps the state from
      // before the import. Blocks starting at or past rollback->vv need no copy, since rollback()
      // erases them.
      if (rollback && shared->counter_start() < rollback->vv.get(change.id.peer) &&
          !rollback->saved_blocks.contains(it->first))
        rollback->saved_blocks.emplace(it->first, shared);
      ChangeBlock& block = ChangeBlock::make_mut(shared);
      std::vector<Change>& changes = block.changes_mut(s_->arena);
      const std::size_t new_size = block.estimated_size() + size;
      // Changes that are not local get interval 0, so they merge only when their timestamp is no
      // later than that of the last change.
      const std::int64_t interval = local ? s_->merge_interval->load(std::memory_order_relaxed) : 0;
      Change* last = changes.empty() ? nullptr : &changes.back();
      const bool mergeable = last && can_merge_right(*last, change, interval);

      bool merge = false;
      if (mergeable && new_size <= kMaxBlockSize) {
        merge = true;
      } else if (melt && mergeable && change.ops.size() == 1) {
        // A single op that melts into the previous op costs nothing.
        if (last->ops.empty()) vael::fatal("ChangeStore: a stored change holds no ops");
        const Op& p = last->ops.back();
        const Op& o = change.ops.front();
        // The op must directly follow the last one in the same container, so that push_or_merge
        // extends that op instead of adding another to a block already at its limit.
        merge = std::int64_t(p.counter) + p.atom_len() == o.counter && p.container == o.container &&
                p.content.as_list() && o.content.as_list() && p.content.is_mergeable_with(o.content);
      }
      // Both ends are read now because the ops, or the whole change, are moved out below.
      const Counter end = change.ctr_end();
      const Lamport lamport_end = change.lamport_end();
      if (merge) {
        for (Op& op : change.ops) {
          const std::size_t before = last->ops.size();
          const std::size_t op_size = op_estimated_size(op);
          last->ops.push_or_merge(std::move(op));
          // The estimate grows only when the op was kept as a separate entry; one absorbed by the
          // previous op adds nothing.
          if (last->ops.size() != before) block.add_estimated_size(op_size);
        }
        block.extend_to(end, lamport_end);
        return;
      }
      // A mergeable change that gets here is over the limit, so it falls through to a new block.
      if (!mergeable && new_size <= kMaxBlockSize) {
        changes.push_back(std::move(change));
        block.add_estimated_size(size);
        block.extend_to(end, lamport_end);
        return;
      }
    }
  }
  // Copied first, since the change is moved away within the same call that uses the key.
  const ID key = change.id;
  kv.insert_or_assign(key, std::make_shared<ChangeBlock>(ChangeBlock::from_change(std::move(change), size)));
}

// Files the ops gathered in `part` and leaves `part` as its empty continuation. A part at counter
// 100 and Lamport 40 with 30 atoms is followed by one at counter 130 and Lamport 70 that depends
// on counter 129. With no ops gathered, nothing changes, not even `used`.
void ChangeStore::store_change_part(Change& part, std::uint32_t& stored, std::size_t& used,
                                    BlockRollbackLog* rollback) {
  if (part.ops.empty()) return;
  const PeerID peer = part.id.peer;
  const std::uint32_t n = std::uint32_t(std::int64_t(part.ops.back().ctr_end()) - part.ops.front().counter);
  stored += n;
  Change next;
  next.id = {peer, part.id.counter + Counter(n)};
  next.lamport = part.lamport + n;
  next.deps = Frontiers(ID{peer, part.id.counter + Counter(n) - 1});
  next.timestamp = part.timestamp;
  next.commit_msg = part.commit_msg;
  Change done = std::exchange(part, std::move(next));
  // `split_large` is false so that a part is not sent back into insert_split.
  insert_change_impl(std::move(done), false, false, rollback, false);
  used = 4;
}

// Fills one part at a time, with `used` tracking its estimated size and `stored` the atoms already
// filed. Ops that fit go in whole; an insert too large for the room left is sliced, and each slice
// closes its part.
void ChangeStore::insert_split(Change change, BlockRollbackLog* rollback) {
  Change part;
  part.id = change.id;
  part.lamport = change.lamport;
  part.deps = change.deps;
  part.timestamp = change.timestamp;
  part.commit_msg = change.commit_msg;
  std::size_t used = deps_estimated_size(change.deps);
  std::uint32_t stored = 0;
  const std::uint32_t total = change.atom_len();

  for (const Op& whole : change.ops) {
    Op o = whole;
    // Clamping `used` keeps the unsigned subtraction from wrapping when the deps alone exceed the
    // block size.
    if (op_estimated_size(o) >= kMaxBlockSize - std::min(used, kMaxBlockSize))
      store_change_part(part, stored, used, rollback);
    bool used_up = false;
    while (op_estimated_size(o) > kMaxBlockSize - std::min(used, kMaxBlockSize)) {
      const std::size_t room = kMaxBlockSize - std::min(used, kMaxBlockSize);
      const ListOp* l = o.content.as_list();
      std::size_t take = 0;
      if (const auto* ins = l ? l->get_if<ListOp::Insert>() : nullptr) {
        (void)ins;
        // With a room of 4000, a text insert gives up to 4000 atoms and any other insert up to
        // 1000.
        take = o.container.get_type().kind() == ContainerType::Kind::Text ? room : room / 4;
      } else if (l && l->get_if<ListOp::InsertText>()) {
        take = room;
      } else {
        vael::fatal("ChangeStore: only inserts can be cut to fit a block");
      }
      const std::size_t len = std::size_t(o.atom_len());
      take = std::min(take, len);
      if (take == 0) vael::fatal("ChangeStore: no room to cut an op into");
      part.ops.push_or_merge(o.slice(0, take));
      store_change_part(part, stored, used, rollback);
      // The slice took the whole op, so there is no remainder to carry on with.
      if (take == len) {
        used_up = true;
        break;
      }
      o = o.slice(take, len);
    }
    if (used_up) continue;
    used += op_estimated_size(o);
    if (used > kMaxBlockSize && !part.ops.empty()) store_change_part(part, stored, used, rollback);
    part.ops.push_or_merge(std::move(o));
  }
  store_change_part(part, stored, used, rollback);
  // A lost or doubled op would break the counters that later changes must continue.
  if (stored != total) vael::fatal("ChangeStore: the parts of a cut change do not add up to it");
}

}  // namespace vael::crdt
