#pragma once

#include "platform/rt/detail/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace vael::rt {

// A mutual-exclusion lock for tasks, held across waits. Waiters are served in
// the order they arrived: unlocking hands the lock straight to the oldest
// waiter, so a later lock() or try_lock() cannot overtake it. A cancelled
// lock() leaves the queue without taking the lock. Not re-entrant.
// Waits must not be left pending past the end of the run time.
class AsyncMutex {
  struct State {
    std::mutex mutex;                 // guards the two below
    bool locked = false;              // held by a Guard (or being handed to a waiter)
    detail::WaitList<bool> waiters;   // oldest first
  };

 public:
  // Holds the lock; unlocks when destroyed. Move-only; may outlive the mutex object.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Releases early; the guard is empty afterwards.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;  // null once released
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits; nothing otherwise.
  std::optional<Guard> try_lock();

 private:
  // Hands the lock to the oldest waiter, or frees it.
  static void release(State& s);
  std::shared_ptr<State> state_;
};

}  // namespace vael::rt
