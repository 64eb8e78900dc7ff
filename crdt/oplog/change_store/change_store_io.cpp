// The change store at its edges: flushing into the byte store, the encoded
// store as the op-log part of a snapshot (and its checked import), the store
// of a version range, walks over stored changes, and Lamport queries.
//
// The byte store of a snapshot holds
//
//   peer u64 BE | counter i32 BE  (12 bytes)  -> one encoded change block
//   "vv" -> version vector of the latest version
//   "fr" -> its frontiers
//   "sv" -> version vector of the shallow start (only when history is trimmed)
//   "sf" -> its frontiers
//
// Each peer's blocks tile its counters from its shallow start (or 0) up to
// its "vv" entry.

#include <algorithm>
#include <limits>

#include "crdt/oplog/change_store/change_store.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

constexpr std::uint8_t kVvKey[] = {'v', 'v'};
constexpr std::uint8_t kFrKey[] = {'f', 'r'};
constexpr std::uint8_t kSvKey[] = {'s', 'v'};
constexpr std::uint8_t kSfKey[] = {'s', 'f'};

std::unexpected<CrdtError> corruption() { return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError)); }

}  // namespace

// Bounds become offsets into the change, in 64 bits so the subtraction cannot overflow. A change
// covering 10..15 cut to [12, 20) gives offsets 2 and 5, hence counters 12 to 14. A change wholly
// outside has both offsets clamped to the same end and yields none.
std::optional<Change> cut_change_to(const Change& c, Counter lo, Counter hi) {
  const std::int64_t len = c.atom_len();
  const std::int64_t from = std::clamp<std::int64_t>(std::int64_t(lo) - c.id.counter, 0, len);
  const std::int64_t to = std::clamp<std::int64_t>(std::int64_t(hi) - c.id.counter, 0, len);
  if (from >= to) return std::nullopt;
  if (from == 0 && to == len) return c;
  return c.slice(std::uint32_t(from), std::uint32_t(to));
}

// Walks the in-memory blocks and writes those not yet flushed, advancing `external_vv` to match
// what the byte store holds. The version keys are rewritten on each call, even when no block
// changed.
void ChangeStore::flush_to_kv(const VersionVector& vv, const Frontiers& frontiers) {
  std::lock_guard inner_lock(s_->inner_mutex);
  std::lock_guard kv_lock(s_->external_kv->mutex);
  std::lock_guard evv_lock(s_->external_vv_mutex);
  KvStore& kv = *s_->external_kv->store;
  for (auto& [id, block] : s_->inner.inner_kv) {
    if (block->flushed()) continue;
    const Counter e = s_->external_vv.get(block->peer());
    // An unflushed block must reach past what is already stored for its peer; otherwise the flag
    // and `external_vv` disagree.
    if (!(e < block->counter_end()))
      vael::fatal("Peer=" + std::to_string(block->peer()) + " Block Counter Range=" +
                  std::to_string(block->counter_start()) + ".." + std::to_string(block->counter_end()) +
                  ", counter_start=" + std::to_string(e));
    const BlockKey key = block_key(id);
    // A block that grew after a flush is stored again under the same key. If 0..50 was written and
    // the block now ends at 80, the stored version is 50, and the entry keyed at 0 must exist to
    // be replaced by 0..80.
    if (e > block->counter_start() && !kv.contains_key(key))
      vael::fatal("ChangeStore::flush_to_kv: a partly written block has no stored key");
    s_->external_vv.set_max(block->peer(), block->counter_end());
    kv.set(key, ChangeBlock::ensure_encoded(block, s_->arena));
    ChangeBlock::make_mut(block).set_flushed(true);
  }
  // A store with a shallow start skips this comparison; export_from relies on that, since its
  // blocks need not account for every counter in the version.
  if (s_->inner.start_vv.empty() && !(s_->external_vv == vv)) {
    // Entries at 0 count as absent on either side.
    bool same = true;
    // Both directions are needed, as each loop sees only the peers listed on its own side.
    for (const auto& [p, c] : vv) same = same && s_->external_vv.get(p) == c;
    for (const auto& [p, c] : s_->external_vv) same = same && vv.get(p) == c;
    if (!same) vael::fatal("ChangeStore::flush_to_kv: the stored blocks do not reach the op log's version");
  }
  kv.set(kVvKey, SharedBytes(vv.encode()));
  kv.set(kFrKey, SharedBytes(frontiers.encode()));
}

