#pragma once

// A value computed on first use and kept: filled at most once, safe to share
// between threads. Callers that arrive while another one fills the cell wait
// for it and get its value. A failed fill leaves the cell empty, that caller
// gets the error and the next caller (a waiter or a later call) tries anew.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vael::crdt {

template <class T>
class LazyCell {
 public:
  LazyCell() = default;
  // For building the object that holds the cell. REQUIRES: no other thread
  // uses `other`; a fill of `other` in progress is a broken invariant.
  LazyCell(LazyCell&& other) noexcept : value_(std::move(other.value_)) {
    filled_.store(other.filled_.load(std::memory_order_acquire), std::memory_order_relaxed);
  }
  LazyCell(const LazyCell&) = delete;
  LazyCell& operator=(const LazyCell&) = delete;
  LazyCell& operator=(LazyCell&&) = delete;

  // The value, or null while empty. The pointer stays valid for the cell's life.
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // The value, filling the cell with `init()` (returning std::expected<T, E>)
  // when empty. `init` runs in one caller at a time and never after a fill
  // succeeded; it must not use this cell.
  template <class F>
  auto get_or_try_init(F&& init) const
      -> std::expected<const T*, typename std::invoke_result_t<F&>::error_type> {
    using Out = std::expected<const T*, typename std::invoke_result_t<F&>::error_type>;
    if (const T* v = get()) return v;
    std::unique_lock lock(mutex_);
    filling_done_.wait(lock, [&] { return !filling_; });
    if (const T* v = get()) return v;
    filling_ = true;
    lock.unlock();
    // Whatever way init() ends, the next waiter must be let in.
    struct Release {
      const LazyCell* cell;
      ~Release() {
        {
          std::lock_guard g(cell->mutex_);
          cell->filling_ = false;
        }
        cell->filling_done_.notify_all();
      }
    };
    auto made = [&] {
      Release release{this};
      auto r = init();
      if (r) {
        std::lock_guard g(mutex_);
        value_.emplace(std::move(*r));
        filled_.store(true, std::memory_order_release);
      }
      return r;
    }();
    if (!made) return Out(std::unexpect, std::move(made.error()));
    return &*value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable filling_done_;
  mutable bool filling_ = false;              // an init() is running; under mutex_
  mutable std::atomic<bool> filled_{false};   // value_ is set and never changes again
  mutable std::optional<T> value_;            // written once, under mutex_, before filled_
};

}  // namespace vael::crdt
