#pragma once

#include "platform/rt/detail/wait_list.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace vael::rt {

// A notification that wakes every current waiter at once and stores nothing.
// To not miss a notify_all() that lands between checking a flag and waiting,
// read epoch() first, check, then wait_since(that epoch):
//   auto e = sig.epoch(); if (stopping) co_return; co_await sig.wait_since(e);
// Thread-safe; waits must not be left pending past the end of the run time.
class Signal {
 public:
  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes all waiters parked now.
  void notify_all();
  // Number of notify_all() calls so far.
  std::uint64_t epoch() const;
  // Completes at the next notify_all().
  [[nodiscard]] asio::awaitable<void> wait();
  // Completes at once when notify_all() was called after `epoch` was read,
  // else at the next one.
  [[nodiscard]] asio::awaitable<void> wait_since(std::uint64_t epoch);

 private:
  struct State {
    std::mutex mutex;                 // guards the two below
    std::uint64_t epoch = 0;          // notify_all() count
    detail::WaitList<bool> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vael::rt
