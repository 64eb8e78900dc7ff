#pragma once

// B-tree page formats and the objects that touch page bytes.
//
// Leaf page (n pairs):
//   0  u8   type = 1            1  u8  reserved          2  u16  n
//   4  u32 × n  key end offsets    (only for variable-width keys)
//   .. u32 × n  value end offsets  (only for variable-width values)
//   H  keys back to back, ascending; then the values back to back
// Branch page (n keys, n + 1 children):
//   0  u8   type = 2   1 reserved   2 u16 n   4..8 reserved
//   8          u128 × (n+1)  child checksums
//   24 + 16n   u64  × (n+1)  child PageAddresses
//   32 + 24n   u32  × n      key end offsets (only for variable-width keys)
//   K          keys back to back, ascending
// End offsets are absolute page offsets; a key of child i is <= key i and
// every key of child i + 1 is > key i. Little-endian throughout.
//
// Every page read from the file is checked with check_page before any reader
// touches it, so damaged bytes become StorageError::Corrupted and no reader
// looks outside the page.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/page_manager.hpp"
#include "db/tree_store/value_guard.hpp"

namespace vael::db {

inline constexpr uint8_t kLeafPage = 1;
inline constexpr uint8_t kBranchPage = 2;
// Deeper than any tree this engine can build; guards walks of damaged files.
inline constexpr uint32_t kMaxTreeDepth = 96;

// The error of a walk that meets a page at kMaxTreeDepth or deeper; `where`
// is the walk that noticed it.
StorageError tree_too_deep(std::source_location where = std::source_location::current());

// Three-way comparison of a query key with a stored key, both in stored form.
using KeyCompare = int (*)(Bytes query, Bytes stored);

int bytes_key_compare(Bytes a, Bytes b);
// Text order: both keys must be valid UTF-8 (a bad query is fatal; stored
// keys were checked by check_page), then byte order.
int str_key_compare(Bytes a, Bytes b);
int u64_key_compare(Bytes a, Bytes b);
// (u64 transaction id, u64 index), both unsigned.
int freed_pages_key_compare(Bytes a, Bytes b);

// The key and value widths of a tree and its key order.
struct TreeTypes {
  std::optional<uint32_t> key_width;    // nullopt: variable
  std::optional<uint32_t> value_width;  // nullopt: variable
  KeyCompare compare = bytes_key_compare;
  bool text_keys = false;               // stored keys must be UTF-8

  static TreeTypes bytes_table() { return TreeTypes{}; }
  static TreeTypes str_table() { return TreeTypes{std::nullopt, std::nullopt, str_key_compare, true}; }
};

// Checks structure (and, for text keys, UTF-8) of a page; returns its type.
[[nodiscard]] std::expected<uint8_t, StorageError> check_page(Bytes page, const TreeTypes& types, PageAddress address);

class LeafReader {
 public:
  // `page` must have passed check_page.
  LeafReader(Bytes page, std::optional<uint32_t> key_width, std::optional<uint32_t> value_width);
  size_t num_pairs() const { return n_; }
  size_t key_start(size_t i) const;
  size_t key_end(size_t i) const;
  size_t value_start(size_t i) const;
  size_t value_end(size_t i) const;
  Bytes key(size_t i) const { return page_.subspan(key_start(i), key_end(i) - key_start(i)); }
  Bytes value(size_t i) const { return page_.subspan(value_start(i), value_end(i) - value_start(i)); }
  std::pair<size_t, size_t> value_range(size_t i) const { return {value_start(i), value_end(i)}; }
  size_t length_of_pairs(size_t start, size_t end) const;
  size_t total_length() const { return value_end(n_ - 1); }
  // (position, found): the first key not below the query.
  std::pair<size_t, bool> find_key(Bytes query, KeyCompare compare) const;

 private:
  Bytes page_;
  std::optional<uint32_t> kw_, vw_;
  size_t n_;
  size_t header_;
};

class BranchReader {
 public:
  BranchReader(Bytes page, std::optional<uint32_t> key_width);
  size_t num_keys() const { return n_; }
  size_t count_children() const { return n_ + 1; }
  Bytes key(size_t i) const;
  PageAddress child_page(size_t i) const { return PageAddress::from_u64(load_le64(page_.data() + 24 + 16 * n_ + 8 * i)); }
  PageChecksum child_checksum(size_t i) const { return get_checksum(page_.data() + 8 + 16 * i); }
  size_t child_for_key(Bytes query, KeyCompare compare) const;
  size_t total_length() const;

