#pragma once

// Range iteration over one tree in key order, from either end, reading each
// page only when the walk reaches it, and a walk over every page of a tree.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "db/tree_store/btree_base.hpp"

namespace vael::db {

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
  Bytes key() const { return Bytes(page->bytes).subspan(key_offset, key_len); }
  Bytes value() const { return Bytes(page->bytes).subspan(value_offset, value_len); }
};

// A position in a tree: the pages from the root to one leaf entry, with the
// child index taken at every branch.
class TreeCursor {
 public:
  struct Frame {
    PageRef page;
    size_t index;
    size_t count;  // pairs (leaf) or children (branch)
    bool leaf;
  };
  std::vector<Frame> frames;

  // Descends from `page` to its first (or last) entry.
  [[nodiscard]] static std::expected<std::optional<TreeCursor>, StorageError> edge(const PageManager& pm, PageRef root,
                                                                    const TreeTypes& t, PageHint hint, bool last);
  // The leaf entry at or after (forward) / at or before (backward) the bound.
  [[nodiscard]] static std::expected<std::optional<TreeCursor>, StorageError> seek(const PageManager& pm, PageRef root,
                                                                    const TreeTypes& t, PageHint hint,
                                                                    const RangeBound& bound, bool lower);
  // false when the walk left the tree.
  [[nodiscard]] std::expected<bool, StorageError> step(const PageManager& pm, const TreeTypes& t, PageHint hint, bool backward);
  const Frame& leaf() const { return frames.back(); }
  RangeEntry entry(const TreeTypes& t) const;
  bool same_position(const TreeCursor& o) const {
    return leaf().page.address == o.leaf().page.address && leaf().index == o.leaf().index;
  }

 private:
  [[nodiscard]] std::expected<void, StorageError> descend(const PageManager& pm, const TreeTypes& t, PageHint hint, PageRef page,
                                            bool last);
};

class RangeIter {
 public:
  // An empty iterator.
  RangeIter() = default;
  [[nodiscard]] static std::expected<RangeIter, StorageError> make(std::shared_ptr<PageManager> pm, std::optional<TreeRoot> root,
                                                     TreeTypes types, PageHint hint, const RangeBound& lower,
                                                     const RangeBound& upper, std::shared_ptr<void> owner = {});
  // The next entry from the lower end; nothing once exhausted. An error is
  // returned once, after which the range is exhausted.
  [[nodiscard]] std::expected<std::optional<RangeEntry>, StorageError> next();
  // The next entry from the upper end.
  [[nodiscard]] std::expected<std::optional<RangeEntry>, StorageError> next_back();

 private:
  [[nodiscard]] std::expected<std::optional<RangeEntry>, StorageError> advance(bool backward);
  std::shared_ptr<PageManager> pm_;
  TreeTypes types_;
  PageHint hint_ = PageHint::None;
  std::optional<TreeCursor> left_, right_;
  bool done_ = true;
  std::shared_ptr<void> owner_;  // keeps a read transaction registered
};

// Every page of a tree once, depth-first pre-order.
class TreePageIter {
 public:
  [[nodiscard]] static std::expected<TreePageIter, StorageError> make(std::shared_ptr<PageManager> pm, PageAddress root,
                                                        TreeTypes types);
  [[nodiscard]] std::expected<std::optional<PageAddress>, StorageError> next();

 private:
  struct Frame {
    PageRef page;
    size_t next_child;
  };
  std::shared_ptr<PageManager> pm_;
  TreeTypes types_;
  std::optional<PageAddress> pending_;
  std::vector<Frame> stack_;
};

}  // namespace vael::db
