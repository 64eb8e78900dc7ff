/*
 * Layers a memory table over a list of sorted tables. Writes go to the memory table; reads ask it
 * first, then the tables from last to first, and the first layer holding a key decides, an empty
 * value meaning deleted. Scans merge the same layers from either end: one iterator merges the
 * tables, another lays the memory entries over that result. Export folds the layers into a single
 * table and swaps it in only once it is built, while import appends a table as the newest. No lock
 * is taken here, so callers must hold the store's own.
 */
#include "crdt/kv_store/mem_kv_store.hpp"

#include <algorithm>

#include "crdt/kv_store/store_forms.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

constexpr const char* kTarget = "vael_crdt::kv_store";

std::strong_ordering cmp(const SharedBytes& a, const SharedBytes& b) { return a <=> b; }

// The memory entries within the bounds, as a shrinking [lo, hi) range.
struct MemRange {
  MemTable::const_iterator lo, hi;

  MemRange(const MemTable& t, const Bound& start, const Bound& end) {
    lo = start.kind == Bound::Kind::Included   ? t.lower_bound(start.key)
         : start.kind == Bound::Kind::Excluded ? t.upper_bound(start.key)
                                               : t.begin();
    hi = end.kind == Bound::Kind::Included   ? t.upper_bound(end.key)
         : end.kind == Bound::Kind::Excluded ? t.lower_bound(end.key)
                                             : t.end();
    // Crossed bounds can put lo after hi, and the lo == hi test would then never stop the walk.
    // With b stored, Excluded(b) to Excluded(b) gives lo after b and hi on b. Included(b) to
    // Included(b) is not crossed and yields b.
    bool crossed = start.has_key() && end.has_key() &&
                   (start.key > end.key || (start.key == end.key && (start.kind == Bound::Kind::Excluded ||
                                                                     end.kind == Bound::Kind::Excluded)));
    if (crossed) lo = hi = t.end();
  }
  bool empty() const { return lo == hi; }
  std::optional<KvPair> take_front() {
    if (lo == hi) return std::nullopt;
    KvPair p{lo->first, lo->second};
    ++lo;
    return p;
  }
  std::optional<KvPair> take_back() {
    if (lo == hi) return std::nullopt;
    // hi is one past the last entry left, so it moves down before it is read. Both ends shrink the
    // same range, which keeps an entry from going out twice.
    --hi;
    return KvPair{hi->first, hi->second};
  }
};

// Serves scans of a store without tables, where a deletion marker has nothing to hide and is
// passed over.
class MemOnlyIterator final : public KvIterator {
 public:
  MemOnlyIterator(const MemTable& t, const Bound& s, const Bound& e) : range_(t, s, e) {}
  std::optional<KvPair> next() override {
    while (auto p = range_.take_front())
      if (!p->second.empty()) return p;
    return std::nullopt;
  }
  std::optional<KvPair> next_back() override {
    while (auto p = range_.take_back())
      if (!p->second.empty()) return p;
    return std::nullopt;
  }

 private:
  MemRange range_;
};

// The tables' iterators, newest first; an older table's equal key is stale.
class MergeIterator {
 public:
  explicit MergeIterator(std::vector<SsTableIter> iters) : iters_(std::move(iters)) {}

  std::optional<KvPair> next() { return step(false); }
  std::optional<KvPair> next_back() { return step(true); }