 private:
  Bytes page_;
  std::optional<uint32_t> kw_;
  size_t n_;
};

// Bytes a leaf needs for n pairs with the given key and value bytes.
uint64_t leaf_bytes_needed(size_t n, uint64_t key_bytes, uint64_t value_bytes, const TreeTypes& t);
uint64_t branch_bytes_needed(size_t n, uint64_t key_bytes, const TreeTypes& t);

// Collects pairs (borrowed bytes, ascending) and builds one or two leaves.
class LeafWriter {
 public:
  LeafWriter(PageManager& pm, const TreeTypes& types, size_t capacity);
  void push(Bytes key, Bytes value);
  void push_all_except(const LeafReader& leaf, std::optional<size_t> except);
  size_t count() const { return pairs_.size(); }
  uint64_t bytes_needed() const;
  bool needs_split() const;
  [[nodiscard]] std::expected<WritablePage, StorageError> build() const;
  // (left, separator = left's last key, right); needs two pairs.
  [[nodiscard]] std::expected<std::tuple<WritablePage, std::vector<uint8_t>, WritablePage>, StorageError> build_split() const;

 private:
  [[nodiscard]] std::expected<WritablePage, StorageError> write(size_t from, size_t to) const;
  PageManager& pm_;
  TreeTypes types_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  uint64_t key_bytes_ = 0, value_bytes_ = 0;
};

class BranchWriter {
 public:
  BranchWriter(PageManager& pm, const TreeTypes& types, size_t capacity);
  void push_child(PageAddress address, PageChecksum checksum) { children_.push_back({address, checksum}); }
  void push_key(Bytes key);
  void push_all(const BranchReader& branch);
  void replace_child(size_t i, PageAddress address, PageChecksum checksum) { children_.at(i) = {address, checksum}; }
  size_t num_children() const { return children_.size(); }
  std::pair<PageAddress, PageChecksum> child(size_t i) const { return children_.at(i); }
  bool needs_split() const;
  [[nodiscard]] std::expected<WritablePage, StorageError> build() const;
  // (left, promoted key, right); needs at least 3 keys.
  [[nodiscard]] std::expected<std::tuple<WritablePage, std::vector<uint8_t>, WritablePage>, StorageError> build_split() const;

 private:
  [[nodiscard]] std::expected<WritablePage, StorageError> write(size_t first_child, size_t last_child) const;
  PageManager& pm_;
  TreeTypes types_;
  std::vector<std::pair<PageAddress, PageChecksum>> children_;
  std::vector<Bytes> keys_;
  uint64_t key_bytes_ = 0;
};

// In-place edits of a leaf of the running write transaction.
struct LeafEditor {
  // page_is_multi: the page is larger than one base page.
  static bool fits_in_place(Bytes page, bool page_is_multi, size_t position, bool overwrite, const TreeTypes& t,
                            Bytes key, Bytes value);
  // A new entry at i, or (overwrite) the value of entry i replaced. Fatal without room.
  static void insert(MutBytes page, size_t i, bool overwrite, const TreeTypes& t, Bytes key, Bytes value);
  // Requires i < n and n > 1.
  static void remove(MutBytes page, size_t i, const TreeTypes& t);
};

struct BranchEditor {
  static void write_child(MutBytes page, size_t i, PageAddress address, PageChecksum checksum);
};

// A window onto a value just inserted; keeps its page open for writing.
class WritableValue {
 public:
  WritableValue(WritablePage page, size_t offset, size_t len) : page_(std::move(page)), offset_(offset), len_(len) {}
  MutBytes mem_mut() { return page_.mem_mut().subspan(offset_, len_); }
  Bytes mem() const { return page_.mem().subspan(offset_, len_); }

 private:
  WritablePage page_;
  size_t offset_, len_;
};

// Reads one tree page and checks it once per entry into the cache: its
// layout, and its content against `expected`, the checksum its parent (or
// root record) holds. A mismatch is Corrupted. With no checksum (page walks
// that only collect addresses) or the deferred one (a page of the running
// transaction), only the layout is checked, on every visit, and the page is
// not marked checked.
[[nodiscard]] std::expected<PageRef, StorageError> read_tree_page(const PageManager& pm, PageAddress address,
                                                                  std::optional<PageChecksum> expected, PageHint hint,
                                                                  const TreeTypes& types);
// The bytes a page's checksum covers: its header and entries, not the unused tail.
Bytes page_content(Bytes page, const TreeTypes& types);

}  // namespace vael::db
