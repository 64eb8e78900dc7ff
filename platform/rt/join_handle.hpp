#pragma once

// A spawned task and the handle that watches it.
//
// Every task runs on a strand of its own over the run time's pool: its body
// never runs on two threads at once, and aborting it is delivered there.
// Aborting emits a terminal cancellation into the wait the task is parked on
// (or the next one it starts); the wait ends with asio's operation_aborted,
// which unwinds the body. Bodies let that error pass; one that swallows it
// simply goes on and its result counts as its own. The run time's waits and
// asio's own (timers, sockets) honour cancellation; an operation of another
// layer must honour its cancellation slot too, or an aborted task, a time
// limit and first_of all wait for it to end by itself.

#include "platform/rt/detail/wait_list.hpp"
#include "platform/rt/task_failure.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

namespace vael::rt {

// What joining a task gives: the body's own value (for a body returning a
// Result, its success or its error), or a TaskFailure (cancelled, failed).
template <class T>
using JoinResult = std::expected<T, TaskFailure>;

namespace detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// The run time's io_context, with shutdown() callable: it destroys handlers
// left queued when the workers stop, so that nothing they own leaks.
class Pool : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

// What the run time keeps of every live task, so that shutting down can abort them.
class TaskBase {
 public:
  virtual ~TaskBase() = default;
  virtual void abort() = 0;
};

// The run time's table of live tasks (implemented by Runtime).
class TaskRegistry {
 public:
  virtual ~TaskRegistry() = default;
  // False once the run time is shutting down: the task then starts aborted.
  virtual bool add(std::uint64_t id, std::weak_ptr<TaskBase> task) = 0;
  virtual void remove(std::uint64_t id) = 0;
};

template <class T>
class TaskState final : public TaskBase, public std::enable_shared_from_this<TaskState<T>> {
 public:
  TaskState(std::shared_ptr<Pool> io, TaskRegistry* reg, std::uint64_t task_id)
      : pool(io), strand(asio::make_strand(*io)), registry(reg), id(task_id) {}

  void abort() override {
    abort_requested.store(true);
    if (finished.load()) return;
    // Weak: a handler left queued at shutdown must not keep the task alive.
    asio::post(strand, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  void finish(JoinResult<T> result) {
    std::vector<typename WaitList<bool>::Ptr> joiners_now;
    {
      std::lock_guard lock(mutex);
      outcome.emplace(std::move(result));
      finished.store(true);
      joiners_now = joiners.take_all();
    }
    done.notify_all();
    for (auto& j : joiners_now) j->complete({}, true);
    if (registry) registry->remove(id);
  }

  std::mutex mutex;                            // guards outcome, joiners
  std::optional<JoinResult<T>> outcome;        // set once at the end; emptied by a join
  WaitList<bool> joiners;                      // parked join() calls
  std::condition_variable done;                // for blocking waits outside the pool
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
  asio::cancellation_signal signal;            // emitted only on `strand`
  std::shared_ptr<Pool> pool;      // outlives `strand`, even past the Runtime
  Strand strand;
  TaskRegistry* registry;                      // null for tasks outside a registry
  std::uint64_t id;
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  std::optional<JoinResult<T>> out;
  if (st->abort_requested.load()) {
    st->finish(std::unexpected(TaskFailure::cancelled()));
    co_return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      out.emplace(co_await std::move(body));
    }
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted && st->abort_requested.load())
      out.emplace(std::unexpected(TaskFailure::cancelled()));
    else
      out.emplace(std::unexpected(TaskFailure::failed(e.what())));
  } catch (const std::exception& e) {
    out.emplace(std::unexpected(TaskFailure::failed(e.what())));
  } catch (...) {
    out.emplace(std::unexpected(TaskFailure::failed("unknown exception")));
  }
  st->finish(std::move(*out));
}

}  // namespace detail

// Owns the right to join a task and to abort it. Move-only. Dropping the
// handle detaches the task: it runs on to its end. A handle must not be used
// to join or abort after its Runtime has been destroyed (dropping it is fine).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;  // an empty handle: valid() is false
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return st_ != nullptr; }

  // True once the task has ended in any way. Requires valid().
  bool is_finished() const { return st_->finished.load(); }

  // Asks the task to stop at its current (or next) wait; returns at once.
  // No effect on a finished task. Thread-safe. Requires valid().
  void abort() const { st_->abort(); }

  // Waits for the end and takes the outcome. Cancelling the join (a time
  // limit, first_of) leaves the task running and the outcome in place.
  // A second join after a completed one gives failed("task result already
  // taken"). Requires valid(); the handle must outlive the wait.
  [[nodiscard]] asio::awaitable<JoinResult<T>> join() {
    auto st = st_;
    co_await ended();
    co_return take(*st);
  }

  // Waits for the end and leaves the outcome for a join; cancellable.
  // Requires valid(); the handle must outlive the wait.
  [[nodiscard]] asio::awaitable<void> ended() {
    auto st = st_;
    co_await detail::park<bool>(
        st, &detail::TaskState<T>::joiners,
        [](detail::TaskState<T>& s) -> std::optional<bool> {
          if (s.finished.load()) return true;
          return std::nullopt;
        },
        detail::NoUndo{}, asio::use_awaitable);
  }

  // Blocks the calling thread until the end. Never call it on a worker thread
  // of the task's run time (it could starve the pool); Runtime::block_on checks.
  [[nodiscard]] JoinResult<T> wait_blocking() {
    std::unique_lock lock(st_->mutex);
    st_->done.wait(lock, [&] { return st_->finished.load(); });
    lock.unlock();
    return take(*st_);
  }

 private:
  static JoinResult<T> take(detail::TaskState<T>& s) {
    std::lock_guard lock(s.mutex);
    if (!s.outcome) return std::unexpected(TaskFailure::failed("task result already taken"));
    JoinResult<T> r = std::move(*s.outcome);
    s.outcome.reset();
    return r;
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

namespace detail {

// Starts `body` on a fresh strand of `pool`.
template <class T>
JoinHandle<T> spawn_on(std::shared_ptr<Pool> pool, TaskRegistry* registry,
                       std::uint64_t id, asio::awaitable<T> body) {
  auto st = std::make_shared<TaskState<T>>(std::move(pool), registry, id);
  if (registry && !registry->add(id, st)) st->abort_requested.store(true);
  asio::co_spawn(st->strand, run_task<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  return JoinHandle<T>(st);
}

}  // namespace detail
}  // namespace vael::rt
