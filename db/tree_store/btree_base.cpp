/*
 * Checks, reads, builds and edits the bytes of leaf and branch pages. read_tree_page fetches a
 * page and runs check_page over its layout; only then may LeafReader and BranchReader be used,
 * since they compute positions from the stored offsets without bounds checks. The writers gather
 * entries, size them and fill newly allocated pages, while the editors change a page where it
 * lies. Variable-length keys and values are found through tables of end offsets counted from the
 * page start, and a fixed width drops its table. The checks, readers, writers and editors each
 * spell out this layout, so a change to it must reach them all.
 */
#include "db/tree_store/btree_base.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace vael::db {

namespace {
std::string_view as_text(Bytes b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }
// End offsets take four bytes in a page, so a larger position is fatal here instead of being cut
// to a wrong one.
uint32_t checked_u32(uint64_t v) {
  if (v > UINT32_MAX) vael::fatal("page end offset beyond u32");
  return static_cast<uint32_t>(v);
}

// Byte order (unsigned bytes, then length), eight bytes at a time; searches
// call it directly rather than through bytes_key_compare's pointer.
inline int compare_bytes_inline(Bytes a, Bytes b) {
  // Only the common prefix is compared byte for byte. When it is equal the shorter key sorts
  // first, so an empty key comes before every other.
  const size_t n = std::min(a.size(), b.size());
  const uint8_t* p = a.data();
  const uint8_t* q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    // A little-endian load puts the first byte lowest; swapping makes it the most significant, so
    // one integer comparison decides as the first differing byte would. For keys starting 00 01
    // and 01 00 (the rest equal) the plain loads would order them the wrong way round.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i)
    if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Expects `key_at` to yield strictly ascending keys under `compare`, which gets the query as its
// first argument: a positive result means the query lies above the probed key.
template <class Compare, class KeyAt>
std::pair<size_t, bool> binary_search_keys(size_t n, Bytes query, Compare compare, KeyAt key_at) {
  // The answer stays within [lo, hi]: keys before lo are below the query, keys from hi on are
  // above it. With n = 0 the loop is skipped and the result is {0, false}; a query above all keys
  // gives {n, false}.
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = compare(query, key_at(mid));
    if (c > 0) lo = mid + 1;
    else if (c < 0) hi = mid;
    else return {mid, true};
  }
  return {lo, false};
}

// Binary search over a page's n sorted keys: the index of the key equal to
// `query` with true, or of the first key above it with false.
template <class KeyAt>
std::pair<size_t, bool> search_sorted_keys(size_t n, Bytes query, KeyCompare compare, KeyAt key_at) {
  // The template is instantiated a second time with the inline comparison, so plain byte keys
  // avoid an indirect call per probe. Both branches give the same result.
  if (compare == bytes_key_compare) return binary_search_keys(n, query, compare_bytes_inline, key_at);
  return binary_search_keys(n, query, compare, key_at);
}
}  // namespace

int bytes_key_compare(Bytes a, Bytes b) { return compare_bytes_inline(a, b); }

// Valid UTF-8 sorted by bytes is also sorted by code point, so the byte comparison suffices after
// the check. Invalid text is fatal here; for types with text_keys, check_page reports it as
// corruption first.
int str_key_compare(Bytes a, Bytes b) {
  if (!vael::is_valid_utf8(as_text(a)) || !vael::is_valid_utf8(as_text(b)))
    vael::fatal("called `Result::unwrap()` on an `Err` value");
  return bytes_key_compare(a, b);
}

// Both keys need at least eight bytes. They are stored little-endian, so byte order would not do:
// 256 (00 01 ...) would sort before 1 (01 00 ...).
int u64_key_compare(Bytes a, Bytes b) {
  uint64_t x = load_le64(a.data()), y = load_le64(b.data());
  return x < y ? -1 : x > y ? 1 : 0;
}

