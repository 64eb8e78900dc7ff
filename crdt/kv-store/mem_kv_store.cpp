/*
 * Keeps byte keys and values in an ordered memory table on top of a list of sorted tables, oldest
 * first. Writes go to the memory table; reads ask it first, then the tables from newest to oldest,
 * and stop at the first hit. An empty value marks a deletion, so it has to hide older values
 * instead of falling through to them. Scans merge these layers from either end with the same
 * precedence, and an export folds them into one table that replaces them.
 */
#include "crdt/kv-store/mem_kv_store.hpp"

#include <fmt/format.h>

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
    // Bounds that select nothing can place lo after hi: with key 5 present, Excluded 5 on both
    // sides puts lo past 5 and hi at 5. Walking from there would never meet hi, so such a range is
    // made empty. Two Included bounds on one key are still valid and select that key.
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
    --hi;
    return KvPair{hi->first, hi->second};
  }
};

class MemOnlyIterator final : public KvIterator {
 public:
  MemOnlyIterator(const MemTable& t, const Bound& s, const Bound& e) : range_(t, s, e) {}
  std::optional<KvPair> next() override {
    // Deletion markers can simply be skipped here, as there is no older table whose value they
    // would have to hide.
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

  std::optional<KvPair> next() {
    if (iters_.empty()) return std::nullopt;
    SsTableIter* best = nullptr;
    bool saw_exhausted = false;
    // Finds the smallest front key in one pass. Newer tables come first, so a later iterator with
    // the same key holds a stale entry and is moved past it, while best keeps the newer one. With
    // fronts 5, 3, 5 the 3 is returned and both 5s stay; the next call drops the second 5.
    for (auto& it : iters_) {
      if (!it.front_valid()) {
        saw_exhausted = true;
        continue;
      }
      if (!best || cmp(it.front_key(), best->front_key()) < 0) {
        best = &it;
      } else if (it.front_key() == best->front_key()) {
        it.next();
        if (!it.front_valid()) saw_exhausted = true;
      }
    }
    std::optional<KvPair> out;
    if (best) out = best->next();
    // Erasing moves the iterators that best points into, so pruning waits until best has given its
    // entry.
    if (saw_exhausted || (best && !best->front_valid())) prune([](const SsTableIter& i) { return !i.front_valid(); });
    return out;
  }

  std::optional<KvPair> next_back() {
    if (iters_.empty()) return std::nullopt;
    SsTableIter* best = nullptr;
    bool saw_exhausted = false;
    for (auto& it : iters_) {
      if (!it.back_valid()) {
        saw_exhausted = true;
        continue;
      }
      if (!best || cmp(it.back_key(), best->back_key()) > 0) {
        best = &it;
      } else if (it.back_key() == best->back_key()) {
        it.next_back();
        if (!it.back_valid()) saw_exhausted = true;
      }
    }
    std::optional<KvPair> out;
    if (best) out = best->next_back();
    if (saw_exhausted || (best && !best->back_valid())) prune([](const SsTableIter& i) { return !i.back_valid(); });
    return out;
  }

 private:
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
    // One entry is buffered for either end. With a single entry in range the front takes it and
    // back_mem_ stays empty; next_back() then fetches it from current_mem_.
    current_mem_ = mem_.take_front();
    back_mem_ = mem_.take_back();
  }

  std::optional<KvPair> next() override {
    for (;;) {
      // Once the merge runs dry, the entry buffered for the other end may be the last one left, so
      // it is taken over. Otherwise next() would miss what an earlier next_back() had read ahead.
      if (!current_sst_) {
        current_sst_ = sst_.next();
        if (!current_sst_ && back_sst_) current_sst_ = std::exchange(back_sst_, std::nullopt);
      }
      if (!current_mem_ && back_mem_) current_mem_ = std::exchange(back_mem_, std::nullopt);
      std::optional<KvPair> chosen;
      if (current_mem_ && current_sst_) {
        auto c = cmp(current_mem_->first, current_sst_->first);
        if (c <= 0) {
          // On equal keys the memory entry is newer, so the table's entry is dropped. With memory
          // key 3 and table key 5, the 3 is returned and the 5 stays buffered.
          if (c == 0) current_sst_.reset();
          chosen = std::exchange(current_mem_, mem_.take_front());
        } else {
          chosen = std::exchange(current_sst_, std::nullopt);
        }
      } else if (current_mem_) {
        chosen = std::exchange(current_mem_, mem_.take_front());
      } else if (current_sst_) {
        chosen = std::exchange(current_sst_, std::nullopt);
      } else {
        return std::nullopt;
      }
      // Markers are filtered only after the merge, when they have already removed the older entry
      // for their key. Filtering them sooner would bring the deleted value back.
      if (filter_empty_ && chosen->second.empty()) continue;
      return chosen;
    }
  }

