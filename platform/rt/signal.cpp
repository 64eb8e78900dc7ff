/*
 * Implements a broadcast wake-up on a counter: notify_all() raises the epoch and completes the
 * parked waiters, and a wait ends once the epoch differs from the one it was given.
 */
#include "platform/rt/signal.hpp"

#include <asio/use_awaitable.hpp>

namespace vael::rt {

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::notify_all() {
  std::vector<detail::WaitList<bool>::Ptr> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    woken = state_->waiters.take_all();
  }
  // Completed after the mutex is let go, so nothing they start runs under it.
  for (auto& w : woken) w->complete({}, true);
}

std::uint64_t Signal::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

asio::awaitable<void> Signal::wait() { co_await wait_since(epoch()); }

asio::awaitable<void> Signal::wait_since(std::uint64_t epoch) {
  co_await detail::park<bool>(
      state_, &State::waiters,
      [epoch](State& s) -> std::optional<bool> {
        if (s.epoch != epoch) return true;
        return std::nullopt;
      },
      detail::NoUndo{}, asio::use_awaitable);
}

}  // namespace vael::rt
