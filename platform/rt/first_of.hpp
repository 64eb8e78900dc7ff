#pragma once

// Waiting for the first of several waits.

#include "platform/rt/detail/boxed.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace vael::rt {

// Runs all `waits` at once and gives the result of the one that completed
// first, as the variant alternative of its position (a void wait gives
// monostate). The others are cancelled and waited for before returning. A
// loser parked in one of the run time's own waits gives back whatever was
// handed to it meanwhile (a queued value, a permit, the lock); a loser that
// had already run to its end is dropped with its value. When the first to
// complete threw (a cancellation of the caller included), the exception
// passes through. Call it inside a task (the waits run on its strand).
template <class... Ts>
[[nodiscard]] asio::awaitable<std::variant<detail::Unboxed<Ts>...>> first_of(asio::awaitable<Ts>... waits) {
  static_assert(sizeof...(Ts) >= 1);
  using namespace asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  auto all = co_await make_parallel_group(asio::co_spawn(ex, detail::boxed(std::move(waits)), deferred)...)
                 .async_wait(wait_for_one(), asio::use_awaitable);
  const std::size_t winner = std::get<0>(all)[0];
  std::exception_ptr failure;
  std::optional<std::variant<detail::Unboxed<Ts>...>> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((winner == I ? (failure = std::get<1 + 2 * I>(all), 0) : 0), ...);
    if (failure) return;
    ((winner == I ? (result.emplace(std::in_place_index<I>,
                                    detail::unbox<Ts>(std::move(std::get<2 + 2 * I>(all)))),
                     0)
                  : 0),
     ...);
  }(std::index_sequence_for<Ts...>{});
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace vael::rt
