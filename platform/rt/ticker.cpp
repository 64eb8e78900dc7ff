/*
 * Waits for one due time after another: the constructor sets the first to the moment of creation,
 * and tick() sleeps until it and then moves it on for the next call.
 */
#include "platform/rt/ticker.hpp"

#include "platform/base/error.hpp"
#include "platform/rt/time_limit.hpp"

#include <asio/use_awaitable.hpp>

namespace vael::rt {

Ticker::Ticker(asio::any_io_executor ex, Clock::duration period)
    : timer_(std::move(ex)),
      period_(detail::timer_duration(period)),
      next_(Clock::now()) {
  if (period <= Clock::duration::zero()) fatal("ticker period must be positive");
}

asio::awaitable<void> Ticker::tick() {
  timer_.expires_at(next_);
  detail::ParkedWait parked(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  const auto now = Clock::now();
  next_ += period_;
  // With a period of 10 ms, a tick due at 0 that wakes at 35 finds 10 already past, so the next is
  // due at 45.
  if (next_ <= now) next_ = now + period_;
}

}  // namespace vael::rt
