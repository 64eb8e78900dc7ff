// The branch memo of read-only tree handles: every page it took stays
// findable as its table grows, also while other threads fill and probe it.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/tree_store/btree.hpp"

namespace vael::db {
namespace {

PageAddress address(uint32_t i) { return PageAddress{i % 7, i, uint8_t(i % 3)}; }

std::vector<PageBufferPtr> pages(size_t n) {
  std::vector<PageBufferPtr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(make_page_buffer(512));
  return out;
}

// Counts past one table, and past the point where the table stops growing.
TEST(BranchMemo, EveryRememberedPageStaysFindableAsItGrows) {
  for (size_t n : {1, 200, 5000, 40000}) {
    SCOPED_TRACE(n);
    BranchMemo memo;
    auto held = pages(n);
    for (size_t i = 0; i < n; ++i) memo.remember(address(uint32_t(i)), held[i]);
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) {
      const PageBuffer* p = memo.find(address(uint32_t(i)));
      if (p != nullptr) {
        EXPECT_EQ(p, held[i].get()) << i;
        ++found;
      }
    }
    // The largest table is half full at 32,768 pages; the rest go uncached.
    EXPECT_EQ(found, std::min<size_t>(n, 32768));
    EXPECT_EQ(memo.find(address(uint32_t(n + 1))), nullptr);
    // Remembering again changes nothing.
    memo.remember(address(0), make_page_buffer(512));
    EXPECT_EQ(memo.find(address(0)), held[0].get());
  }
}

TEST(BranchMemo, ThreadsFillAndProbeTogether) {
  constexpr size_t kPerThread = 3000, kThreads = 4;
  BranchMemo memo;
  auto held = pages(kPerThread * kThreads);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      // Each thread takes its own pages and probes everyone's.
      for (size_t i = 0; i < kPerThread; ++i) {
        size_t mine = t * kPerThread + i;
        memo.remember(address(uint32_t(mine)), held[mine]);
        EXPECT_EQ(memo.find(address(uint32_t(mine))), held[mine].get());
        size_t other = (mine * 7919) % held.size();
        const PageBuffer* p = memo.find(address(uint32_t(other)));
        EXPECT_TRUE(p == nullptr || p == held[other].get());
      }
    });
  for (auto& th : pool) th.join();
  for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(memo.find(address(uint32_t(i))), held[i].get()) << i;
}

}  // namespace
}  // namespace vael::db