// Keys are two little-endian u64 values in 16 bytes; the second only breaks ties of the first.
int freed_pages_key_compare(Bytes a, Bytes b) {
  int c = u64_key_compare(a, b);
  if (c != 0) return c;
  return u64_key_compare(a.subspan(8), b.subspan(8));
}

// Takes the source location as a parameter so that the error can name the place that gave up, not
// this helper.
StorageError tree_too_deep(std::source_location where) {
  return StorageError::corrupted("Tree deeper than any valid tree", where);
}

// Proves that the readers' offset arithmetic stays inside the page: the tables fit, and end
// offsets never step back or pass the page end. Returns the page type. Damage found in the bytes
// is an error for the caller, not a fatal stop.
[[nodiscard]] std::expected<uint8_t, StorageError> check_page(Bytes page, const TreeTypes& t, PageAddress address) {
  // The default argument is evaluated at each call of `bad`, so the error carries the location of
  // the check that failed.
  auto bad = [&](std::string what, std::source_location where = std::source_location::current()) {
    return std::unexpected(StorageError::corrupted(std::move(what), where));
  };
  if (page.size() < 4) return bad(fmt::format("Page {} corrupted. Shorter than its header", address.text()));
  uint8_t type = page[0];
  size_t n = load_le16(page.data() + 2);
  size_t len = page.size();
  bool kv = !t.key_width, vv = !t.value_width;
  // Walks the keys from `start`, with `table` the position of their end offsets (unused for a
  // fixed width). Returns the end of the last key, which in a leaf is where the first value
  // begins.
  auto check_keys = [&](size_t start, size_t table, const char* kind) -> std::expected<size_t, StorageError> {
    for (size_t i = 0; i < n; ++i) {
      size_t end = kv ? load_le32(page.data() + table + 4 * i) : start + *t.key_width;
      // Equal start and end are accepted: that is an empty key. A backward end would make the
      // length below wrap around.
      if (end < start || end > len)
        return bad(fmt::format("{} page {} corrupted. Couldn't find offset for key {}", kind, address.text(), i));
      if (t.text_keys && !vael::is_valid_utf8(as_text(page.subspan(start, end - start))))
        return bad(fmt::format("{} page {} corrupted. Key {} is not valid UTF-8", kind, address.text(), i));
      start = end;
    }
    return start;
  };
  if (type == kLeafPage) {
    if (n == 0) return bad(fmt::format("Leaf page {} corrupted. Number of pairs is zero", address.text()));
    size_t header = 4 + (kv ? 4 * n : 0) + (vv ? 4 * n : 0);
    // Must come before check_keys, which reads the offset tables without a bounds check of its
    // own.
    if (header > len) return bad(fmt::format("Leaf page {} corrupted. Header beyond end of data {}", address.text(), len));
    auto keys_end = check_keys(header, 4, "Leaf");
    if (!keys_end) return std::unexpected(keys_end.error());
    // Values follow the last key without a gap, so the walk carries on from there, and the first
    // value's end may not lie before the keys' end.
    size_t start = *keys_end;
    size_t table = 4 + (kv ? 4 * n : 0);
    for (size_t i = 0; i < n; ++i) {
      size_t end = vv ? load_le32(page.data() + table + 4 * i) : start + *t.value_width;
      if (end < start || end > len)
        return bad(fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", address.text(), i));
      start = end;
    }
    return type;
  }
  if (type == kBranchPage) {
    if (n == 0) return bad(fmt::format("Branch page {} corrupted. Number of keys is zero", address.text()));
    // Eight bytes of header, then a 16-byte checksum and an 8-byte address for each of the n + 1
    // children: 8 + 24 * (n + 1) = 32 + 24 * n. The key end table follows if keys vary in length.
    size_t header = 32 + 24 * n + (kv ? 4 * n : 0);
    if (header > len)
      return bad(fmt::format("Branch page {} corrupted. Header beyond end of data {}", address.text(), len));
    auto keys_end = check_keys(header, 32 + 24 * n, "Branch");
    if (!keys_end) return std::unexpected(keys_end.error());
    return type;
  }
  return bad(fmt::format("Page {} has unknown page type {}", address.text(), type));
}

// The used part of a page, which is what its checksum covers; bytes after it do not count. The
// page must have passed check_page, because the length comes from its own offsets and a type other
// than leaf is taken as a branch.
Bytes page_content(Bytes page, const TreeTypes& t) {
  if (page[0] == kLeafPage) return page.first(LeafReader(page, t.key_width, t.value_width).total_length());
  return page.first(BranchReader(page, t.key_width).total_length());
}

std::expected<PageRef, StorageError> read_tree_page(const PageManager& pm, PageAddress address,
                                                    std::optional<PageChecksum> expected, PageHint hint,
                                                    const TreeTypes& types) {
  auto page = pm.get_page(address, hint);
  if (!page) return page;
  PageBuffer& buffer = *page->buffer;
  // Pairs with the release store below: a thread that sees the flag set skips both the layout walk
  // and the hash.
  if (buffer.checked.load(std::memory_order_acquire)) return page;
  // The layout has to be checked before the checksum, since page_content follows the page's
  // offsets to learn how much to hash.
  if (auto c = check_page(page->mem(), types, address); !c) return std::unexpected(c.error());
  // Without a usable checksum only the layout was checked, so the flag stays unset and a later
  // read of the buffer checks it again.
  if (!expected || *expected == kDeferredChecksum) return page;
  if (xxh3_128(page_content(page->mem(), types)) != *expected)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} corrupted. Its checksum differs from the one its parent holds", address.text())));
  buffer.checked.store(true, std::memory_order_release);
  return page;
}

