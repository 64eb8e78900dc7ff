// Finding a peer's change by Lamport. Lamports grow with counters within a
// peer, so the search runs over the peer's blocks by counter: first over
// the cached blocks alone (walking down from the newest, or bisecting the
// counter space when the target is far below), then, when they cannot
// answer, over the byte store, reading only each block's range fields.

#include <limits>

#include "crdt/columnar/varint.hpp"
#include "crdt/oplog/change_store/change_store.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

constexpr Counter kMaxCounter = std::numeric_limits<Counter>::max();
constexpr int kMaxBisections = 128;
constexpr std::int64_t kBisectDistance = 0x8000;  // Lamports below the nearest cached block
constexpr std::int64_t kNarrowEnough = 0x1001;    // counters between lo and hi

Counter midpoint(std::int64_t a, std::int64_t b) { return Counter((a + b) / 2); }

struct BlockRanges {
  std::uint32_t counter_start, counter_len, lamport_start, lamport_len;
};

// The first four fields of a block's outer record, and nothing else.
std::expected<BlockRanges, CrdtError> read_block_ranges(std::span<const std::uint8_t> bytes) {
  ColumnCursor c(bytes);
  BlockRanges r{};
  const std::pair<std::uint32_t*, const char*> fields[] = {{&r.counter_start, "Failed to read counter start: "},
                                                           {&r.counter_len, "Failed to read counter length: "},
                                                           {&r.lamport_start, "Failed to read lamport start: "},
                                                           {&r.lamport_len, "Failed to read lamport length: "}};
  for (const auto& [field, what] : fields) {
    auto v = read_varint_u32(c);
    if (!v) return std::unexpected(CrdtError::decode_error(what + std::string(serde_error_message(v.error()))));
    *field = *v;
  }
  return r;
}

using Found = std::optional<std::pair<SharedConstChangeBlock, std::size_t>>;

// The last change of the cached block `block` (key `key`) starting at or
// below t, parsing the block first.
Found answer_from_cached(const ID& key, SharedChangeBlock& block, Lamport t, SharedArena& arena) {
  if (auto ok = ChangeBlock::ensure_changes(block, arena); !ok) {
    VAEL_WARN(kInnerKvTarget, "failed to parse change block", {"block_id", key.to_string()}, {"err", ok.error().debug()});
    return std::nullopt;
  }
  auto i = block->change_index_by_lamport(t);
  if (!i) return std::nullopt;
  return std::pair{SharedConstChangeBlock(block), *i};
}

}  // namespace

std::optional<std::pair<SharedConstChangeBlock, std::size_t>> ChangeStore::get_change_by_lamport_lte(
    PeerID peer, Lamport t) const {
  std::lock_guard inner_lock(s_->inner_mutex);
  auto& kv = s_->inner.inner_kv;
  Counter lo = 0, hi = kMaxCounter;
  bool bisecting = false;
  int iterations = 0;
  // R: the cached keys (peer, r_lo ..= r_hi) still to look at, from the top.
  Counter r_lo = 0, r_hi = kMaxCounter;
  auto set_range = [&](Counter a, Counter b) { r_lo = a, r_hi = b; };
  auto take_highest = [&]() {
    if (r_lo > r_hi) return kv.end();
    auto it = kv.upper_bound(ID{peer, r_hi});
    if (it == kv.begin()) return kv.end();
    --it;
    if (it->first.peer != peer || it->first.counter < r_lo) return kv.end();
    r_hi = it->first.counter - 1;
    return it;
  };

  for (;;) {
    if (bisecting && ++iterations > kMaxBisections) {
      VAEL_WARN(kInnerKvTarget, "get_change_by_lamport_lte binary search did not converge; falling back to kv scan");
      return lamport_fallback(peer, t, hi);
    }
    auto it = take_highest();
    if (it == kv.end()) {
      if (!bisecting) return lamport_fallback(peer, t, hi);
      lo = midpoint(lo, hi);
      if (std::int64_t(hi) - lo >= kNarrowEnough) {
        set_range(0, midpoint(lo, hi));
      } else {
        bisecting = false;
        set_range(lo, hi);
      }
      continue;
    }
    const Counter s = it->first.counter;
    const ChangeBlock& b = *it->second;
    if (b.lamport_start() > t) {
      if (bisecting) {
        const Counter mid = midpoint(lo, hi);
        (b.lamport_end() <= t ? lo : hi) = mid;
        set_range(0, midpoint(lo, hi));
      } else if (std::int64_t(b.lamport_start()) - t > kBisectDistance) {
        hi = s;
        set_range(0, midpoint(s, lo));
        bisecting = true;
      } else {
        hi = s;  // walk down to the cached block just below
      }
      continue;
    }
    if (bisecting) {
      if (t < b.lamport_end()) return answer_from_cached(it->first, it->second, t, s_->arena);
      lo = midpoint(lo, hi);
      set_range(0, midpoint(lo, hi));
      continue;
    }
    if (hi == kMaxCounter || hi == b.counter_end()) return answer_from_cached(it->first, it->second, t, s_->arena);
    VAEL_WARN(kInnerKvTarget, "There is a hole between the last block and the current block");
    return lamport_fallback(peer, t, hi);
  }
}

