#pragma once

// The asynchronous run time: one io_context run by a pool of worker threads.
// Tasks are C++20 coroutines (asio::awaitable<T>), each on a strand of its own.

#include "platform/base/error.hpp"
#include "platform/rt/join_handle.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vael::rt {

using Executor = asio::any_io_executor;

namespace detail {

template <class F>
using FnResult = typename std::invoke_result_t<F&>::value_type;

// Keeps the callable (a lambda and its captures) in the coroutine frame for
// as long as the coroutine it made runs.
template <class F>
asio::awaitable<FnResult<F>> call_owned(F f) {
  co_return co_await f();
}

}  // namespace detail

// A callable with no arguments returning asio::awaitable<T>.
template <class F>
concept TaskFn = requires(F& f) {
  { f() } -> std::same_as<asio::awaitable<detail::FnResult<F>>>;
};

class Runtime final : private detail::TaskRegistry {
 public:
  // Starts `threads` workers; 0 means one per hardware thread, at least 2.
  explicit Runtime(unsigned threads = 0);
  // Aborts every task still running, waits (up to 10 s) for them to unwind,
  // then stops the workers. Must not run on one of this run time's workers.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The pool's executor, for sockets and timers that other layers create.
  // Handlers posted straight to it may run on any worker, concurrently.
  Executor executor() { return io_->get_executor(); }
  asio::io_context& context() { return *io_; }
  unsigned thread_count() const { return static_cast<unsigned>(workers_.size()); }

  // Starts `body` as a task; the handle may be dropped to detach it. Once the
  // run time is shutting down, a new task starts aborted (join: cancelled).
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> body) {
    return detail::spawn_on<T>(io_, this, next_id_.fetch_add(1), std::move(body));
  }
  // The same for a coroutine lambda: the lambda object is moved into the task,
  // so its captures live as long as the task (spawn(body()) with a temporary
  // lambda would leave them dangling).
  template <TaskFn F>
  JoinHandle<detail::FnResult<F>> spawn(F fn) {
    return spawn(detail::call_owned(std::move(fn)));
  }

  // Runs `body` as a task and blocks the calling thread until it ends; for
  // threads outside the pool (the GTK main thread). Tasks that `body` spawns go
  // to the workers. Called on one of this run time's workers it is fatal.
  template <class T>
  [[nodiscard]] JoinResult<T> block_on(asio::awaitable<T> body) {
    if (on_worker_thread()) fatal_block_on_worker();
    return spawn(std::move(body)).wait_blocking();
  }
  template <TaskFn F>
  [[nodiscard]] JoinResult<detail::FnResult<F>> block_on(F fn) {
    return block_on(detail::call_owned(std::move(fn)));
  }

  // True on one of this run time's worker threads.
  bool on_worker_thread() const;

  // The run time whose worker runs the calling thread, or null elsewhere.
  static Runtime* current();

 private:
  bool add(std::uint64_t id, std::weak_ptr<detail::TaskBase> task) override;
  void remove(std::uint64_t id) override;
  [[noreturn]] static void fatal_block_on_worker();

  std::shared_ptr<detail::Pool> io_;  // shared with every task's strand
  asio::executor_work_guard<asio::io_context::executor_type> work_;  // keeps workers running
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex tasks_mutex_;                                            // guards the two below
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TaskBase>> tasks_;  // live tasks
  bool closing_ = false;                                              // shutdown has begun
  std::condition_variable tasks_done_;                                // tasks_ became empty
};

// Spawns on the run time of the calling worker thread; fatal elsewhere
// (spawning needs a run time to run on).
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) fatal("spawn called outside the asynchronous run time");
  return rt->spawn(std::move(body));
}
template <TaskFn F>
JoinHandle<detail::FnResult<F>> spawn(F fn) {
  return spawn(detail::call_owned(std::move(fn)));
}

}  // namespace vael::rt