// Reads the pair count and derives the header size; the offsets are taken on trust, so the page
// must have passed check_page or come from a writer. At least one pair is needed, as value
// positions start from key_end(n_ - 1).
LeafReader::LeafReader(Bytes page, std::optional<uint32_t> kw, std::optional<uint32_t> vw)
    : page_(page), kw_(kw), vw_(vw), n_(load_le16(page.data() + 2)) {
  header_ = 4 + (kw_ ? 0 : 4 * n_) + (vw_ ? 0 : 4 * n_);
}

size_t LeafReader::key_start(size_t i) const { return i == 0 ? header_ : key_end(i - 1); }
size_t LeafReader::key_end(size_t i) const {
  if (kw_) return header_ + (i + 1) * *kw_;
  return load_le32(page_.data() + 4 + 4 * i);
}
// The first value starts where the last key ends; later ones start at the end of the value before.
size_t LeafReader::value_start(size_t i) const { return i == 0 ? key_end(n_ - 1) : value_end(i - 1); }
size_t LeafReader::value_end(size_t i) const {
  if (vw_) return key_end(n_ - 1) + (i + 1) * *vw_;
  return load_le32(page_.data() + 4 + (kw_ ? 0 : 4 * n_) + 4 * i);
}

// Key and value bytes of pairs start to end - 1, without their table entries. An empty or reversed
// range gives 0, which also avoids end - 1 wrapping at zero.
size_t LeafReader::length_of_pairs(size_t start, size_t end) const {
  if (end <= start) return 0;
  size_t keys = key_end(end - 1) - key_start(start);
  size_t values = value_end(end - 1) - value_start(start);
  return keys + values;
}

std::pair<size_t, bool> LeafReader::find_key(Bytes query, KeyCompare compare) const {
  return search_sorted_keys(n_, query, compare, [this](size_t i) { return key(i); });
}

BranchReader::BranchReader(Bytes page, std::optional<uint32_t> kw) : page_(page), kw_(kw), n_(load_le16(page.data() + 2)) {}