std::vector<std::uint8_t> ChangeStore::encode_all(const VersionVector& vv, const Frontiers& frontiers) {
  // This takes and releases the byte store's mutex itself, so it has to finish before the lock
  // below is taken.
  flush_to_kv(vv, frontiers);
  std::lock_guard kv_lock(s_->external_kv->mutex);
  auto bytes = s_->external_kv->store->export_all();
  if (!bytes) vael::fatal("ChangeStore::encode_all: " + bytes.error());
  return {bytes->span().begin(), bytes->span().end()};
}

// Fills the byte store first, then checks its contents, and sets `external_vv` and the shallow
// start only once every check has passed. The blocks stay encoded in the byte store; none is put
// into `inner_kv` here.
std::expected<ImportedVersions, CrdtError> ChangeStore::import_all(SharedBytes bytes) {
  ImportedVersions out;
  VersionVector sv;
  Frontiers sf;
  struct StoredBlock {
    ID id;
    Counter end;
  };
  std::vector<StoredBlock> blocks;  // in key order
  {
    std::lock_guard kv_lock(s_->external_kv->mutex);
    KvStore& kv = *s_->external_kv->store;
    // Up to two entries still count as empty: flushing a store without blocks leaves just "vv" and
    // "fr".
    if (kv.len() >= 3) vael::fatal("kv store should be empty when using decode_all");
    if (auto ok = kv.import_all_unchecked(std::move(bytes)); !ok) return std::unexpected(CrdtError::decode_error(ok.error()));

    // A missing key reads as empty bytes, which lets the code below treat "vv" as required and
    // "sv" and "sf" as optional.
    auto read = [&](std::span<const std::uint8_t> key) { return kv.get(key).value_or(SharedBytes()); };
    auto vv = VersionVector::decode(read(kVvKey).span());
    if (!vv || read(kVvKey).empty()) return corruption();
    out.vv = std::move(*vv);
    if (const SharedBytes b = read(kSvKey); !b.empty()) {
      auto v = VersionVector::decode(b.span());
      if (!v) return corruption();
      sv = std::move(*v);
    }
    auto fr = Frontiers::decode(read(kFrKey).span());
    if (!fr) return corruption();
    out.frontiers = std::move(*fr);
    if (const SharedBytes b = read(kSfKey); !b.empty()) {
      auto f = Frontiers::decode(b.span());
      if (!f) return corruption();
      sf = std::move(*f);
    }

    // Every block is checked before anything relies on it; bodies decode
    // into a scratch arena so that the document's arena only ever holds
    // what a lookup really parses.
    SharedArena scratch;
    auto scan = kv.scan(Bound::unbounded(), Bound::unbounded());
    while (auto entry = scan->next()) {
      auto id = id_from_block_key(entry->first.span());
      if (!id) continue;
      auto block = ChangeBlock::from_bytes(entry->second);
      // Lookups go by key, so a header naming another id would place changes at the wrong
      // counters. An empty block is refused too, since it would pass the tiling check without
      // covering anything.
      if (!block || block->id() != *id || block->counter_end() <= block->counter_start()) return corruption();
      if (!decode_block_changes(*block->encoded(), scratch)) return corruption();
      blocks.push_back({*id, block->counter_end()});
    }
  }

  // Each peer's blocks tile [start, vv) where start is its shallow start.
  const bool shallow = !sv.empty();
  // Negative entries are raised to 0, so no peer's history is expected to start below its first
  // counter.
  auto start_of = [&](PeerID p) { return std::max<Counter>(shallow ? sv.get(p) : 0, 0); };
  PeerCounterMap reached;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const StoredBlock& b = blocks[i];
    const bool first_of_peer = i == 0 || blocks[i - 1].id.peer != b.id.peer;
    // Key order keeps a peer's blocks together and ascending, so comparing neighbours is enough.
    // Blocks 0..50 and 50..80 pass with a version of 80; a second block starting at 40 overlaps
    // and one starting at 60 leaves a gap.
    const Counter expected = first_of_peer ? start_of(b.id.peer) : blocks[i - 1].end;
    if (b.id.counter != expected || b.end > out.vv.get(b.id.peer)) return corruption();
    reached[b.id.peer] = b.end;
  }
  for (const auto& [p, c] : out.vv) {
    if (start_of(p) > std::max<Counter>(c, 0)) return corruption();
    const auto r = reached.find(p);
    // The loop over blocks cannot notice a missing tail or a peer with no blocks at all. With a
    // shallow start of 30, a version of 30 needs no block, while a version of 40 needs blocks
    // reaching exactly 40.
    if (c > start_of(p) && (r == reached.end() || r->second != c)) return corruption();
  }
  auto stored = [&](ID id) { return id.counter >= start_of(id.peer) && id.counter < out.vv.get(id.peer); };
  for (const ID& id : out.frontiers.ids())
    if (!stored(id)) return corruption();
  if (shallow) {
    // The shallow root is one op that starts its peer's stored history.
    if (sf.is_many()) return corruption();
    // An empty "sf" passes; a single id must sit exactly at its peer's entry in "sv" and lie
    // inside the stored range.
    if (auto root = sf.as_single(); root && (sv.get(root->peer) != root->counter || !stored(*root)))
      return corruption();
  }

  {
    std::lock_guard evv_lock(s_->external_vv_mutex);
    // Records the imported blocks as already stored, so a later flush expects only counters beyond
    // them.
    s_->external_vv = out.vv;
  }
  if (shallow) {
    std::lock_guard inner_lock(s_->inner_mutex);
    // Copied here because `sf` is moved into the result below, as is `sv` after its entries have
    // been read.
    s_->inner.start_frontiers = sf;
    PersistentVersionVector p;
    for (const auto& [peer, c] : sv) p.insert(peer, c);
    s_->inner.start_vv = std::move(p);
    out.shallow_start.emplace(std::move(sv), std::move(sf));
  }
  return out;
}

