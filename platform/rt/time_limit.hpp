#pragma once

// sleep and timeout: waits on the run time's clock (platform/rt/clock.hpp).

#include "platform/rt/clock.hpp"
#include "platform/rt/detail/boxed.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <string>

namespace vael::rt {

namespace detail {
// Far-off limits ("wait forever" as hours::max()) would overflow the clock
// arithmetic; a century is forever enough.
inline constexpr std::chrono::hours kLongestWait{24 * 365 * 100};

template <class Rep, class Period>
Clock::duration timer_duration(std::chrono::duration<Rep, Period> d) {
  if (d >= kLongestWait) return kLongestWait;
  if (d <= d.zero()) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(d);
}
}  // namespace detail

// A time limit ran out before the wait it bounded completed.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// Waits `duration` on the run time's clock (zero or less: yields once; more
// than a century counts as a century).
// Cancellable like any wait.
template <class Rep, class Period>
[[nodiscard]] asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> duration) {
  detail::Timer timer(co_await asio::this_coro::executor, detail::timer_duration(duration));
  detail::ParkedWait parked(timer.expiry());
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `wait` for at most `limit`. When `wait` completes first, its value
// (or its exception) is the result. When the limit runs out first, `wait` is
// cancelled -- it unwinds from its current wait, releasing what it holds; the
// run time's own waits give back anything handed to them meanwhile -- and
// Elapsed is returned, whatever `wait` ends with after being cancelled. A zero
// limit is a poll: a wait that is ready at once (a stored permit, a buffered
// value, a free lock) completes; otherwise Elapsed. A cancellation of the
// caller itself passes through as the caller's cancellation. Call it inside a
// task (the wait runs on the task's strand).
namespace detail {
// What a race of a wait against its limit gives: Elapsed when the limit came
// first, fired and the caller itself was not cancelled; else the wait's own
// outcome.
template <class T, class Value>
std::expected<T, Elapsed> race_outcome(std::size_t first, bool limit_failed, bool caller_cancelled,
                                       const std::exception_ptr& failure, Value& value) {
  if (first == 1 && !limit_failed && !caller_cancelled) return std::unexpected(Elapsed{});
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>)
    return std::expected<T, Elapsed>{};
  else
    return std::expected<T, Elapsed>(std::move(*value));
}
}  // namespace detail

template <class T, class Rep, class Period>
[[nodiscard]] asio::awaitable<std::expected<T, Elapsed>> timeout(std::chrono::duration<Rep, Period> limit,
                                                   asio::awaitable<T> wait) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  detail::Timer timer(ex, detail::timer_duration(limit));
  detail::ParkedWait parked(timer.expiry());
  auto [order, failure, value, timer_error] =
      co_await make_parallel_group(asio::co_spawn(ex, detail::boxed(std::move(wait)), deferred),
                                   timer.async_wait(deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return detail::race_outcome<T>(order[0], bool(timer_error),
                                    state.cancelled() != asio::cancellation_type::none, failure, value);
}

}  // namespace vael::rt