// The table holds ends only, so a key starts at the end of the one before and the first at `base`.
// With two variable keys base is 32 + 48 + 8 = 88; ends of 91 and 96 make key 1 the bytes 91 to
// 95.
Bytes BranchReader::key(size_t i) const {
  size_t base = 32 + 24 * n_ + (kw_ ? 0 : 4 * n_);
  size_t start, end;
  if (kw_) {
    start = base + i * *kw_;
    end = start + *kw_;
  } else {
    start = i == 0 ? base : load_le32(page_.data() + 32 + 24 * n_ + 4 * (i - 1));
    end = load_le32(page_.data() + 32 + 24 * n_ + 4 * i);
  }
  return page_.subspan(start, end - start);
}

// Nothing follows the keys in a branch, so the content ends with the last key. Needs at least one
// key.
size_t BranchReader::total_length() const {
  Bytes last = key(n_ - 1);
  return static_cast<size_t>(last.data() - page_.data()) + last.size();
}

// With separators 10 and 20, query 10 gives child 0, 15 gives child 1 and 25 gives child 2, the
// last one. Whether the key was matched does not matter, so that half of the result is dropped.
size_t BranchReader::child_for_key(Bytes query, KeyCompare compare) const {
  // Child i holds the keys up to separator i, that key included.
  return search_sorted_keys(n_, query, compare, [this](size_t i) { return key(i); }).first;
}

// Must agree with the layout LeafWriter::write fills, as the page is allocated from this size.
uint64_t leaf_bytes_needed(size_t n, uint64_t key_bytes, uint64_t value_bytes, const TreeTypes& t) {
  return 4 + (t.key_width ? 0 : 4 * n) + (t.value_width ? 0 : 4 * n) + key_bytes + value_bytes;
}
uint64_t branch_bytes_needed(size_t n, uint64_t key_bytes, const TreeTypes& t) {
  return 32 + 24 * n + (t.key_width ? 0 : 4 * n) + key_bytes;
}

// ---- LeafWriter ----

LeafWriter::LeafWriter(PageManager& pm, const TreeTypes& types, size_t capacity) : pm_(pm), types_(types) {
  pairs_.reserve(capacity);
}

// Push order becomes page order, so pairs must arrive in ascending key order for searches to work.
// The running totals spare bytes_needed and build_split a pass over the pairs.
void LeafWriter::push(Bytes key, Bytes value) {
  pairs_.push_back({key, value});
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

void LeafWriter::push_all_except(const LeafReader& leaf, std::optional<size_t> except) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i)
    if (!except || *except != i) push(leaf.key(i), leaf.value(i));
}

uint64_t LeafWriter::bytes_needed() const { return leaf_bytes_needed(pairs_.size(), key_bytes_, value_bytes_, types_); }

// A single pair cannot be divided, so one larger than a page is not split; write then asks for its
// full size.
bool LeafWriter::needs_split() const { return bytes_needed() > pm_.page_size() && pairs_.size() > 1; }

// Writes pairs from to to - 1. For ("a", "xx") and ("bc", "y"), both sides variable, the header is
// 4 + 8 + 8 = 20, keys end at 21 and 23, values at 25 and 26, and 26 bytes are requested.
std::expected<WritablePage, StorageError> LeafWriter::write(size_t from, size_t to) const {
  size_t n = to - from;
  // The count is stored in 16 bits, and check_page refuses a leaf without pairs.
  if (n == 0 || n > 65535) vael::fatal("leaf writer: pair count out of range");
  uint64_t kb = 0, vb = 0;
  for (size_t i = from; i < to; ++i) {
    kb += pairs_[i].first.size();
    vb += pairs_[i].second.size();
  }
  uint64_t need = leaf_bytes_needed(n, kb, vb, types_);
  if (need > UINT32_MAX) vael::fatal("leaf content beyond u32 offsets");
  auto page = pm_.allocate(need);
  if (!page) return page;
  MutBytes mem = page->mem_mut();
  mem[0] = kLeafPage;
  store_le16(mem.data() + 2, static_cast<uint16_t>(n));
  bool kv = !types_.key_width, vv = !types_.value_width;
  size_t header = 4 + (kv ? 4 * n : 0) + (vv ? 4 * n : 0);
  // Keys and values are filled side by side in one pass, which works because kb already fixes
  // where the values begin.
  size_t kpos = header, vpos = header + kb;
  for (size_t j = 0; j < n; ++j) {
    auto [k, v] = pairs_[from + j];
    if (types_.key_width && k.size() != *types_.key_width) vael::fatal("key length differs from the fixed width");
    if (types_.value_width && v.size() != *types_.value_width) vael::fatal("value length differs from the fixed width");
    if (!k.empty()) std::memcpy(mem.data() + kpos, k.data(), k.size());
    kpos += k.size();
    if (kv) store_le32(mem.data() + 4 + 4 * j, checked_u32(kpos));
    if (!v.empty()) std::memcpy(mem.data() + vpos, v.data(), v.size());
    vpos += v.size();
    if (vv) store_le32(mem.data() + 4 + (kv ? 4 * n : 0) + 4 * j, checked_u32(vpos));
  }
  // The keys must end exactly where the first value was put, or the two regions would overlap or
  // leave a gap.
  if (kpos != header + kb) vael::fatal("assertion failed: written_key_len <= self.provisioned_key_bytes");
  return page;
}

