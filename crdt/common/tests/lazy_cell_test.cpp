/*
 * Tests a cell that is filled at most once by whichever caller's initialiser succeeds first.
 * Callers get a pointer to the stored value or the error of their own initialiser, and a failure
 * leaves the cell empty for the next one. Latches set up the overlaps between threads.
 */
#include "crdt/common/lazy_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vael::crdt {
namespace {

using Result = std::expected<std::string, int>;

TEST(LazyCell, RacingFillsRunOneInitialiser) {
  for (int round = 0; round < 20; ++round) {
    LazyCell<std::string> cell;
    std::atomic<int> inits{0};
    constexpr int kThreads = 8;
    std::latch go(kThreads);
    std::vector<const std::string*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Holds all eight threads until the last has arrived, so that their calls overlap.
        go.arrive_and_wait();
        auto v = cell.get_or_try_init([&]() -> Result {
          inits.fetch_add(1);
          // Gives the other threads a chance to reach the cell while it is still being filled.
          std::this_thread::yield();
          return "filled by " + std::to_string(t);
        });
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        seen[t] = v.value();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(inits.load(), 1);
    for (const auto* p : seen) EXPECT_EQ(p, cell.get());
  }
}

TEST(LazyCell, FailedFillLeavesItEmptyForTheNextCaller) {
  LazyCell<std::string> cell;
  auto failed = cell.get_or_try_init([]() -> Result { return std::unexpected(7); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), 7);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(*cell.get_or_try_init([]() -> Result { return "second"; }).value(), "second");
  // Filled for good: later initialisers never run.
  EXPECT_EQ(*cell.get_or_try_init([]() -> Result { return std::unexpected(1); }).value(), "second");
}

TEST(LazyCell, CallerBehindAFailingFillRunsItsOwn) {
  LazyCell<std::string> cell;
  std::latch started(1), release(1);
  Result first_result;
  std::thread first([&] {
    auto r = cell.get_or_try_init([&]() -> Result {
      started.count_down();
      release.wait();
      return std::unexpected(3);
    });
    first_result = r ? Result(**r) : Result(std::unexpected(r.error()));
  });
  // The first initialiser is now running and stays parked on the other latch, so the second thread
  // cannot get in before it.
  started.wait();
  std::atomic<int> second_inits{0};
  std::thread second([&] {
    // Waits for the first fill (or comes after it) and then fills the cell.
    auto r = cell.get_or_try_init([&]() -> Result {
      second_inits.fetch_add(1);
      return "second";
    });
    EXPECT_EQ(*r.value(), "second");
  });
  // Must come before the joins, as the first thread cannot finish until it is released.
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(first_result, Result(std::unexpected(3)));
  EXPECT_EQ(second_inits.load(), 1);
  EXPECT_EQ(*cell.get(), "second");
}

}  // namespace
}  // namespace vael::crdt
