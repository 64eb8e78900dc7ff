#pragma once

// A time limit that counts only the time without progress: a long piece of
// work that keeps moving runs on, one that stalls ends `limit` after its last
// step. The worker calls Progress::mark() whenever it completes a step.

#include "platform/rt/clock.hpp"
#include "platform/rt/time_limit.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>

namespace vael::rt {

// When the watched work last moved. Shared between the worker (any thread)
// and the limits that watch it; several may watch one record at once (the
// sessions of one peer share theirs), each counting from its own start.
class Progress {
 public:
  Progress() : last_(Clock::now().time_since_epoch().count()), started_(last_.load()) {}
  // A step that itself took longer than the limit is a stall even though it
  // ended: it is not counted, so the watchdog ends the work at its next look
  // whichever of the two runs first.
  void mark() {
    const auto now = Clock::now().time_since_epoch().count();
    const auto limit = limit_.load(std::memory_order_relaxed);
    const auto since = std::max(last_.load(std::memory_order_relaxed), started_.load(std::memory_order_relaxed));
    if (limit > 0 && now - since > limit) return;
    last_.store(now, std::memory_order_relaxed);
  }
  // The last mark (or the record's making).
  Clock::time_point last() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }
  // A limit of `limit` (zero: none) starts watching now; marks count from
  // here. The deadlines of the others watching stay where they were, so a
  // new watcher never lengthens a stalled one's wait. Returns the start.
  Clock::time_point restart(Clock::duration limit) {
    const auto now = Clock::now().time_since_epoch().count();
    started_.store(now, std::memory_order_relaxed);
    limit_.store(limit.count(), std::memory_order_relaxed);
    return Clock::time_point(Clock::duration(now));
  }

 private:
  std::atomic<Clock::rep> last_;
  std::atomic<Clock::rep> started_;  // the latest watcher's start
  std::atomic<Clock::rep> limit_{0};
};

namespace detail {
// Ends once `limit` has passed since the last mark or `since`, whichever is
// later. It sleeps until the deadline the last mark gives, so marks cost no
// timer operation.
inline asio::awaitable<void> stall_watch(std::shared_ptr<const Progress> progress, Clock::duration limit,
                                         Clock::time_point since) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const auto deadline = std::max(progress->last(), since) + limit;
    if (Clock::now() >= deadline) co_return;
    Timer timer(ex, deadline);
    ParkedWait parked(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}
}  // namespace detail

// Runs `wait` until it completes, or until `limit` has passed without a mark
// of `progress` (the time before the first mark counts from the call). Like
// timeout(): on Elapsed, `wait` has been cancelled and has unwound.
template <class T, class Rep, class Period>
[[nodiscard]] asio::awaitable<std::expected<T, Elapsed>> timeout_without_progress(
    std::chrono::duration<Rep, Period> limit, std::shared_ptr<Progress> progress, asio::awaitable<T> wait) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  const auto since = progress->restart(detail::timer_duration(limit));
  auto [order, failure, value, watch_failure] =
      co_await make_parallel_group(
          asio::co_spawn(ex, detail::boxed(std::move(wait)), deferred),
          asio::co_spawn(ex, detail::stall_watch(progress, detail::timer_duration(limit), since), deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return detail::race_outcome<T>(order[0], bool(watch_failure),
                                    state.cancelled() != asio::cancellation_type::none, failure, value);
}

}  // namespace vael::rt
