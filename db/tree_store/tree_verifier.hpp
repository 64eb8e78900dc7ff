#pragma once

// Checks a stored tree against its checksums the way an open after a crash
// needs it: every page of a large file, read once. The tree is read a level
// at a time, each level's pages in file order with one read per run of
// neighbouring pages instead of one per page, straight from the file and
// past the read cache (which the repair empties right after). The answer is
// then taken in the order of the page walk of verify_tree_checksums, so it
// is that walk's answer on every file, damaged ones included. A level's
// runs can be read and checked on several threads.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <tuple>

#include "db/tree_store/btree.hpp"

namespace vael::db {

// The pages of the trees one repair verified, by root and by key and value
// widths (which decide how the tree's pages read): what its marking step
// takes instead of walking each tree again.
class ReachedTrees {
 public:
  // A fresh, empty list for the tree at `root`, replacing an older one.
  TreePages& start(PageAddress root, const TreeTypes& types);
  // The list of a tree verified since the last clear(), or null.
  const TreePages* find(PageAddress root, const TreeTypes& types) const;
  void clear() { trees_.clear(); }

 private:
  using Key = std::tuple<uint64_t, uint32_t, uint32_t>;
  static Key key_of(PageAddress root, const TreeTypes& types);
  std::map<Key, TreePages> trees_;
};

// Bytes of the longest read; pages larger than this are read by the walk.
inline constexpr uint64_t kVerifyReadRun = 256 << 10;

// The answer of verify_tree_checksums over the same tree; when it is true
// and `reached` is given, the tree's pages in walk order are in it. A run
// that cannot be read ahead (a page waits in the write buffer, the read
// fails) is left to the walk, which reads those pages through the cache
// when its order reaches them and reports a failure that lasts as it always
// did; a read ahead that fails is not reported by itself.
// Large levels are read on up to `workers` threads when the file allows
// reads at once (0: as many as the machine has, up to four, each for a few
// MiB at least); the answer does not depend on how many.
[[nodiscard]] std::expected<bool, StorageError> verify_tree_in_file_order(const PageManager& pm,
                                                                          const std::optional<TreeRoot>& root,
                                                                          const TreeTypes& types,
                                                                          ReachedTrees* reached,
                                                                          unsigned workers = 0);

}  // namespace vael::db
