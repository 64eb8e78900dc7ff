#pragma once

// Waiting for a change of state that a caller-owned mutex guards (for
// instance a connection's state under its endpoint's lock), on the same
// parking machinery as the run time's own primitives.
//
// The waiter notes the list's generation while it checks the state under the
// lock, and parks only if nothing changed since; `notify_all` bumps the
// generation and wakes every parked waiter. Nothing is handed over, so a
// cancelled wait (a time limit) simply completes with `false`.

#include <asio/experimental/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/rt/detail/wait_list.hpp"

namespace vael::rt::detail {

class ChangeList {
 public:
  ChangeList() = default;
  ChangeList(const ChangeList&) = delete;
  ChangeList& operator=(const ChangeList&) = delete;
  // Waiters left parked wake and find the state gone.
  ~ChangeList() { notify_all(); }

  // Both with the guarding lock held. Completions are posted to each
  // waiter's executor, or held by a WakesContinueHere scope that runs them
  // once the lock is let go: notifying under the lock cannot re-enter it.
  std::uint64_t generation() const { return generation_; }
  bool has_waiters() const { return !waiters_.empty(); }
  void notify_all() {
    ++generation_;
    for (auto& p : waiters_.take_all()) p->complete({}, true);
  }

 private:
  friend asio::awaitable<bool> wait_for_change(std::mutex& lock, ChangeList& list, std::uint64_t seen);
  std::uint64_t generation_ = 0;
  WaitList<bool> waiters_;  // guarded by the caller's lock
};

// Waits until `list` is notified after generation `seen`, or the wait is
// cancelled. The caller must not hold `lock`, and `lock` and `list` must
// outlive the wait. Returns true when woken, false when cancelled.
inline asio::awaitable<bool> wait_for_change(std::mutex& lock, ChangeList& list, std::uint64_t seen) {
  struct NoState {};
  static const auto no_state = std::make_shared<NoState>();
  auto init = [&lock, &list, seen](auto handler) {
    using P = ParkedHandler<bool, decltype(handler), NoState, NoUndo>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Woken as a continuation where the notifier allows it (the transport's
    // receive handler): the waiter running next on the same thread lets its
    // answer leave with the acknowledgement of what woke it.
    auto parked = std::make_shared<P>(std::move(handler), no_state, NoUndo{}, true);
    std::unique_lock guard(lock);
    if (list.generation_ != seen) {
      guard.unlock();
      parked->complete({}, true);
      return;
    }
    if (slot.is_connected()) {
      std::weak_ptr<P> weak = parked;
      slot.assign([&lock, &list, weak](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto p = weak.lock();
        if (!p) return;
        std::unique_lock l(lock);
        // Unlinked: woken already (the list may be gone); its posted
        // completion turns into the cancellation.
        if (!p->linked) {
          p->cancel_seen.store(true);
          return;
        }
        list.waiters_.unlink(*p);
        l.unlock();
        p->complete(asio::error::operation_aborted, false);
      });
    }
    list.waiters_.push(std::move(parked));
  };
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec, woken] = co_await asio::async_initiate<decltype(token), void(std::error_code, bool)>(init, token);
  co_return !ec && woken;
}

}  // namespace vael::rt::detail