std::expected<WritablePage, StorageError> LeafWriter::build() const { return write(0, pairs_.size()); }

// Splits by bytes, not by count: the left leaf takes pairs until it holds half of them. Pair sizes
// 10, 10, 50, 10 have half = 40, reached at the third pair, so the left gets three and the right
// one.
std::expected<std::tuple<WritablePage, std::vector<uint8_t>, WritablePage>, StorageError> LeafWriter::build_split()
    const {
  size_t count = pairs_.size();
  if (count < 2) vael::fatal("leaf split of fewer than two pairs");
  uint64_t half = (key_bytes_ + value_bytes_) / 2;
  uint64_t sum = 0;
  // Used when half is reached only with the last pair, as with sizes 10 and 50. The loop stops
  // short of that pair so that the right leaf is never empty.
  size_t m = count - 1;
  for (size_t i = 0; i + 1 < count; ++i) {
    sum += pairs_[i].first.size() + pairs_[i].second.size();
    if (sum >= half) {
      m = i + 1;
      break;
    }
  }
  auto left = write(0, m);
  if (!left) return std::unexpected(left.error());
  auto right = write(m, count);
  if (!right) return std::unexpected(right.error());
  // The left leaf's greatest key, which suits child_for_key: a separator belongs to the child on
  // its left. It is copied out and also stays in the leaf.
  Bytes sep = pairs_[m - 1].first;
  return std::tuple{std::move(*left), std::vector<uint8_t>(sep.begin(), sep.end()), std::move(*right)};
}

// ---- BranchWriter ----

BranchWriter::BranchWriter(PageManager& pm, const TreeTypes& types, size_t capacity) : pm_(pm), types_(types) {
  // Capacity counts children, and a branch has one key fewer; the test keeps 0 - 1 from wrapping.
  children_.reserve(capacity);
  keys_.reserve(capacity > 0 ? capacity - 1 : 0);
}

void BranchWriter::push_key(Bytes key) {
  keys_.push_back(key);
  key_bytes_ += key.size();
}

void BranchWriter::push_all(const BranchReader& b) {
  for (size_t i = 0; i < b.count_children(); ++i) push_child(b.child_page(i), b.child_checksum(i));
  for (size_t i = 0; i < b.num_keys(); ++i) push_key(b.key(i));
}

// A split hands one key to the parent and leaves at least one on each side, hence three keys. With
// fewer, the branch stays whole even when larger than a page.
bool BranchWriter::needs_split() const {
  return branch_bytes_needed(keys_.size(), key_bytes_, types_) > pm_.page_size() && keys_.size() >= 3;
}

