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
//
// The members are defined in this folder, a file a concern: lookups and
// loading in change_store.cpp, filing a change in change_store_insert.cpp,
// flushing, the encoded store, version ranges and walks in
// change_store_io.cpp, the search by Lamport in change_store_lamport.cpp,
// and the causal graph's view of the blocks in block_graph_nodes.cpp.

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/kv_store/kv_store.hpp"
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

// The versions an encoded store carries (see import_all).
struct ImportedVersions {
  VersionVector vv;
  Frontiers frontiers;
  // None: complete history. Else the shallow start's vector and frontiers.
  std::optional<std::pair<VersionVector, Frontiers>> shallow_start;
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
  // the import are removed: those starting at or past rollback.vv). Blocks
  // parsed since `arena` (the arena checkpoint the import took, when given)
  // go back to bytes: their parsed ops point past what the arena keeps.
  void rollback(const BlockRollbackLog& log, const ArenaCheckpoint* arena = nullptr);

  // ---- snapshots and exports ----
  // Writes every block changed since the last flush under its key, then
  // "vv" and "fr". Blocks keep their parsed form.
  void flush_to_kv(const VersionVector& vv, const Frontiers& frontiers);
  // flush_to_kv, then the whole byte store encoded.
  std::vector<std::uint8_t> encode_all(const VersionVector& vv, const Frontiers& frontiers);
  // Loads an encoded store into this empty store (fatal when not empty).
  // Everything is checked, since the bytes come from disk or a peer: each
  // block's key against its header, each peer's blocks tiling its counters
  // from its shallow start (or 0) to "vv", every body decoding (into a
  // scratch arena), the frontiers inside the stored history, and a shallow
  // start of at most one id that starts its peer's stored history. Bad
  // bytes of the store itself are DecodeError; everything else
  // DecodeDataCorruptionError. On failure the store must be given up.
  [[nodiscard]] std::expected<ImportedVersions, CrdtError> import_all(SharedBytes bytes);
  // The encoded store of the changes between two versions, cut to them,
  // with the start version under "sv" and "sf".
  std::vector<std::uint8_t> export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                                        const VersionVector& latest_vv, const Frontiers& latest_frontiers) const;
  // Every stored change overlapping the span, in counter order, as (block,
  // change index). A span starting before the peer's first stored block
  // still yields the changes that overlap it. REQUIRES: start <= end.
  std::vector<std::pair<SharedConstChangeBlock, std::size_t>> iter_changes_in_span(IdSpan span) const;
  // Calls visit with every stored change, block by block in key order; a
  // block that fails to parse is logged and skipped. visit must not call
  // back into the store.
  void for_each_block(const std::function<void(const Change&)>& visit) const;
  // The shallow start: empty vector and frontiers for a complete history.
  PersistentVersionVector start_vv() const;
  Frontiers start_frontiers() const;

  // ---- Lamport queries of the stored changes ----
  // The Lamport of the last op of the change holding id; all ones when none.
  Lamport last_op_lamport(ID id) const;
  // The largest of last_op_lamport over f; all ones for an empty f.
  Lamport max_last_op_lamport_of(const Frontiers& f) const;
  // The smallest first Lamport of the changes holding f's ids (0 for one
  // not stored); 0 for an empty f.
  Lamport min_change_lamport_of(const Frontiers& f) const;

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

// The part of `c` inside counters [lo, hi) of its peer (a slice when it
// straddles a bound), or none when nothing of it is inside.
std::optional<Change> cut_change_to(const Change& c, Counter lo, Counter hi);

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
