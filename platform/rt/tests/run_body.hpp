#pragma once

// Runs a coroutine to its end on `rt` from the test thread; a failed task
// throws so that the test stops there with its message.

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/rt/runtime.hpp"

namespace vael::rt::testing {

template <class T>
T run(Runtime& rt, asio::awaitable<T> body) {
  auto r = rt.block_on(std::move(body));
  if (!r) throw std::runtime_error(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vael::rt::testing