std::expected<WritablePage, StorageError> BranchWriter::write(size_t first, size_t last) const {
  // children first..last (inclusive) and keys first..last-1
  size_t n = last - first;
  // A branch needs a key, so at least two children; the count must fit its 16-bit field.
  if (n == 0 || n > 65535) vael::fatal("branch writer: key count out of range");
  uint64_t kb = 0;
  for (size_t i = first; i < last; ++i) kb += keys_[i].size();
  uint64_t need = branch_bytes_needed(n, kb, types_);
  if (need > UINT32_MAX) vael::fatal("branch content beyond u32 offsets");
  auto page = pm_.allocate(need);
  if (!page) return page;
  MutBytes mem = page->mem_mut();
  mem[0] = kBranchPage;
  store_le16(mem.data() + 2, static_cast<uint16_t>(n));
  // One more child than keys, hence j <= n. With n = 2 the checksums sit at 8, 24 and 40 and the
  // addresses at 56, 64 and 72, so the key table or the keys begin at 80.
  for (size_t j = 0; j <= n; ++j) {
    put_checksum(mem.data() + 8 + 16 * j, children_[first + j].second);
    store_le64(mem.data() + 24 + 16 * n + 8 * j, children_[first + j].first.to_u64());
  }
  bool kv = !types_.key_width;
  size_t pos = 32 + 24 * n + (kv ? 4 * n : 0);
  for (size_t j = 0; j < n; ++j) {
    Bytes k = keys_[first + j];
    if (types_.key_width && k.size() != *types_.key_width) vael::fatal("key length differs from the fixed width");
    if (!k.empty()) std::memcpy(mem.data() + pos, k.data(), k.size());
    pos += k.size();
    if (kv) store_le32(mem.data() + 32 + 24 * n + 4 * j, checked_u32(pos));
  }
  return page;
}

std::expected<WritablePage, StorageError> BranchWriter::build() const {
  if (children_.size() != keys_.size() + 1) vael::fatal("branch build with children != keys + 1");
  return write(0, keys_.size());
}

std::expected<std::tuple<WritablePage, std::vector<uint8_t>, WritablePage>, StorageError> BranchWriter::build_split()
    const {
  if (children_.size() != keys_.size() + 1) vael::fatal("branch build with children != keys + 1");
  size_t n = keys_.size();
  if (n < 3) vael::fatal("assertion failed: self.keys.len() >= 3");
  // Unlike in a leaf split, the middle key moves up and stays in neither half. With five keys d =
  // 2: the left takes keys 0 and 1 with children 0 to 2, key 2 is returned, and the right takes
  // keys 3 and 4 with children 3 to 5.
  size_t d = n / 2;
  auto left = write(0, d);
  if (!left) return std::unexpected(left.error());
  auto right = write(d + 1, n);
  if (!right) return std::unexpected(right.error());
  return std::tuple{std::move(*left), std::vector<uint8_t>(keys_[d].begin(), keys_[d].end()), std::move(*right)};
}

// ---- Editors ----

bool LeafEditor::fits_in_place(Bytes page, bool page_is_multi, size_t position, bool overwrite, const TreeTypes& t,
                               Bytes key, Bytes value) {
  LeafReader r(page, t.key_width, t.value_width);
  if (r.num_pairs() == 0) vael::fatal("fits_in_place on an empty leaf");
  int64_t free_space = int64_t(page.size()) - int64_t(r.total_length());
  if (overwrite) {
    // The key is already in the page, so its size cancels out and only the difference between the
    // values counts; the tables keep their size.
    int64_t old = int64_t(r.key(position).size() + r.value(position).size());
    return int64_t(key.size() + value.size()) - old <= free_space;
  }
  // With page_is_multi set, a new pair goes in place only after the last one, however much room
  // there is.
  if (page_is_multi && position < r.num_pairs()) return false;
  // Besides its bytes, a new pair takes a four-byte table entry for each side of variable length.
  int64_t growth = int64_t(key.size() + value.size()) + (t.key_width ? 0 : 4) + (t.value_width ? 0 : 4);
  return growth <= free_space && r.num_pairs() < 65535;
}

