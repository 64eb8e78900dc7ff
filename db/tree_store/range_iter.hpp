#pragma once

// Range iteration over one tree in key order, from either end, reading each
// page only when the walk reaches it. The walk itself (btree_iters.hpp)
// stays behind the iterator.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"
namespace vael::db {

struct PageBuffer;  // page_buffer.hpp
using PageBufferPtr = std::shared_ptr<PageBuffer>;
class PageManager;
struct TreeTypes;
enum class PageHint : uint8_t;

struct RangeBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;
  static RangeBound unbounded() { return {}; }
  static RangeBound included(Bytes k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static RangeBound excluded(Bytes k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
};

// One yielded entry; both views stay valid while the entry lives.
struct RangeEntry {
  PageBufferPtr page;
  size_t key_offset, key_len, value_offset, value_len;
  Bytes key() const;
  Bytes value() const;
};

class RangeIter {
 public:
  // An empty iterator.
  RangeIter();
  RangeIter(RangeIter&&) noexcept;
  RangeIter& operator=(RangeIter&&) noexcept;
  ~RangeIter();
  [[nodiscard]] static std::expected<RangeIter, StorageError> make(std::shared_ptr<PageManager> pm, std::optional<TreeRoot> root,
                                                     TreeTypes types, PageHint hint, const RangeBound& lower,
                                                     const RangeBound& upper, std::shared_ptr<void> owner = {});
  // The next entry from the lower end; nothing once exhausted. An error is
  // returned once, after which the range is exhausted.
  [[nodiscard]] std::expected<std::optional<RangeEntry>, StorageError> next();
  // The next entry from the upper end.
  [[nodiscard]] std::expected<std::optional<RangeEntry>, StorageError> next_back();

 private:
  struct Walk;  // the two ends and what reading the tree needs (btree_iters.cpp)
  [[nodiscard]] std::expected<std::optional<RangeEntry>, StorageError> advance(bool backward);
  std::unique_ptr<Walk> walk_;  // null for an empty iterator
};

}  // namespace vael::db
