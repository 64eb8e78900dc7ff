#pragma once

// The shared state behind the bounded and the unbounded queue: many senders
// (counted), one receiver. A value sent while the receiver waits is handed to
// it directly; otherwise it is buffered. The queue closes for sending when the
// receiver goes, and for receiving (once drained) when the last sender goes.

#include "platform/rt/detail/wait_list.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vael::rt::detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;                       // guards everything below
  std::deque<T> items;                    // buffered, oldest first
  const std::size_t capacity;             // 0: unbounded
  std::size_t senders = 1;                // live sender objects
  bool receiver_alive = true;
  WaitList<std::optional<T>> receivers;   // a parked recv(); nullopt delivered at close

  enum class Push { sent, full, closed };

  // On failure `value` is left untouched, for the caller to give back.
  Push push(T& value) {
    typename WaitList<std::optional<T>>::Ptr rx;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return Push::closed;
      rx = receivers.pop();
      if (!rx) {
        if (capacity != 0 && items.size() >= capacity) return Push::full;
        items.push_back(std::move(value));
        return Push::sent;
      }
    }
    rx->complete({}, std::optional<T>(std::move(value)));
    return Push::sent;
  }

  // Gives back a value a cancelled recv() had been handed: first in line again.
  void give_back(std::optional<T>&& value) {
    if (!value) return;
    typename WaitList<std::optional<T>>::Ptr rx;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return;
      rx = receivers.pop();
      if (!rx) {
        items.push_front(std::move(*value));
        return;
      }
    }
    rx->complete({}, std::move(value));
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    std::vector<typename WaitList<std::optional<T>>::Ptr> woken;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) woken = receivers.take_all();
    }
    for (auto& w : woken) w->complete({}, std::nullopt);
  }

  void drop_receiver() {
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex);
    receiver_alive = false;
    dropped.swap(items);
  }

  bool closed_for_sending() {
    std::lock_guard lock(mutex);
    return !receiver_alive;
  }
};

template <class T>
class SenderCore {
 public:
  explicit SenderCore(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
  SenderCore(const SenderCore& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  SenderCore(SenderCore&& o) noexcept = default;
  SenderCore& operator=(const SenderCore& o) {
    if (this != &o) *this = SenderCore(o);
    return *this;
  }
  SenderCore& operator=(SenderCore&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~SenderCore() { release(); }

 protected:
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }
  std::shared_ptr<QueueState<T>> state_;  // null once moved from
};

template <class T>
class ReceiverCore {
 public:
  explicit ReceiverCore(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
  ReceiverCore(ReceiverCore&&) noexcept = default;
  ReceiverCore& operator=(ReceiverCore&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ReceiverCore(const ReceiverCore&) = delete;
  ReceiverCore& operator=(const ReceiverCore&) = delete;
  ~ReceiverCore() { release(); }

  // The oldest value; waits while the queue is empty and a sender is left;
  // nullopt once it is empty and every sender is gone. Only one recv() may be
  // pending at a time. A cancelled recv() takes nothing from the queue.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    co_return co_await park<std::optional<T>>(
        s, &QueueState<T>::receivers,
        [](QueueState<T>& st) -> std::optional<std::optional<T>> {
          if (!st.items.empty()) {
            std::optional<T> v(std::move(st.items.front()));
            st.items.pop_front();
            return v;
          }
          if (st.senders == 0) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
          return std::nullopt;
        },
        [](QueueState<T>& st, std::optional<T>&& v) { st.give_back(std::move(v)); },
        asio::use_awaitable);
  }

  // Takes the oldest value without waiting; nullopt when empty.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }

 private:
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }
  std::shared_ptr<QueueState<T>> state_;
};

}  // namespace vael::rt::detail
