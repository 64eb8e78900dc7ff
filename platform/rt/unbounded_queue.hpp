#pragma once

// An unbounded first-in first-out queue: many senders, one receiver.

#include "platform/rt/detail/queue_state.hpp"

#include <expected>
#include <string>
#include <utility>

namespace vael::rt {

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
  std::string message() const { return "queue is closed"; }
};

// Copyable; the queue stays open for receiving while any copy lives.
template <class T>
class UnboundedSender : private detail::SenderCore<T> {
 public:
  using detail::SenderCore<T>::SenderCore;

  // Never waits; fails only once the receiver is gone. Values from one sender
  // arrive in the order sent. Thread-safe.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) {
    if (this->state_->push(value) == detail::QueueState<T>::Push::sent) return {};
    return std::unexpected(SendError<T>{std::move(value)});
  }
  bool is_closed() const { return this->state_->closed_for_sending(); }
};

// Move-only; dropping it closes the queue for the senders and drops what is buffered.
template <class T>
class UnboundedReceiver : public detail::ReceiverCore<T> {
 public:
  using detail::ReceiverCore<T>::ReceiverCore;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_queue() {
  auto state = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace vael::rt