  std::optional<KvPair> next_back() override {
    for (;;) {
      if (!back_sst_) {
        back_sst_ = sst_.next_back();
        if (!back_sst_ && current_sst_) back_sst_ = std::exchange(current_sst_, std::nullopt);
      }
      if (!back_mem_ && current_mem_) back_mem_ = std::exchange(current_mem_, std::nullopt);
      std::optional<KvPair> chosen;
      if (back_mem_ && back_sst_) {
        auto c = cmp(back_mem_->first, back_sst_->first);
        // From the back the larger key goes first; a tie again goes to memory.
        if (c >= 0) {
          if (c == 0) back_sst_.reset();
          chosen = std::exchange(back_mem_, mem_.take_back());
        } else {
          chosen = std::exchange(back_sst_, std::nullopt);
        }
      } else if (back_mem_) {
        chosen = std::exchange(back_mem_, mem_.take_back());
      } else if (back_sst_) {
        chosen = std::exchange(back_sst_, std::nullopt);
      } else {
        return std::nullopt;
      }
      if (filter_empty_ && chosen->second.empty()) continue;
      return chosen;
    }
  }

 private:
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
    // A marker ends the search; going on to the tables could find the value that was deleted.
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    if (auto v = t->get(key)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

void MemKvStore::set(std::span<const std::uint8_t> key, SharedBytes value) {
  // Empty keys are ignored without an error. An empty value is stored as a deletion marker, so
  // get() then reports the key as absent.
  if (key.empty()) return;
  mem_table_.insert_or_assign(SharedBytes::copy_of(key), std::move(value));
}

bool MemKvStore::compare_and_swap(std::span<const std::uint8_t> key, std::optional<SharedBytes> expected,
                                  SharedBytes value) {
  if (key.empty()) return false;
  auto cur = get(key);
  // An absent or deleted key matches only an expected nullopt. Expecting empty bytes fails in
  // either case, because get() never returns an empty value.
  if (cur ? (expected && *expected == *cur) : !expected) {
    set(key, std::move(value));
    return true;
  }
  return false;
}

std::optional<SharedBytes> MemKvStore::remove(std::span<const std::uint8_t> key) {
  if (key.empty()) return std::nullopt;
  // The old value is read before the marker covers it. A marker is written instead of erasing the
  // entry, because a table may still hold the key and its value would show through.
  auto old = get(key);
  set(key, SharedBytes());
  return old;
}

bool MemKvStore::contains_key(std::span<const std::uint8_t> key) const {
  if (key.empty()) return false;
  if (auto it = mem_table_.find(key); it != mem_table_.end()) return !it->second.empty();
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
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
  // Newest first, the order MergeIterator relies on to tell which of two equal keys is stale.
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) iters.push_back(SsTableIter::new_scan(*t, start, end));
  return std::make_unique<MemStoreIterator>(mem_table_, std::move(iters), start, end, filter_empty);
}

std::unique_ptr<KvIterator> MemKvStore::scan(const Bound& start, const Bound& end) const {
  if (ss_table_.empty()) return std::make_unique<MemOnlyIterator>(mem_table_, start, end);
  return merged(start, end, true);
}

std::size_t MemKvStore::len() const {
  // Walks the whole store, because markers and shadowed entries mean that the layers' own counts
  // cannot be added up.
  auto it = scan(Bound::unbounded(), Bound::unbounded());
  std::size_t n = 0;
  while (it->next()) ++n;
  return n;
}

std::size_t MemKvStore::size() const {
  std::size_t n = 0;
  for (const auto& [k, v] : mem_table_) n += k.size() + v.size();
  for (const auto& t : ss_table_) n += t.data().size();
  return n;
}

std::expected<SharedBytes, std::string> MemKvStore::export_with_encoded_block() {
  VAEL_DEBUG(kTarget, "export_with_encoded_block", {"mem_entries", mem_table_.size()});
  // Needs exactly one table, which export_all() checks. Blocks that no memory key falls into are
  // passed on whole; only overlapping ones are taken apart and rebuilt entry by entry.
  const SsTable& table = ss_table_.front();
  SsTableBuilder b(block_size_, compression_type_, should_encode_none_);
  std::size_t mem_bytes = 0;
  for (const auto& [k, v] : mem_table_) mem_bytes += k.size() + v.size() + 8;
  b.reserve(table.data().size() + mem_bytes);
  auto it = SsTableIter::new_scan(table, Bound::unbounded(), Bound::unbounded());
  auto m = mem_table_.begin();
  while (m != mem_table_.end()) {
    if (it.exhausted()) {
      b.add(m->first, m->second);
      ++m;
      continue;
    }
    std::shared_ptr<const Block> block = it.front_block();
    if (block->last_key() < m->first) {
      b.add_existing_block(block);
      it.next_block();
      continue;
    }
    if (block->first_key() > m->first) {
      b.add(m->first, m->second);
      ++m;
      continue;
    }
    // The memory key falls within the block's key range, so the two are merged and memory wins a
    // tie. Block keys b, d, f with memory keys c, d, h give b, c, the memory's d, then f; h waits
    // for the next round.
    auto bi = BlockIter::create(block);
    while (auto kv = bi.next()) {
      while (m != mem_table_.end() && m->first < kv->first) {
        b.add(m->first, m->second);
        ++m;
      }
      if (m != mem_table_.end() && m->first == kv->first) {
        b.add(kv->first, m->second);
        ++m;
      } else {
        b.add(kv->first, kv->second);
      }
    }
    it.next_block();
  }
  while (!it.exhausted()) {
    b.add_existing_block(it.front_block());
    it.next_block();
  }
  if (b.is_empty()) return SharedBytes();
  auto t = std::move(b).finish();
  if (!t) return std::unexpected(t.error());
  // The old layers are dropped only after finish() has succeeded, so a failed export keeps the
  // data. A repeated export then returns the new table's bytes directly.
  mem_table_.clear();
  ss_table_.clear();
  ss_table_.push_back(std::move(*t));
  return ss_table_.back().data();
}

std::expected<SharedBytes, std::string> MemKvStore::export_all() {
  if (mem_table_.empty() && ss_table_.size() == 1) return ss_table_.front().data();
  if (ss_table_.size() == 1) return export_with_encoded_block();
  SsTableBuilder b(block_size_, compression_type_, should_encode_none_);
  {
    // Markers are kept in this merge and handed to the builder. The scope ends the iterator before
    // the tables it walks are cleared.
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
  if (bytes.empty()) return {};
  // Imported bytes come from disk or peers: every block checksum is verified.
  auto t = SsTable::import_all(std::move(bytes), true);
  if (!t) return std::unexpected(t.error().message());
  // The new table goes last and so outranks the older ones, but entries in the memory table still
  // win over it.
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
  // Tables are cloned in the same order, since their position decides which value wins.
  for (const auto& t : ss_table_) copy->ss_table_.push_back(t.clone());
  return new_shared(std::move(copy));
}

std::string MemKvStore::debug() const {
  std::string mem;
  for (const auto& [k, v] : mem_table_) {
    if (!mem.empty()) mem += ", ";
    mem += fmt::format("{:02x}: {:02x}", fmt::join(k.span(), ""), fmt::join(v.span(), ""));
  }
  std::string tables;
  for (const auto& t : ss_table_) {
    if (!tables.empty()) tables += ", ";
    tables += fmt::format("SsTable {{ blocks: {}, bytes: {} }}", t.block_count(), t.data().size());
  }
  return fmt::format(
      "MemKvStore {{ mem_table: {{{}}}, ss_table: [{}], block_size: {}, compression_type: {}, should_encode_none: {} }}",
      mem, tables, block_size_, compression_type_ == CompressionType::LZ4 ? "LZ4" : "None", should_encode_none_);
}

}  // namespace vael::crdt