 private:
  // The entry nearest the end being read; equal keys of older tables are
  // skipped as they surface.
  std::optional<KvPair> step(bool back) {
    if (iters_.empty()) return std::nullopt;
    auto valid = [back](const SsTableIter& i) { return back ? i.back_valid() : i.front_valid(); };
    auto key = [back](const SsTableIter& i) -> const SharedBytes& { return back ? i.back_key() : i.front_key(); };
    auto take = [back](SsTableIter& i) { return back ? i.next_back() : i.next(); };
    // A later iterator replaces the best only if its key comes strictly first, so on a tie the
    // newer table, met earlier, stays and the older entry is consumed. With tables, newest first,
    // at c, c and a, the second c is dropped, a is returned, and the newest c waits for a later
    // step.
    SsTableIter* best = nullptr;
    bool saw_exhausted = false;
    for (auto& it : iters_) {
      if (!valid(it)) {
        saw_exhausted = true;
        continue;
      }
      // Negative: `it` comes before the best so far in the reading direction.
      auto c = !best ? std::strong_ordering::less : back ? cmp(key(*best), key(it)) : cmp(key(it), key(*best));
      if (c < 0) {
        best = &it;
      } else if (c == 0) {
        take(it);
        if (!valid(it)) saw_exhausted = true;
      }
    }
    std::optional<KvPair> out;
    // The pair is taken out before pruning, because erasing shifts the vector and best may then no
    // longer point at its iterator.
    if (best) out = take(*best);
    if (saw_exhausted || (best && !valid(*best))) prune([&](const SsTableIter& i) { return !valid(i); });
    return out;
  }

  template <class F>
  void prune(F invalid) {
    std::erase_if(iters_, [&](const SsTableIter& i) { return invalid(i) && i.no_block_left(); });
  }

  std::vector<SsTableIter> iters_;
};

class MemStoreIterator final : public KvIterator {
 public:
  MemStoreIterator(const MemTable& t, std::vector<SsTableIter> ssts, const Bound& s, const Bound& e,
                   bool filter_empty)
      : sst_(std::move(ssts)), mem_(t, s, e), filter_empty_(filter_empty) {
    // Both ends hold one memory entry ahead. With a single entry the front gets it and back_mem_
    // stays empty; a back step then takes it over from current_mem_.
    current_mem_ = mem_.take_front();
    back_mem_ = mem_.take_back();
  }

  std::optional<KvPair> next() override { return step(false); }
  std::optional<KvPair> next_back() override { return step(true); }

 private:
  // One merge step from either end; on an equal key the memory table wins.
  // The heads the other end already pulled take over once this end runs dry.
  std::optional<KvPair> step(bool back) {
    auto& near_sst = back ? back_sst_ : current_sst_;
    auto& far_sst = back ? current_sst_ : back_sst_;
    auto& near_mem = back ? back_mem_ : current_mem_;
    auto& far_mem = back ? current_mem_ : back_mem_;
    auto take_mem = [&] { return back ? mem_.take_back() : mem_.take_front(); };
    for (;;) {
      if (!near_sst) {
        near_sst = back ? sst_.next_back() : sst_.next();
        // The exchange empties the other end's head as it moves the pair, so the pair is not given
        // twice.
        if (!near_sst && far_sst) near_sst = std::exchange(far_sst, std::nullopt);
      }
      if (!near_mem && far_mem) near_mem = std::exchange(far_mem, std::nullopt);
      std::optional<KvPair> chosen;
      if (near_mem && near_sst) {
        // Negative: the memory entry comes first in the reading direction.
        auto c = back ? cmp(near_sst->first, near_mem->first) : cmp(near_mem->first, near_sst->first);
        if (c <= 0) {
          // The tables' entry under the same key is stale and goes even if the memory entry is a
          // deletion marker. With k deleted in memory and stored in a table, a filtered scan shows
          // neither.
          if (c == 0) near_sst.reset();
          chosen = std::exchange(near_mem, take_mem());
        } else {
          chosen = std::exchange(near_sst, std::nullopt);
        }
      } else if (near_mem) {
        chosen = std::exchange(near_mem, take_mem());
      } else if (near_sst) {
        chosen = std::exchange(near_sst, std::nullopt);
      } else {
        return std::nullopt;
      }
      // Filtering has to follow the merge, since a marker must first cancel the table entry it
      // hides. export_all turns it off so that markers reach the builder.
      if (filter_empty_ && chosen->second.empty()) continue;
      return chosen;
    }
  }