namespace {
// Source and destination may overlap, hence memmove.
void move_block(MutBytes page, size_t src, size_t dst, size_t len) {
  if (len > 0 && src != dst) std::memmove(page.data() + dst, page.data() + src, len);
}
// Rebuilds the end tables and the count from entry lengths. Call it after the blocks have moved:
// with a larger n the new tables reach over bytes where keys used to lie.
void write_tables(MutBytes page, size_t n, const TreeTypes& t, const std::vector<size_t>& klen,
                  const std::vector<size_t>& vlen) {
  bool kv = !t.key_width, vv = !t.value_width;
  size_t header = 4 + (kv ? 4 * n : 0) + (vv ? 4 * n : 0);
  size_t pos = header;
  for (size_t j = 0; j < n; ++j) {
    pos += klen[j];
    if (kv) store_le32(page.data() + 4 + 4 * j, checked_u32(pos));
  }
  for (size_t j = 0; j < n; ++j) {
    pos += vlen[j];
    if (vv) store_le32(page.data() + 4 + (kv ? 4 * n : 0) + 4 * j, checked_u32(pos));
  }
  store_le16(page.data() + 2, static_cast<uint16_t>(n));
}
}  // namespace

// Puts a new pair before pair i (i equal to the count appends), or with `overwrite` replaces only
// the value of pair i. `key` and `value` must not point into `page`, because its blocks move
// before they are copied in.
void LeafEditor::insert(MutBytes page, size_t i, bool overwrite, const TreeTypes& t, Bytes key, Bytes value) {
  if (page[0] != kLeafPage) vael::fatal("in-place edit of a page that is not a leaf");
  LeafReader r(page, t.key_width, t.value_width);
  size_t n = r.num_pairs();
  size_t content = r.total_length();
  if (t.value_width && value.size() != *t.value_width) vael::fatal("value length differs from the fixed width");
  if (overwrite) {
    if (i >= n) vael::fatal("in-place replacement beyond the leaf");
    auto [vs, ve] = r.value_range(i);
    // Keys and earlier values stay put; what follows the old value moves by d. A value at 40 to 45
    // replaced by three bytes has d = -2: the tail moves from 45 to 43, and the ends from pair i
    // on drop by 2. A fixed width makes d zero.
    int64_t d = int64_t(value.size()) - int64_t(ve - vs);
    if (int64_t(content) + d > int64_t(page.size())) vael::fatal("in-place edit without room");
    move_block(page, ve, size_t(int64_t(ve) + d), content - ve);
    if (!value.empty()) std::memcpy(page.data() + vs, value.data(), value.size());
    if (!t.value_width) {
      size_t table = 4 + (t.key_width ? 0 : 4 * n);
      for (size_t j = i; j < n; ++j) {
        int64_t v = int64_t(load_le32(page.data() + table + 4 * j)) + d;
        if (v < 0 || v > int64_t(UINT32_MAX)) vael::fatal("leaf end offset out of range");
        store_le32(page.data() + table + 4 * j, static_cast<uint32_t>(v));
      }
    }
    return;
  }
  if (t.key_width && key.size() != *t.key_width) vael::fatal("key length differs from the fixed width");
  if (i > n || n + 1 > 65535) vael::fatal("in-place insertion out of range");
  size_t kv4 = t.key_width ? 0 : 4, vv4 = t.value_width ? 0 : 4;
  size_t growth = key.size() + value.size() + kv4 + vv4;
  if (content + growth > page.size()) vael::fatal("in-place edit without room");
  // Lengths are taken before a byte moves, since the reader looks up offsets in the very page
  // being changed. Slot i is left open for the new pair.
  std::vector<size_t> klen(n + 1), vlen(n + 1);
  for (size_t j = 0; j < n; ++j) {
    size_t dst = j < i ? j : j + 1;
    klen[dst] = r.key_end(j) - r.key_start(j);
    vlen[dst] = r.value_end(j) - r.value_start(j);
  }
  klen[i] = key.size();
  vlen[i] = value.size();
  size_t header = 4 + (kv4 + vv4) * n;
  size_t keys_end = r.key_end(n - 1);
  // When appending there is no pair i to ask, so the new key goes after the last key and the new
  // value at the end of the content.
  size_t ks_i = i < n ? r.key_start(i) : keys_end;
  size_t vs_i = i < n ? r.value_start(i) : content;
  size_t shift = kv4 + vv4;
  // Back to front, so no block is overwritten before it moved.
  move_block(page, vs_i, vs_i + shift + key.size() + value.size(), content - vs_i);
  // Inserting ("b", "z") at 1 into the 26-byte leaf of "a" and "bc" gives shift = 8: value "y"
  // goes from 25 to 35, "xx" from 23 to 32, key "bc" from 21 to 30 and "a" from 20 to 28. That
  // leaves 29 for the new key and 34 for the new value.
  move_block(page, keys_end, keys_end + shift + key.size(), vs_i - keys_end);
  move_block(page, ks_i, ks_i + shift + key.size(), keys_end - ks_i);
  move_block(page, header, header + shift, ks_i - header);
  size_t new_key_at = ks_i + shift;
  size_t new_value_at = vs_i + shift + key.size();
  if (!key.empty()) std::memcpy(page.data() + new_key_at, key.data(), key.size());
  if (!value.empty()) std::memcpy(page.data() + new_value_at, value.data(), value.size());
  write_tables(page, n + 1, t, klen, vlen);
}

