#pragma once

#include "platform/rt/detail/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace vael::rt {

// A wake-up with one stored permit. notify_one() wakes the oldest waiter, or,
// when none waits, leaves one permit that the next notified() takes at once;
// several notifications without a waiter still leave one permit. A cancelled
// wait takes no permit. Thread-safe; share it by reference or shared_ptr.
// Waits must not be left pending past the end of the run time.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Completes once a permit is there (taking it) or a notify_one() hands over.
  [[nodiscard]] asio::awaitable<void> notified();
  // Takes the stored permit without waiting; true when there was one.
  bool try_take();

 private:
  struct State {
    std::mutex mutex;                  // guards the two below
    bool permit = false;               // a stored wake-up
    detail::WaitList<bool> waiters;    // oldest first
  };
  // Wakes the oldest waiter or stores the permit.
  static void hand_on(State& s);
  std::shared_ptr<State> state_;
};

}  // namespace vael::rt
