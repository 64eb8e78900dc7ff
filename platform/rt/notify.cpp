/*
 * Gives each wake-up to the oldest parked waiter or, when none is parked, stores it as the permit;
 * both happen under one mutex, so no permit is stored while a waiter is parked.
 */
#include "platform/rt/notify.hpp"

#include <asio/use_awaitable.hpp>

namespace vael::rt {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::hand_on(State& s) {
  detail::WaitList<bool>::Ptr waiter;
  {
    std::lock_guard lock(s.mutex);
    waiter = s.waiters.pop();
    if (!waiter) s.permit = true;
  }
  if (waiter) waiter->complete({}, true);
}

void Notify::notify_one() { hand_on(*state_); }

bool Notify::try_take() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

asio::awaitable<void> Notify::notified() {
  // A wake-up handed to a wait that was then cancelled goes through hand_on again.
  co_await detail::park<bool>(
      state_, &State::waiters,
      [](State& s) -> std::optional<bool> {
        if (std::exchange(s.permit, false)) return true;
        return std::nullopt;
      },
      [](State& s, bool) { hand_on(s); }, asio::use_awaitable);
}

}  // namespace vael::rt
