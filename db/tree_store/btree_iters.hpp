#pragma once

// The walks behind range iteration (range_iter.hpp): a position in a tree,
// and a walk over every page of a tree.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "db/tree_store/btree_base.hpp"
#include "db/tree_store/range_iter.hpp"

namespace vael::db {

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