// Collects the wanted changes in a temporary store and encodes that one. It shares this store's
// arena, so the copied ops go on referring to the same arena contents.
std::vector<std::uint8_t> ChangeStore::export_from(const VersionVector& start_vv, const Frontiers& start_frontiers,
                                                   const VersionVector& latest_vv,
                                                   const Frontiers& latest_frontiers) const {
  ChangeStore out(s_->arena, s_->merge_interval);
  for (const IdSpan& span : latest_vv.sub_spans(start_vv)) {
    for (const auto& [block, i] : iter_changes_in_span(span)) {
      const Change& c = (*block->changes())[i];
      // The walk returns whole changes that merely overlap the span. With a start of 10 and a
      // latest version of 25, a change covering 8..20 is cut to 10..20 before filing.
      if (auto cut = cut_change_to(c, start_vv.get(c.id.peer), latest_vv.get(c.id.peer)))
        out.insert_change(std::move(*cut), false, false, nullptr);
    }
  }
  {
    std::lock_guard kv_lock(out.s_->external_kv->mutex);
    out.s_->external_kv->store->set(kSvKey, SharedBytes(start_vv.encode()));
    out.s_->external_kv->store->set(kSfKey, SharedBytes(start_frontiers.encode()));
    std::lock_guard inner_lock(out.s_->inner_mutex);
    out.s_->inner.start_frontiers = start_frontiers;
    PersistentVersionVector p;
    for (const auto& [peer, c] : start_vv) p.insert(peer, c);
    // Must be set before encode_all: a non-empty start vector makes flush_to_kv skip its check
    // that the blocks add up to the full version, which a partial range would fail.
    out.s_->inner.start_vv = std::move(p);
  }
  return out.encode_all(latest_vv, latest_frontiers);
}

std::vector<std::pair<SharedConstChangeBlock, std::size_t>> ChangeStore::iter_changes_in_span(IdSpan span) const {
  const PeerID peer = span.peer;
  const Counter start = span.counter.start, end = span.counter.end;
  if (start == end) return {};
  if (start > end) vael::fatal("ChangeStore::iter_changes_in_span: a reversed span");
  // Loading takes the byte store's lock and then `inner`, so it has to happen before `inner_mutex`
  // is held here.
  load_blocks_in_range(IdBound::included({peer, start}), IdBound::excluded({peer, end}));

  std::vector<std::pair<SharedConstChangeBlock, std::size_t>> out;
  std::lock_guard inner_lock(s_->inner_mutex);
  auto& kv = s_->inner.inner_kv;
  auto it = kv.upper_bound(ID{peer, start});
  // The block holding start, or, when the span starts before the peer's
  // first block, that first block.
  if (it != kv.begin() && std::prev(it)->first.peer == peer) --it;
  for (; it != kv.end() && it->first.peer == peer && it->first.counter < end; ++it) {
    SharedChangeBlock& block = it->second;
    // The step back may land on a block that ends before the span begins.
    if (block->counter_end() <= start) continue;
    // Parsing happens in place and is kept for later lookups. A block that fails is left out, so
    // the result can have a gap in its counters.
    if (auto ok = ChangeBlock::ensure_changes(block, s_->arena); !ok) {
      VAEL_WARN(kChangeStoreTarget, "failed to parse change block", {"block_id", it->first.to_string()},
                {"err", ok.error().debug()});
      continue;
    }
    const auto& cs = *block->changes();
    std::size_t i = last_at_or_before(cs, [&](const Change& c) { return c.id.counter <= start; });
    // The end test drops a first candidate that finishes at or before `start`.
    for (; i < cs.size() && cs[i].id.counter < end; ++i)
      if (cs[i].ctr_end() > start) out.emplace_back(block, i);
  }
  return out;
}

