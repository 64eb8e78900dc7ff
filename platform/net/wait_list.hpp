#pragma once

// A list of coroutines waiting for a change of shared state, usable from any
// executor. State and list sit behind one std::mutex; a waiter records the
// list's generation while it checks the state under the lock, and sleeps only
// if nothing changed since. Cancellation (a time limit) completes the wait at
// once with `false` and leaves the state as it was.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace vael::net::detail {

struct PendingWait {
  std::atomic<bool> done{false};
  std::function<void(bool)> complete;  // posts the waiter's resumption; true = woken
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() { notify_all(); }

  // Caller holds the lock guarding the state.
  std::uint64_t generation() const { return generation_; }
  void notify_all() {
    ++generation_;
    auto ops = std::move(ops_);
    ops_.clear();
    for (auto& op : ops)
      if (!op->done.exchange(true)) op->complete(true);
  }
  void add(std::shared_ptr<PendingWait> op) {
    std::erase_if(ops_, [](const auto& o) { return o->done.load(); });
    ops_.push_back(std::move(op));
  }

 private:
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<PendingWait>> ops_;
};

// Waits until `list` is notified after generation `seen`, or the wait is
// cancelled. `lock` must not be held by the caller. Returns true when woken.
inline asio::awaitable<bool> wait_for_change(std::mutex& lock, WaitList& list, std::uint64_t seen) {
  auto init = [&lock, &list, seen](auto handler) {
    using Handler = decltype(handler);
    auto base_ex = asio::get_associated_executor(handler);
    auto ex = asio::prefer(base_ex, asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    auto op = std::make_shared<PendingWait>();
    op->complete = [h, ex](bool woken) {
      asio::post(ex, [h, woken]() mutable {
        std::error_code ec;
        if (!woken) ec = std::make_error_code(std::errc::operation_canceled);
        (*h)(ec);
      });
    };
    if (slot.is_connected()) {
      std::weak_ptr<PendingWait> weak = op;
      slot.assign([weak](asio::cancellation_type) {
        if (auto o = weak.lock())
          if (!o->done.exchange(true)) o->complete(false);
      });
    }
    std::lock_guard guard(lock);
    if (list.generation() != seen) {
      if (!op->done.exchange(true)) op->complete(true);
      return;
    }
    list.add(op);
  };
  std::error_code ec;
  try {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(init, asio::use_awaitable);
  } catch (const std::system_error& e) {
    ec = e.code();
  }
  co_return !ec;
}

}  // namespace vael::net::detail
