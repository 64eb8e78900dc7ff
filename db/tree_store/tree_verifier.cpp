#include "db/tree_store/tree_verifier.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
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
  LevelReader(const PageManager& pm, const TreeTypes& types, unsigned workers, size_t runs_per_worker)
      : pm_(pm),
        types_(types),
        most_nodes_(pm.layout().len() / pm.page_size()),
        workers_(std::max(workers, 1u)),
        runs_per_worker_(std::max<size_t>(runs_per_worker, 1)) {}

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
    runs_.clear();
    for (size_t i = 0; i < items_.size();) {
      const uint64_t start = items_[i].offset;
      uint64_t end = start;
      size_t j = i;
      while (j < items_.size() && items_[j].offset == end && end + items_[j].len - start <= kVerifyReadRun) {
        end += items_[j].len;
        ++j;
      }
      runs_.push_back({i, j});
      i = j;
    }
    // Each worker takes a stretch of runs in file order and collects the
    // children it finds on its own; they are joined in stretch order.
    const size_t workers = std::clamp<size_t>(runs_.size() / runs_per_worker_, 1, workers_);
    std::vector<Stretch> stretches(workers);
    for (size_t w = 0; w < workers; ++w) {
      stretches[w].first_run = runs_.size() * w / workers;
      stretches[w].end_run = runs_.size() * (w + 1) / workers;
    }
    if (workers == 1) {
      read_stretch(stretches[0], level);
    } else {
      std::vector<std::thread> pool;
      pool.reserve(workers - 1);
      size_t spawned = 0;
      try {
        for (; spawned + 1 < workers; ++spawned)
          pool.emplace_back([&, w = spawned + 1] { read_stretch(stretches[w], level); });
      } catch (const std::system_error&) {
        // No thread to spare: the rest runs here.
      }
      read_stretch(stretches[0], level);
      for (size_t w = spawned + 1; w < workers; ++w) read_stretch(stretches[w], level);
      for (auto& t : pool) t.join();
    }
    if (nodes_.load(std::memory_order_relaxed) > most_nodes_) return false;
    for (Stretch& s : stretches) {
      const auto base = static_cast<uint32_t>(next.size());
      for (size_t r = s.first_run; r < s.end_run; ++r)
        for (size_t k = runs_[r].first; k < runs_[r].end; ++k) level[items_[k].node].first_child += base;
      next.insert(next.end(), s.children.begin(), s.children.end());
    }
    return true;
  }

 private:
  struct Item {
    uint64_t offset, len;
    uint32_t node;
  };
  struct Run {
    size_t first, end;  // in items_
  };
  struct Stretch {
    size_t first_run = 0, end_run = 0;
    std::vector<Node> children;
  };

  // Touches only the nodes of its own runs; shared state is the node count.
  void read_stretch(Stretch& s, std::vector<Node>& level) {
    std::vector<uint8_t> buffer(kVerifyReadRun);
    std::vector<uint64_t> starts;
    for (size_t r = s.first_run; r < s.end_run; ++r) {
      const size_t i = runs_[r].first, j = runs_[r].end;
      const uint64_t start = items_[i].offset;
      starts.clear();
      for (size_t k = i; k < j; ++k) starts.push_back(items_[k].offset);
      const uint64_t end = items_[j - 1].offset + items_[j - 1].len;
      MutBytes run(buffer.data(), end - start);
      if (!pm_.storage().read_ahead(start, run, starts)) continue;
      for (size_t k = i; k < j; ++k) {
        const Item& it = items_[k];
        // File order is not tree order: fetch a later node's line early.
        if (k + 8 < j) __builtin_prefetch(&level[items_[k + 8].node]);
        if (!check(level[it.node], Bytes(run).subspan(it.offset - start, it.len), s.children)) return;
      }
    }
  }

  bool check(Node& n, Bytes mem, std::vector<Node>& children) {
    if (!check_page(mem, types_, n.address) || xxh3_128(page_content(mem, types_)) != n.expected) {
      n.seen = Seen::Bad;
      return true;
    }
    n.seen = Seen::Good;
    if (mem[0] != kBranchPage) return true;
    BranchReader b(mem, types_.key_width);
    if (nodes_.fetch_add(b.count_children(), std::memory_order_relaxed) + b.count_children() > most_nodes_) return false;
    n.first_child = static_cast<uint32_t>(children.size());  // within the stretch until joined
    n.children = static_cast<uint32_t>(b.count_children());
    for (size_t i = 0; i < b.count_children(); ++i) children.push_back(Node{b.child_page(i), b.child_checksum(i)});
    return true;
  }

  const PageManager& pm_;
  const TreeTypes& types_;
  const uint64_t most_nodes_;
  const unsigned workers_;
  const size_t runs_per_worker_;
  std::atomic<uint64_t> nodes_ = 1;
  std::vector<Item> items_;
  std::vector<Run> runs_;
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

constexpr unsigned kVerifyMostWorkers = 4;
constexpr size_t kVerifyRunsPerWorker = 16;

unsigned verify_workers(const PageManager& pm, unsigned asked) {
  if (!pm.storage().reads_ahead_concurrently()) return 1;
  if (asked) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kVerifyMostWorkers);
}

}  // namespace

std::expected<bool, StorageError> verify_tree_in_file_order(const PageManager& pm, const std::optional<TreeRoot>& root,
                                                            const TreeTypes& types, ReachedTrees* reached,
                                                            unsigned workers) {
  if (!root) return true;
  TreePages* pages = reached ? &reached->start(root->root, types) : nullptr;
  std::vector<std::vector<Node>> levels;
  levels.push_back({Node{root->root, root->checksum}});
  // A thread is worth starting for a few MiB of pages, not for a small tree.
  LevelReader reader(pm, types, verify_workers(pm, workers), workers ? 1 : kVerifyRunsPerWorker);
  for (uint32_t depth = 0; depth < levels.size(); ++depth) {
    std::vector<Node> next;
    if (!reader.read(depth, levels[depth], next))
      return verify_subtree_checksums(pm, root->root, root->checksum, types, 0, pages);
    if (!next.empty()) levels.push_back(std::move(next));
  }
  return walk(pm, types, levels, 0, 0, pages);
}

}  // namespace vael::db
