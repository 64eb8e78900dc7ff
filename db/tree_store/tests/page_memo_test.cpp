// The page memo of read-only tree handles: every page it took stays
// findable as its table grows, also while other threads fill and probe it;
// it stops at its byte budget; values read through it outlive the handle.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/tests/db_test_support.hpp"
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
TEST(PageMemo, EveryRememberedPageStaysFindableAsItGrows) {
  for (size_t n : {1, 200, 5000, 40000}) {
    SCOPED_TRACE(n);
    PageMemo memo;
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

TEST(PageMemo, ThreadsFillAndProbeTogether) {
  constexpr size_t kPerThread = 3000, kThreads = 4;
  PageMemo memo;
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

TEST(PageMemo, StopsAtItsByteBudget) {
  constexpr size_t kLen = 4096, kFit = 5;
  PageMemo memo(kFit * kLen + kLen / 2);
  std::vector<PageBufferPtr> held;
  for (size_t i = 0; i <= kFit; ++i) {
    EXPECT_FALSE(memo.full()) << i;
    held.push_back(make_page_buffer(kLen));
    memo.remember(address(uint32_t(i)), held.back());
  }
  EXPECT_TRUE(memo.full());
  for (size_t i = 0; i < kFit; ++i) EXPECT_EQ(memo.find(address(uint32_t(i))), held[i].get()) << i;
  EXPECT_EQ(memo.find(address(uint32_t(kFit))), nullptr);
  // Full stays full, also for a page that would fit.
  auto small = make_page_buffer(512);
  memo.remember(address(uint32_t(kFit + 1)), small);
  EXPECT_EQ(memo.find(address(uint32_t(kFit + 1))), nullptr);
}

// Values kept after their transaction ended hold their page's bytes while
// later commits free those pages and write new ones in their place.
TEST(PageMemo, KeptValuesSurviveTheRewriteOfTheirPages) {
  using testing::B;
  using testing::S;
  testing::TempDir dir;
  auto db = Database::create(dir.file("memo.nesk"));
  ASSERT_TRUE(db) << db.error().message();
  auto content = [](char salt) {
    testing::Content c;
    for (int i = 0; i < 400; ++i) c[fmt::format("key{:04}", i)] = std::string(200, char(salt + i % 20));
    return c;
  };
  const testing::Content first = content('a');
  ASSERT_TRUE(testing::apply(**db, first));
  std::vector<std::pair<std::string, ValueGuard>> kept;
  {
    auto r = (*db)->begin_read();
    ASSERT_TRUE(r);
    auto t = r->open_table(testing::kNotes);
    ASSERT_TRUE(t);
    // Twice each: the second read comes through the handle's memo.
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < 400; i += 9) {
        std::string k = fmt::format("key{:04}", i);
        auto v = t->get(B(k));
        ASSERT_TRUE(v && *v);
        kept.emplace_back(k, std::move(**v));
      }
  }
  for (char salt : {'A', 'K', 'a', 'k'}) ASSERT_TRUE(testing::apply(**db, content(salt)));
  EXPECT_EQ(testing::read_all(**db), content('k'));
  for (auto& [k, v] : kept) EXPECT_EQ(S(v.value()), first.at(k)) << k;
}

}  // namespace
}  // namespace vael::db