void ChangeStore::for_each_block(const std::function<void(const Change&)>& visit) const {
  // Brings every stored block into memory, where it stays after the walk.
  load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded());
  std::lock_guard inner_lock(s_->inner_mutex);
  for (auto& [id, block] : s_->inner.inner_kv) {
    if (auto ok = ChangeBlock::ensure_changes(block, s_->arena); !ok) {
      VAEL_WARN(kChangeStoreTarget, "failed to parse change block", {"block_id", id.to_string()},
                {"err", ok.error().debug()});
      continue;
    }
    for (const Change& c : *block->changes()) visit(c);
  }
}

PersistentVersionVector ChangeStore::start_vv() const {
  std::lock_guard inner_lock(s_->inner_mutex);
  return s_->inner.start_vv;
}

Frontiers ChangeStore::start_frontiers() const {
  std::lock_guard inner_lock(s_->inner_mutex);
  return s_->inner.start_frontiers;
}

Lamport ChangeStore::last_op_lamport(ID id) const {
  auto r = get_block_containing(id);
  if (!r) return std::numeric_limits<Lamport>::max();
  const Change& c = (*r->first->changes())[r->second];
  if (c.ops.empty()) vael::fatal("ChangeStore: a stored change holds no ops");
  // Counter and Lamport advance together within a change. One at counter 10 and Lamport 100 whose
  // last op starts at counter 14 gives 104; for an op of several atoms this is the Lamport of its
  // first.
  return c.lamport + Lamport(c.ops.back().counter - c.id.counter);
}

Lamport ChangeStore::max_last_op_lamport_of(const Frontiers& f) const {
  if (f.is_empty()) return std::numeric_limits<Lamport>::max();
  Lamport best = 0;
  // An id that is not stored yields all ones, which then wins the maximum.
  for (const ID& id : f.ids()) best = std::max(best, last_op_lamport(id));
  return best;
}

Lamport ChangeStore::min_change_lamport_of(const Frontiers& f) const {
  if (f.is_empty()) return 0;
  Lamport best = std::numeric_limits<Lamport>::max();
  for (const ID& id : f.ids()) {
    auto r = get_block_containing(id);
    // One id that is not stored brings the whole result down to 0.
    best = std::min(best, r ? (*r->first->changes())[r->second].lamport : Lamport(0));
  }
  return best;
}

// Works in three steps whose order matters: erase blocks the import made, put back those it
// changed, then drop parsed forms, which must also cover the blocks just restored. Only `inner_kv`
// is touched, not the byte store.
void ChangeStore::rollback(const BlockRollbackLog& log, const ArenaCheckpoint* arena) {
  std::lock_guard inner_lock(s_->inner_mutex);
  auto& kv = s_->inner.inner_kv;
  for (auto it = kv.begin(); it != kv.end();) {
    // With a logged version of 100, a block starting at 120 goes, while one grown from 80..100 to
    // 80..120 stays until its saved copy replaces it.
    if (it->first.counter >= log.vv.get(it->first.peer))
      it = kv.erase(it);
    else
      ++it;
  }
  // The store gets its own copy, so later edits to the block cannot reach the log.
  for (const auto& [id, block] : log.saved_blocks) kv.insert_or_assign(id, std::make_shared<ChangeBlock>(*block));
  if (!arena) return;
  for (auto& [id, block] : kv)
    if (block->parsed_since(*arena) && block->encoded()) ChangeBlock::make_mut(block).drop_parsed();
}

}  // namespace vael::crdt
