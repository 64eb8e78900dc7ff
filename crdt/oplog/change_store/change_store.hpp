#pragma once

// Every change of a document's op log, in blocks of consecutive changes per
// peer. A block lives in `inner_kv` (in memory: every block made or changed
// since the last flush, and blocks read back, parsed or not) and/or in the
// byte store `external_kv` (encoded, under its 12-byte key; the same store
// holds the two-byte version keys, which every scan here skips).
//
// The store is a handle: copies share one store. Lookups never fail: a
// block that cannot be decoded is logged as a warning and treated as absent.
// Lock order: `inner` alone; or `inner` then `external_kv` (lookups); or
// `external_kv` then `inner` (loading). Callers hold the op log's lock,
// which keeps the two orders apart.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/kv-store/kv_store.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/oplog/change_store/change_block.hpp"
#include "crdt/version/persistent_version_vector.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

inline constexpr std::string_view kChangeStoreTarget = "ruvo_internal::oplog::change_store";
inline constexpr std::string_view kInnerKvTarget = "ruvo_internal::oplog::change_store::mut_inner_kv";

using SharedConstChangeBlock = std::shared_ptr<const ChangeBlock>;

// The op of an id: its block, the change in the block, the op in the change.
struct BlockChangeRef {
  SharedConstChangeBlock block;
  std::size_t change_index = 0;
  std::size_t op_index = 0;
};

// What an import changed in the store, to undo it: the op log's version at
// its start and each block as it was before the import first touched it.
struct BlockRollbackLog {
  VersionVector vv;
  std::map<ID, SharedConstChangeBlock> saved_blocks;
};

struct IdBound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  ID id;
  static IdBound included(ID id) { return {Kind::Included, id}; }
  static IdBound excluded(ID id) { return {Kind::Excluded, id}; }
  static IdBound unbounded() { return {}; }
};

class BlockRangeIter;

class ChangeStore {
 public:
  // A store over a new in-memory byte store (block size 4096, LZ4).
  // `merge_interval` is the document's shared setting, in timestamp units.
  ChangeStore(SharedArena arena, std::shared_ptr<std::atomic<std::int64_t>> merge_interval);
  // A store over an existing byte store.
  ChangeStore(SharedArena arena, std::shared_ptr<std::atomic<std::int64_t>> merge_interval,
              SharedKvStore external_kv);

  // The parsed block holding `id` and the index of its change; loaded from
  // the byte store and kept when only there.
  std::optional<std::pair<SharedConstChangeBlock, std::size_t>> get_block_containing(ID id) const;
  std::optional<BlockChangeRef> find_change_containing(ID id) const;
  // The parsed block of `peer` holding its last change whose first Lamport
  // is <= t, and that change's index; a block read from the byte store for
  // it is kept in memory. None below the peer's first change.
  std::optional<std::pair<SharedConstChangeBlock, std::size_t>> get_change_by_lamport_lte(PeerID peer,
                                                                                           Lamport t) const;
  // The id of the peer's op with Lamport t; none when no change of the peer
  // covers t.
  std::optional<ID> find_change_by_lamport(PeerID peer, Lamport t) const;
  // Brings the peer's stored block at or before `id` into memory (unparsed).
  void load_block_before(ID id) const;
  // Brings the stored blocks of a key range into memory (unparsed), and the
  // block holding the range's first counter when it starts earlier.
  void load_blocks_in_range(IdBound start, IdBound end) const;
  // The graph nodes of the stored block holding (peer, counter), loading it
  // (unparsed) when only in the byte store; none when no block holds it.
  std::optional<std::vector<std::shared_ptr<CausalGraphNode>>> nodes_of_block_at(PeerID peer, Counter counter) const;
  // The graph nodes of the peer's last stored block; none when it has none.
  std::optional<std::vector<std::shared_ptr<CausalGraphNode>>> nodes_of_last_block(PeerID peer) const;
  // The in-memory blocks of `peer` with changes in counters [start, end).
  BlockRangeIter iter_blocks(PeerID peer, Counter start, Counter end) const;
  // Appends every in-memory block as LEB128 length + encoded bytes.
  static void write_blocks_with_lengths(ChangeStore store, std::vector<std::uint8_t>& out);

  // Files a change: merged into the peer's last change, appended to its last
  // block, or a new block; a large change is first cut when `split_large`.
  // REQUIRES: the change continues the peer's last block in memory, if any
  // (fatal otherwise).
  void insert_change(Change change, bool split_large, bool local, BlockRollbackLog* rollback);

  const SharedKvStore& external_kv() const { return s_->external_kv; }
  // A snapshot of the in-memory blocks in key order.
  std::vector<std::pair<ID, SharedConstChangeBlock>> inner_blocks() const;
  // Undo of an import: puts back the saved blocks (blocks first made by
  // the import are removed: those starting at or past rollback.vv).
  void rollback(const BlockRollbackLog& log);

 private:
  struct Inner {
    PersistentVersionVector start_vv;
    Frontiers start_frontiers;
    std::map<ID, SharedChangeBlock> inner_kv;
  };
  struct Shared {
    std::mutex inner_mutex;
    Inner inner;
    SharedArena arena;
    SharedKvStore external_kv;
    std::mutex external_vv_mutex;
    VersionVector external_vv;
    std::shared_ptr<std::atomic<std::int64_t>> merge_interval;
  };

  // insert_change; `melt` allows a single op to join the last change past
  // the size limit (parts of a cut change must not melt back together).
  void insert_change_impl(Change change, bool split_large, bool local, BlockRollbackLog* rollback, bool melt);
  // Cuts a change too large for one block and files the parts.
  void insert_split(Change change, BlockRollbackLog* rollback);
  void store_change_part(Change& part, std::uint32_t& stored, std::size_t& used, BlockRollbackLog* rollback);
  // The in-memory block of id's peer with the greatest key <= id, or null.
  SharedConstChangeBlock memory_block_at_or_before(ID id) const;
  // The Lamport search once the cached blocks cannot answer: the better of
  // the cached and the stored block at or below (peer, hi). `inner` held.
  std::optional<std::pair<SharedConstChangeBlock, std::size_t>> lamport_fallback(PeerID peer, Lamport t,
                                                                                 Counter hi) const;
  // Loads the stored block at or before id; both locks held by the caller.
  void load_block_before_locked(ID id, Inner& inner, KvStore& kv) const;

  std::shared_ptr<Shared> s_;
};

// Whether `next` melts into `prev`: it continues it, depends only on the
// peer's own previous op, comes within `interval` and carries the same message.
bool can_merge_right(const Change& prev, const Change& next, std::int64_t interval);

class BlockRangeIter {
 public:
  struct Item {
    SharedConstChangeBlock block;
    std::size_t first = 0;  // first change in the range
    std::size_t end = 0;    // one past the last
  };
  std::optional<Item> next();

 private:
  friend class ChangeStore;
  BlockRangeIter(std::vector<std::pair<ID, SharedChangeBlock>> blocks, Counter start, Counter end,
                 SharedArena arena)
      : blocks_(std::move(blocks)), start_(start), end_(end), arena_(std::move(arena)) {}
  std::vector<std::pair<ID, SharedChangeBlock>> blocks_;
  std::size_t next_ = 0;
  Counter start_, end_;
  SharedArena arena_;
};

}  // namespace vael::crdt
