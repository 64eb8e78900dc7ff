#pragma once

// Parallel groups need default-constructible results: a wait's value travels
// boxed (void as monostate, T as optional<T>) and is unboxed afterwards.

#include <asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <variant>

namespace vael::rt::detail {

template <class T>
using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>;

// What a wait of T gives to a caller that needs an object: T, or monostate for void.
template <class T>
using Unboxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
[[nodiscard]] asio::awaitable<Boxed<T>> boxed(asio::awaitable<T> wait) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(wait);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(wait));
  }
}

template <class T>
Unboxed<T> unbox(Boxed<T>&& b) {
  if constexpr (std::is_void_v<T>) {
    return std::monostate{};
  } else {
    return std::move(*b);
  }
}

}  // namespace vael::rt::detail
