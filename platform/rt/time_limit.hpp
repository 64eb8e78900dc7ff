#pragma once

// sleep and timeout: waits on the monotonic clock.

#include "platform/rt/detail/boxed.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <string>
#include <system_error>

namespace vael::rt {

// A time limit ran out before the wait it bounded completed.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

// Waits `duration` on the monotonic clock (zero or less: yields once).
// Cancellable like any wait.
template <class Rep, class Period>
asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `wait` for at most `limit`. When the limit runs out first, `wait` is
// cancelled (it unwinds from its current wait; whatever it holds is released)
// and Elapsed is returned. When `wait` completed anyway (a value already handed
// over, or a zero limit around a wait that is ready at once), its value wins:
// a value is never dropped for the deadline's sake. An exception of `wait`
// passes through, and so does a cancellation of the caller itself.
template <class T, class Rep, class Period>
asio::awaitable<std::expected<T, Elapsed>> timeout(std::chrono::duration<Rep, Period> limit,
                                                   asio::awaitable<T> wait) {
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  auto [order, failure, value, timer_error] =
      co_await make_parallel_group(asio::co_spawn(ex, detail::boxed(std::move(wait)), deferred),
                                   timer.async_wait(deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!failure) {
    if constexpr (std::is_void_v<T>)
      co_return std::expected<T, Elapsed>{};
    else
      co_return std::expected<T, Elapsed>(std::move(*value));
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (!timer_error && state.cancelled() == asio::cancellation_type::none) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    co_return std::unexpected(Elapsed{});
  }
  std::rethrow_exception(failure);
}

}  // namespace vael::rt
