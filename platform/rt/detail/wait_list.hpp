#pragma once

// The parking machinery every waiting primitive of the run time shares.
//
// A primitive keeps its state behind one std::mutex and a FIFO `WaitList` of
// parked operations. Whoever unlinks a parked operation from the list (a
// notifier handing over, or the waiter's own cancellation) owns the right to
// complete it; so a wake-up and a cancellation never both complete one wait,
// and nothing handed over is lost to a cancellation that came too late.
//
// Completions are posted to the waiter's own executor (for a task: its
// strand), never run inline, and never while the primitive's lock is held;
// only a wake-up held by a WakesContinueHere scope is dispatched, once the
// notifier's handler has let go of its locks.
// A wait cancelled after something was handed to it gives that back (undo),
// so cancelling a wait (a time limit, first_of, abort) never consumes a
// value, a permit or the lock.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace vael::rt::detail {

// One parked operation, completed at most once with (error, value).
template <class V>
class Parked {
 public:
  virtual ~Parked() = default;
  // Posts the completion to the waiter's executor. Call without the lock.
  virtual void complete(std::error_code ec, V value) = 0;

  bool linked = false;                                          // in a WaitList
  typename std::list<std::shared_ptr<Parked>>::iterator where;  // valid while linked
};

// FIFO of parked operations; guarded by the owning primitive's mutex.
template <class V>
class WaitList {
 public:
  using Ptr = std::shared_ptr<Parked<V>>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  void push(Ptr p) {
    p->where = list_.insert(list_.end(), p);
    p->linked = true;
  }
  // The oldest waiter, unlinked; null when none waits.
  Ptr pop() {
    if (list_.empty()) return nullptr;
    Ptr p = std::move(list_.front());
    list_.pop_front();
    p->linked = false;
    return p;
  }
  // Every waiter, oldest first, unlinked.
  std::vector<Ptr> take_all() {
    std::vector<Ptr> all;
    while (Ptr p = pop()) all.push_back(std::move(p));
    return all;
  }
  // Unlinks `p` if it is still waiting here; false when someone else took it.
  bool unlink(Parked<V>& p) {
    if (!p.linked) return false;
    list_.erase(p.where);
    p.linked = false;
    return true;
  }

 private:
  std::list<Ptr> list_;
};

// Open on a thread while it runs a short handler after which the waiters it
// wakes should run right there, on the same thread (the transport's receive
// handler): see ParkedHandler's `as_continuation`. Such wake-ups are held
// until `run_woken`, which the handler calls once it holds no lock a waiter
// might take; each waiter then runs at once unless its executor is busy
// elsewhere, and no other thread is woken for it. Scopes nest: a wake-up
// joins the innermost one.
class WakesContinueHere {
 public:
  WakesContinueHere() : outer_(current_) { current_ = this; }
  // Wake-ups still held (the handler left early) are posted.
  ~WakesContinueHere() {
    close();
    for (auto& w : held_) w(false);
  }
  WakesContinueHere(const WakesContinueHere&) = delete;
  WakesContinueHere& operator=(const WakesContinueHere&) = delete;

  // Ends the scope and runs the wake-ups it held, oldest first. Wake-ups
  // made while they run are not held here any more.
  void run_woken() {
    close();
    auto held = std::move(held_);
    held_.clear();
    for (auto& w : held) w(true);
  }

  // The scope open on this thread, or null.
  static WakesContinueHere* current() { return current_; }
  // `wake(true)` runs the completion where it may, `wake(false)` posts it.
  void hold(std::move_only_function<void(bool)> wake) { held_.push_back(std::move(wake)); }

 private:
  void close() {
    if (current_ == this) current_ = outer_;
  }
  static inline thread_local WakesContinueHere* current_ = nullptr;
  WakesContinueHere* outer_;
  std::vector<std::move_only_function<void(bool)>> held_;
};

