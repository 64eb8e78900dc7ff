#pragma once

#include "platform/rt/async_mutex.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <optional>
#include <type_traits>

namespace vael::rt {

// A slot filled at most once by an asynchronous initialiser, and never emptied.
// Callers that arrive while an initialiser runs wait for it; when it fails the
// slot stays empty, that caller gets the error, and the next waiter (or the
// next call) runs its own initialiser afresh. A cancelled initialiser leaves
// the slot empty too. Fit for a process-wide static. T must be copyable:
// callers get copies (typically of a shared_ptr).
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while empty. The pointer stays valid for the cell's life.
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // `init` is a callable returning asio::awaitable<std::expected<T, E>>; it is
  // called only while the slot is empty, one caller at a time.
  template <class F>
  [[nodiscard]] auto get_or_try_init(F init)
      -> asio::awaitable<std::expected<T, typename std::invoke_result_t<F&>::value_type::error_type>> {
    using Out = std::expected<T, typename std::invoke_result_t<F&>::value_type::error_type>;
    if (const T* v = get()) co_return Out(*v);
    auto guard = co_await init_lock_.lock();
    if (const T* v = get()) co_return Out(*v);
    auto made = co_await init();
    if (!made) co_return Out(std::unexpect, std::move(made.error()));
    value_.emplace(std::move(*made));
    filled_.store(true, std::memory_order_release);
    co_return Out(*value_);
  }

 private:
  AsyncMutex init_lock_;          // serialises initialisers
  std::atomic<bool> filled_{false};
  std::optional<T> value_;        // written once, under init_lock_, before filled_
};

}  // namespace vael::rt
