/*
 * Implements a lock that passes straight from the releasing guard to a parked waiter, with
 * `locked` staying true throughout so try_lock() cannot slip in between.
 */
#include "platform/rt/async_mutex.hpp"

#include <asio/use_awaitable.hpp>

namespace vael::rt {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  // Emptying the guard first makes a second unlock(), or the destructor after it, a no-op.
  release(*std::exchange(state_, nullptr));
}

void AsyncMutex::release(State& s) {
  detail::WaitList<bool>::Ptr next;
  {
    std::lock_guard lock(s.mutex);
    next = s.waiters.pop();
    if (!next) s.locked = false;  // else the lock passes on, still held
  }
  // Completed outside the state's mutex.
  if (next) next->complete({}, true);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto s = state_;
  // The last callback releases a lock handed to a wait that was then cancelled; otherwise it would
  // stay locked.
  co_await detail::park<bool>(
      s, &State::waiters,
      [](State& st) -> std::optional<bool> {
        if (st.locked) return std::nullopt;
        st.locked = true;
        return true;
      },
      [](State& st, bool) { release(st); }, asio::use_awaitable);
  co_return Guard(s);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

}  // namespace vael::rt