std::optional<std::pair<SharedConstChangeBlock, std::size_t>> ChangeStore::lamport_fallback(PeerID peer, Lamport t,
                                                                                            Counter hi) const {
  auto& kv = s_->inner.inner_kv;
  // Cached candidate: the highest block at or below hi starting at or below t.
  std::optional<ID> cached;
  for (auto it = kv.upper_bound(ID{peer, hi}); it != kv.begin();) {
    --it;
    if (it->first.peer != peer || it->first.counter < 0) break;
    if (it->second->lamport_start() <= t) {
      cached = it->first;
      break;
    }
  }
  // Stored candidate, by the range fields of each block alone.
  std::optional<std::pair<ID, SharedBytes>> stored;
  {
    std::lock_guard kv_lock(s_->external_kv->mutex);
    auto scan = s_->external_kv->store->scan(Bound::included(SharedBytes::copy_of(block_key({peer, 0}))),
                                             Bound::excluded(SharedBytes::copy_of(block_key({peer, hi}))));
    while (auto entry = scan->next_back()) {
      auto id = id_from_block_key(entry->first.span());
      if (!id) continue;
      auto ranges = read_block_ranges(entry->second.span());
      if (!ranges) {
        VAEL_WARN(kInnerKvTarget, "failed to decode external change block range", {"block_id", id->to_string()},
                  {"err", ranges.error().debug()});
        continue;
      }
      if (ranges->lamport_start <= t) {
        stored.emplace(*id, entry->second);
        break;
      }
    }
  }
  if (stored && (!cached || stored->first.counter > cached->counter)) {
    const ID block_id = stored->first;
    auto decoded = ChangeBlock::from_bytes(std::move(stored->second));
    if (!decoded) {
      VAEL_WARN(kInnerKvTarget, "failed to decode external change block", {"block_id", block_id.to_string()},
                {"err", decoded.error().debug()});
      return std::nullopt;
    }
    auto block = std::make_shared<ChangeBlock>(std::move(*decoded));
    if (auto ok = ChangeBlock::ensure_changes(block, s_->arena); !ok) {
      VAEL_WARN(kInnerKvTarget, "failed to parse external change block", {"block_id", block_id.to_string()},
                {"err", ok.error().debug()});
      return std::nullopt;
    }
    kv.insert_or_assign(block_id, block);
    auto i = block->change_index_by_lamport(t);
    if (!i) return std::nullopt;
    return std::pair{SharedConstChangeBlock(block), *i};
  }
  if (!cached) return std::nullopt;
  auto it = kv.find(*cached);
  if (it == kv.end()) vael::fatal("ChangeStore: the cached Lamport candidate vanished");
  return answer_from_cached(*cached, it->second, t, s_->arena);
}

std::optional<ID> ChangeStore::find_change_by_lamport(PeerID peer, Lamport t) const {
  auto r = get_change_by_lamport_lte(peer, t);
  if (!r) return std::nullopt;
  const Change& c = (*r->first->changes())[r->second];
  if (t < c.lamport || std::uint64_t(t) >= std::uint64_t(c.lamport) + c.atom_len()) return std::nullopt;
  return ID{c.id.peer, c.id.counter + Counter(t - c.lamport)};
}

}  // namespace vael::crdt