template <class V, class Handler, class State, class Undo>
class ParkedHandler final : public Parked<V>,
                            public std::enable_shared_from_this<ParkedHandler<V, Handler, State, Undo>> {
 public:
  // With `as_continuation`, a completion given inside a WakesContinueHere
  // scope is held by it and dispatched when the scope runs its wake-ups.
  // Elsewhere it is posted, so that a notifier that goes on to block its
  // thread holds up no waiter.
  ParkedHandler(Handler h, std::shared_ptr<State> st, Undo undo, bool as_continuation = false)
      : handler_(std::move(h)), state_(std::move(st)), undo_(std::move(undo)), as_continuation_(as_continuation) {}

  void complete(std::error_code ec, V value) override {
    auto ex = asio::get_associated_executor(handler_);
    auto run = [self = this->shared_from_this(), ec, v = std::move(value)]() mutable {
      // On the waiter's executor, where its cancellation is emitted too.
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      if (!ec && self->cancel_seen.load()) {
        // Cancelled after the hand-off but before it resumed: give back what
        // was handed over, so a cancelled wait never consumes anything.
        self->undo_(*self->state_, std::move(v));
        ec = asio::error::operation_aborted;
        v = V{};
      }
      auto h = std::move(self->handler_);
      std::move(h)(ec, std::move(v));
    };
    auto* scope = as_continuation_ ? WakesContinueHere::current() : nullptr;
    if (scope == nullptr) {
      asio::post(ex, std::move(run));
      return;
    }
    scope->hold([ex, run = std::move(run)](bool here) mutable {
      if (here)
        asio::dispatch(ex, std::move(run));
      else
        asio::post(ex, std::move(run));
    });
  }

  std::atomic<bool> cancel_seen{false};  // cancellation came after the hand-off

 private:
  Handler handler_;
  std::shared_ptr<State> state_;
  Undo undo_;
  bool as_continuation_;
};

// Undo for waits that hand nothing over (or whose hand-over is harmless to drop).
struct NoUndo {
  template <class State, class V>
  void operator()(State&, V&&) const {}
};

// Starts a wait on `state` (which has a member `std::mutex mutex`). Under the
// lock `attempt(state)` either gives the result at once (a value) or nullopt,
// and then the operation parks on `state.*list` until someone unlinks and
// completes it. A cancellation (any type) of a still-parked operation completes
// it with operation_aborted and a default V. A cancellation that comes after a
// hand-off but before the waiter resumed calls `undo(state, value)` (without
// the lock held) and completes with operation_aborted too. Completion
// signature void(std::error_code, V). V must be default-constructible.
template <class V, class State, class Attempt, class Undo, class Token>
auto park(std::shared_ptr<State> state, WaitList<V> State::*list, Attempt attempt, Undo undo,
          Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, V)>(
      [](auto handler, std::shared_ptr<State> st, WaitList<V> State::*lst, Attempt att, Undo und) {
        using H = std::decay_t<decltype(handler)>;
        using P = ParkedHandler<V, H, State, Undo>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(st->mutex);
        if (std::optional<V> now = att(*st)) {
          lock.unlock();
          std::make_shared<P>(std::move(handler), st, std::move(und))->complete({}, std::move(*now));
          return;
        }
        auto parked = std::make_shared<P>(std::move(handler), st, std::move(und));
        if (slot.is_connected()) {
          std::weak_ptr<P> weak = parked;
          slot.assign([st, lst, weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto p = weak.lock();
            if (!p) return;
            std::unique_lock l(st->mutex);
            if (!((*st).*lst).unlink(*p)) {
              p->cancel_seen.store(true);
              return;
            }
            l.unlock();
            p->complete(asio::error::operation_aborted, V{});
          });
        }
        ((*st).*lst).push(std::move(parked));
      },
      token, std::move(state), list, std::move(attempt), std::move(undo));
}

}  // namespace vael::rt::detail
