#pragma once

// A bounded first-in first-out queue: many senders, one receiver, a fixed
// number of buffered values, and a send that never waits.

#include "platform/base/error.hpp"
#include "platform/rt/detail/queue_state.hpp"

#include <expected>
#include <string>
#include <utility>

namespace vael::rt {

// Why try_send refused a value; the value comes back with it.
template <class T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;  // the refused value, untouched

  bool is_full() const { return kind == Kind::full; }
  bool is_closed() const { return kind == Kind::closed; }
  std::string message() const { return kind == Kind::full ? "queue is full" : "queue is closed"; }
};

// Copyable; the queue stays open for receiving while any copy lives.
template <class T>
class BoundedSender : private detail::SenderCore<T> {
 public:
  using detail::SenderCore<T>::SenderCore;

  // Buffers `value` (or hands it to the waiting receiver) without waiting.
  // Fails with full when `capacity` values are buffered, with closed once the
  // receiver is gone. Thread-safe.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) {
    switch (this->state_->push(value)) {
      case detail::QueueState<T>::Push::sent: return {};
      case detail::QueueState<T>::Push::full:
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
      case detail::QueueState<T>::Push::closed: break;
    }
    return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
  }
  bool is_closed() const { return this->state_->closed_for_sending(); }
};

// Move-only; dropping it closes the queue for the senders and drops what is buffered.
template <class T>
class BoundedReceiver : public detail::ReceiverCore<T> {
 public:
  using detail::ReceiverCore<T>::ReceiverCore;
};

// A new queue holding at most `capacity` values; capacity 0 is fatal.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_queue(std::size_t capacity) {
  if (capacity == 0) fatal("bounded queue needs a capacity of at least 1");
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace vael::rt
