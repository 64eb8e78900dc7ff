#include "db/tree_store/tree_verifier.hpp"

#include <algorithm>
#include <vector>

namespace vael::db {

ReachedTrees::Key ReachedTrees::key_of(PageAddress root, const TreeTypes& types) {
  return {root.to_u64(), types.key_width.value_or(UINT32_MAX), types.value_width.value_or(UINT32_MAX)};
}

TreePages& ReachedTrees::start(PageAddress root, const TreeTypes& types) {
  TreePages& t = trees_[key_of(root, types)];
  t = TreePages{};
  return t;
}

const TreePages* ReachedTrees::find(PageAddress root, const TreeTypes& types) const {
  auto it = trees_.find(key_of(root, types));
  return it == trees_.end() ? nullptr : &it->second;
}

namespace {

enum class Seen : uint8_t {
  Unread,  // left to the walk
  Good,    // layout and checksum match
  Bad,     // the walk would answer false here
};

struct Node {
  PageAddress address;
  PageChecksum expected = 0;
  uint32_t first_child = 0;  // in the next level
  uint32_t children = 0;
  Seen seen = Seen::Unread;
};

class LevelReader {
 public:
  LevelReader(const PageManager& pm, const TreeTypes& types)
      : pm_(pm), types_(types), most_nodes_(pm.layout().len() / pm.page_size()), run_(kVerifyReadRun) {}

  // Reads and checks the nodes of one level, adding the children of its
  // good branches to `next`. False when the tree has more nodes than the
  // file has pages: a damaged tree, whose walk stops early anyway.
  bool read(uint32_t depth, std::vector<Node>& level, std::vector<Node>& next) {
    // The walk gives up below this depth without reading.
    if (depth > kMaxTreeDepth) {
      for (Node& n : level) n.seen = Seen::Bad;
      return true;
    }
    items_.clear();
    for (uint32_t i = 0; i < level.size(); ++i) {
      auto range = pm_.stored_range(level[i].address);
      if (!range) {
        level[i].seen = Seen::Bad;  // outside the file: the walk's page read says Corrupted
        continue;
      }
      if (range->second <= kVerifyReadRun) items_.push_back({range->first, range->second, i});
    }
    std::sort(items_.begin(), items_.end(),
              [](const Item& a, const Item& b) { return a.offset != b.offset ? a.offset < b.offset : a.node < b.node; });
    for (size_t i = 0; i < items_.size();) {
      const uint64_t start = items_[i].offset;
      uint64_t end = start;
      size_t j = i;
      starts_.clear();
      while (j < items_.size() && items_[j].offset == end && end + items_[j].len - start <= kVerifyReadRun) {
        starts_.push_back(items_[j].offset);
        end += items_[j].len;
        ++j;
      }
      MutBytes run(run_.data(), end - start);
      if (pm_.storage().read_ahead(start, run, starts_)) {
        for (size_t k = i; k < j; ++k) {
          const Item& it = items_[k];
          // File order is not tree order: fetch a later node's line early.
          if (k + 8 < items_.size()) __builtin_prefetch(&level[items_[k + 8].node]);
          if (!check(level[it.node], Bytes(run).subspan(it.offset - start, it.len), next)) return false;
        }
      }
      i = j;
    }
    return true;
  }

 private:
  struct Item {
    uint64_t offset, len;
    uint32_t node;
  };

  bool check(Node& n, Bytes mem, std::vector<Node>& next) {
    if (!check_page(mem, types_, n.address) || xxh3_128(page_content(mem, types_)) != n.expected) {
      n.seen = Seen::Bad;
      return true;
    }
    n.seen = Seen::Good;
    if (mem[0] != kBranchPage) return true;
    BranchReader b(mem, types_.key_width);
    nodes_ += b.count_children();
    if (nodes_ > most_nodes_) return false;
    n.first_child = static_cast<uint32_t>(next.size());
    n.children = static_cast<uint32_t>(b.count_children());
    for (size_t i = 0; i < b.count_children(); ++i) next.push_back(Node{b.child_page(i), b.child_checksum(i)});
    return true;
  }

  const PageManager& pm_;
  const TreeTypes& types_;
  const uint64_t most_nodes_;
  uint64_t nodes_ = 1;
  std::vector<uint8_t> run_;
  std::vector<Item> items_;
  std::vector<uint64_t> starts_;
};

// The walk's answer from what the levels hold: in walk order, the first page
// that is not good decides.
std::expected<bool, StorageError> walk(const PageManager& pm, const TreeTypes& types,
                                       const std::vector<std::vector<Node>>& levels, uint32_t depth, uint32_t index,
                                       TreePages* reached) {
  const Node& n = levels[depth][index];
  if (n.seen == Seen::Bad) return false;
  if (n.seen == Seen::Unread) return verify_subtree_checksums(pm, n.address, n.expected, types, depth, reached);
  if (reached) reached->add(n.address, depth);
  for (uint32_t c = 0; c < n.children; ++c) {
    auto ok = walk(pm, types, levels, depth + 1, n.first_child + c, reached);
    if (!ok || !*ok) return ok;
  }
  return true;
}

}  // namespace

std::expected<bool, StorageError> verify_tree_in_file_order(const PageManager& pm, const std::optional<TreeRoot>& root,
                                                            const TreeTypes& types, ReachedTrees* reached) {
  if (!root) return true;
  TreePages* pages = reached ? &reached->start(root->root, types) : nullptr;
  std::vector<std::vector<Node>> levels;
  levels.push_back({Node{root->root, root->checksum}});
  LevelReader reader(pm, types);
  for (uint32_t depth = 0; depth < levels.size(); ++depth) {
    std::vector<Node> next;
    if (!reader.read(depth, levels[depth], next))
      return verify_subtree_checksums(pm, root->root, root->checksum, types, 0, pages);
    if (!next.empty()) levels.push_back(std::move(next));
  }
  return walk(pm, types, levels, 0, 0, pages);
}

}  // namespace vael::db