  MergeIterator sst_;
  MemRange mem_;
  std::optional<KvPair> current_mem_, current_sst_, back_mem_, back_sst_;
  bool filter_empty_;
};

}  // namespace

SharedKvStore MemKvStore::new_shared(std::unique_ptr<KvStore> store) {
  auto h = std::make_shared<KvStoreHandle>();
  h->store = std::move(store);
  return h;
}

std::optional<SharedBytes> MemKvStore::get(std::span<const std::uint8_t> key) const {
  if (auto it = mem_table_.find(key); it != mem_table_.end()) {
    // An empty value ends the search too; going on would bring a deleted key back from a table.
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  // Imports append to ss_table_, so walking it backward meets the newest table first.
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    if (auto v = t->get(key)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void MemKvStore::set(std::span<const std::uint8_t> key, SharedBytes value) {
  if (key.empty()) return;
  // Entries for this key in the tables are left alone; the memory entry hides them.
  mem_table_.insert_or_assign(SharedBytes::copy_of(key), std::move(value));
}

bool MemKvStore::compare_and_swap(std::span<const std::uint8_t> key, std::optional<SharedBytes> expected,
                                  SharedBytes value) {
  if (key.empty()) return false;
  auto cur = get(key);
  // A deleted key counts as absent because get() returns none for it. Expecting none then matches,
  // while expecting an empty value does not.
  if (cur ? (expected && *expected == *cur) : !expected) {
    set(key, std::move(value));
    return true;
  }
  return false;
}

std::optional<SharedBytes> MemKvStore::remove(std::span<const std::uint8_t> key) {
  if (key.empty()) return std::nullopt;
  // The old value is read before the marker covers it. The marker is written even when nothing was
  // visible.
  auto old = get(key);
  set(key, SharedBytes());
  return old;
}

bool MemKvStore::contains_key(std::span<const std::uint8_t> key) const {
  if (key.empty()) return false;
  if (auto it = mem_table_.find(key); it != mem_table_.end()) return !it->second.empty();
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    // The newest table holding the key settles the answer, so a marker there hides values in older
    // tables.
    if (t->contains_key(key)) {
      auto v = t->get(key);
      return v && !v->empty();
    }
  }
  return false;
}

std::unique_ptr<KvIterator> MemKvStore::merged(const Bound& start, const Bound& end, bool filter_empty) const {
  std::vector<SsTableIter> iters;
  iters.reserve(ss_table_.size());
  // MergeIterator relies on this newest-first order to settle ties. The iterators keep pointers to
  // the tables in ss_table_, so that list must not change while they are in use.
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) iters.push_back(SsTableIter::new_scan(*t, start, end));
  return std::make_unique<MemStoreIterator>(mem_table_, std::move(iters), start, end, filter_empty);
}

std::unique_ptr<KvIterator> MemKvStore::scan(const Bound& start, const Bound& end) const {
  if (ss_table_.empty()) return std::make_unique<MemOnlyIterator>(mem_table_, start, end);
  return merged(start, end, true);
}

std::size_t MemKvStore::len() const {
  auto it = scan(Bound::unbounded(), Bound::unbounded());
  std::size_t n = 0;
  while (it->next()) ++n;
  return n;
}

std::size_t MemKvStore::size() const {
  std::size_t n = 0;
  // A key held in several layers is counted in each of them, and a deletion marker still counts
  // its key.
  for (const auto& [k, v] : mem_table_) n += k.size() + v.size();
  for (const auto& t : ss_table_) n += t.data().size();
  return n;
}

// Merges the memory table into the one existing table block by block. export_all calls this only
// when there is exactly one table and the memory table has entries.
std::expected<SharedBytes, std::string> MemKvStore::export_with_encoded_block() {
  VAEL_DEBUG(kTarget, "export_with_encoded_block", {"mem_entries", mem_table_.size()});
  const SsTable& table = ss_table_.front();
  SsTableBuilder b(block_size_, compression_type_, should_encode_none_);
  std::size_t mem_bytes = 0;
  for (const auto& [k, v] : mem_table_) mem_bytes += k.size() + v.size() + 8;
  // Room for every written key to grow its block to a whole uncompressed one,
  // so that the table is not moved while it is written.
  const std::size_t grown = std::min(mem_table_.size(), table.block_count()) * (block_size_ + 64);
  // Growth is counted at most once per block: 10 written keys over a 3-block table allow for 3
  // grown blocks, while 2 keys allow for 2.
  b.reserve(table.data().size() + mem_bytes + grown, table.block_count() + mem_table_.size() / 8 + 1);
  b.share_cache(table.cache());
  // Blocks no written key falls into are carried whole; runs of them that
  // the builder would copy unchanged go over in one piece, bytes and meta,
  // so that the work follows the blocks the memory table meets.
  const std::size_t blocks = table.block_count();
  std::vector<std::size_t> replaced;  // old blocks the new table does not carry
  // The run is half-open, and equal ends mean that none is pending.
  std::size_t run_first = 0, run_last = 0;  // a pending run of whole blocks
  auto flush_run = [&] {
    // Pending blocks must go over before anything else is added, or later keys would reach the
    // builder ahead of them.
    b.add_stored_blocks(table, run_first, run_last);
    run_first = run_last = 0;
  };
  // Block i as the builder's add_existing_block would take it.
  auto carry = [&](std::size_t i) {
    const BlockShape shape = table.shape(i);
    if (shape.entries == 0) {
      flush_run();
      replaced.push_back(i);
      return;
    }
    // A block that still fits with the open one is added again instead of carried whole. With a
    // block size of 4096, an open block of 1000 and 2000 bytes of data in 50 entries, the sum is
    // 1000 + 2000 + 400 = 3400, so it is reinserted; with 2000 open it is 4400 and it is not.
    bool reinsert = b.open_block_size() + shape.data_len + 8 * std::size_t(shape.entries) < block_size_;
    if (!reinsert && !should_encode_none_) reinsert = shape.has_empty_value;
    if (!reinsert && shape.meta_matches && table.meta()[i].compression_type == compression_type_) {
      // Only the directly following block extends a run. Blocks 3, 4 and 5 move run_last to 4, 5
      // and 6, and the flush passes 3 and 6.
      if (run_first < run_last && run_last == i) {
        run_last = i + 1;
        return;
      }
      flush_run();
      // The open block is closed first, so that entries already added come before the run.
      b.finish_current_block();
      run_first = i;
      run_last = i + 1;
      return;
    }
    flush_run();
    replaced.push_back(i);
    std::shared_ptr<const Block> block = table.read_block_cached(i);
    StoredForm stored{table.block_extent(i), table.meta()[i].compression_type};
    b.add_existing_block(std::make_shared<const Block>(block->with_stored(std::move(stored))));
  };
  // i walks the old blocks and m the written keys, both in ascending order. A turn carries blocks
  // that end before the key, adds a key lying in front of block i, or merges block i with the keys
  // that fall into it.
  std::size_t i = 0;
  auto m = mem_table_.begin();
  while (m != mem_table_.end()) {
    // No old blocks are left, so the remaining keys are simply appended.
    if (i == blocks) {
      flush_run();
      b.add(m->first, m->second);
      ++m;
      continue;
    }
    if (table.shapes_known()) {
      // Every block ending before the key is carried; find them by halving.
      const auto& meta = table.meta();
      auto end = std::partition_point(meta.begin() + std::ptrdiff_t(i), meta.end(), [&](const BlockMeta& b) {
        return b.last_key_or_first() < m->first;
      });
      for (const std::size_t j = std::size_t(end - meta.begin()); i < j; ++i) carry(i);
      // The key lies past the last block; the next turn appends it.
      if (i == blocks) continue;
    } else if (table.shape(i).entries == 0 || table.block_last_key(i) < m->first) {
      // Without known shapes the blocks are tested one at a time.
      carry(i);
      ++i;
      continue;
    }
    // The key falls in the gap before block i, which need not be decoded for it. With blocks a..c
    // and f..h and key d, the first block is carried, d is added, and the second waits for the
    // next key.
    if (table.meta()[i].first_key > m->first) {
      flush_run();
      b.add(m->first, m->second);
      ++m;
      continue;
    }
    flush_run();
    replaced.push_back(i);
    // Smaller written keys go in ahead of the entry, and an equal one replaces its value. Block b,
    // d, f with written c and d gives b, c, the written d, then f. Keys above the last entry stay
    // for the next turn.
    table.read_block_cached(i)->for_each_entry([&](auto key, auto value) {
      auto before = [&] { return SharedBytes::compare_bytes(m->first.span(), key); };
      for (; m != mem_table_.end() && before() < 0; ++m) b.add(m->first, m->second);
      if (m != mem_table_.end() && before() == 0) {
        b.add(key, m->second.span());
        ++m;
      } else {
        b.add(key, value);
      }
    });
    ++i;
  }
  // Blocks after the last written key are still to be carried, and the run they may leave pending
  // needs the final flush.
  for (; i < blocks; ++i) carry(i);
  flush_run();
  if (b.is_empty()) return SharedBytes();
  auto t = std::move(b).finish();
  // Returning here leaves the memory table and the old table as they were.
  if (!t) return std::unexpected(t.error());
  // The new table shares the cache: what it no longer holds goes.
  for (std::size_t r : replaced) table.forget_block(r);
  // `table` refers into ss_table_, so the blocks had to be forgotten before these clears.
  mem_table_.clear();
  ss_table_.clear();
  ss_table_.push_back(std::move(*t));
  return ss_table_.back().data();
}

std::expected<SharedBytes, std::string> MemKvStore::export_all() {
  // With nothing written since the table was made or imported, its bytes are the export already.
  if (mem_table_.empty() && ss_table_.size() == 1) return ss_table_.front().data();
  if (ss_table_.size() == 1) return export_with_encoded_block();
  // Reached with no table or with several; the layers are then merged entry by entry.
  SsTableBuilder b(block_size_, compression_type_, should_encode_none_);
  {
    // The inner scope ends the iterator, which reads the memory table and the tables in place,
    // before both are cleared below.
    auto it = merged(Bound::unbounded(), Bound::unbounded(), false);
    while (auto kv = it->next()) b.add(kv->first, kv->second);
  }
  if (b.is_empty()) return SharedBytes();
  auto t = std::move(b).finish();
  if (!t) return std::unexpected(t.error());
  mem_table_.clear();
  ss_table_.clear();
  ss_table_.push_back(std::move(*t));
  return ss_table_.back().data();
}

std::expected<void, std::string> MemKvStore::import_table(SharedBytes bytes) {
  // Empty input is accepted as nothing to import and adds no table.
  if (bytes.empty()) return {};
  // Imported bytes come from disk or peers: every block checksum is verified.
  auto t = SsTable::import_all(std::move(bytes), true);
  if (!t) return std::unexpected(t.error().message());
  // The back of the list is the newest place, which get() and merged() read first among the
  // tables.
  ss_table_.push_back(std::move(*t));
  return {};
}

std::expected<void, std::string> MemKvStore::import_all(SharedBytes bytes) { return import_table(std::move(bytes)); }
std::expected<void, std::string> MemKvStore::import_all_unchecked(SharedBytes bytes) {
  return import_table(std::move(bytes));
}

SharedKvStore MemKvStore::clone_store() const {
  auto copy = std::make_unique<MemKvStore>(block_size_, compression_type_, should_encode_none_);
  copy->mem_table_ = mem_table_;
  // The tables keep their order, so the copy resolves keys held by several tables in the same way.
  for (const auto& t : ss_table_) copy->ss_table_.push_back(t.clone());
  return new_shared(std::move(copy));
}

std::string MemKvStore::debug() const { return to_debug(*this); }

}  // namespace vael::crdt