void LeafEditor::remove(MutBytes page, size_t i, const TreeTypes& t) {
  if (page[0] != kLeafPage) vael::fatal("in-place edit of a page that is not a leaf");
  LeafReader r(page, t.key_width, t.value_width);
  size_t n = r.num_pairs();
  if (i >= n) vael::fatal("assertion failed: i < num_pairs");
  // A leaf may not become empty, so the caller has to deal with the last pair by other means.
  if (n <= 1) vael::fatal("assertion failed: num_pairs > 1");
  size_t kv4 = t.key_width ? 0 : 4, vv4 = t.value_width ? 0 : 4;
  std::vector<size_t> klen, vlen;
  for (size_t j = 0; j < n; ++j) {
    if (j == i) continue;
    klen.push_back(r.key_end(j) - r.key_start(j));
    vlen.push_back(r.value_end(j) - r.value_start(j));
  }
  size_t header = 4 + (kv4 + vv4) * n;
  size_t shift = kv4 + vv4;
  // Positions are read before the first move, which overwrites the end of the old tables.
  size_t ks = r.key_start(i), ke = r.key_end(i), vs = r.value_start(i), ve = r.value_end(i);
  size_t keys_end = r.key_end(n - 1), content = r.total_length();
  size_t kl = ke - ks, vl = ve - vs;
  // Front to back: every block moves towards the page start.
  move_block(page, header, header - shift, ks - header);
  move_block(page, ke, ke - shift - kl, keys_end - ke);
  move_block(page, keys_end, keys_end - shift - kl, vs - keys_end);
  move_block(page, ve, ve - shift - kl - vl, content - ve);
  write_tables(page, n - 1, t, klen, vlen);
}

// Swaps one child's address and checksum, both of fixed size, so nothing moves. Separators are
// untouched, so the new child must cover the same key range. i may equal the key count, which
// names the last child.
void BranchEditor::write_child(MutBytes page, size_t i, PageAddress address, PageChecksum checksum) {
  if (page[0] != kBranchPage) vael::fatal("branch edit of a page that is not a branch");
  size_t n = load_le16(page.data() + 2);
  if (i > n) vael::fatal("branch child index out of range");
  put_checksum(page.data() + 8 + 16 * i, checksum);
  store_le64(page.data() + 24 + 16 * n + 8 * i, address.to_u64());
}

}  // namespace vael::db
