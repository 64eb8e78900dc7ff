/*
 * Runs one io_context on a fixed set of worker threads and keeps a table of live tasks, which they
 * enter through add and leave through remove. Destruction closes that table, aborts the tasks in
 * it, gives them a bounded time to leave, then stops and joins the workers.
 */
#include "platform/rt/runtime.hpp"
#include "platform/rt/memory.hpp"

#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

#include <chrono>

namespace vael::rt {

namespace {
thread_local Runtime* current_runtime = nullptr;
constexpr auto kShutdownGrace = std::chrono::seconds(10);
}  // namespace

Runtime::Runtime(unsigned threads)
    : io_(std::make_shared<detail::Pool>()), work_(asio::make_work_guard(*io_)) {
  // hardware_concurrency may give 0 when the count is unknown; the floor still makes two workers.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  bound_allocator_arenas();  // before the workers first allocate
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      // An exception from a handler leaves run() but not the context stopped, so the loop enters
      // it again and the worker lives on.
      for (;;) {
        try {
          io_->run();
          return;
        } catch (const std::exception& e) {
          // A handler outside any task threw; tasks catch their own.
          VAEL_ERROR("vael_rt", "handler threw on a worker", {"error", e.what()});
        }
      }
    });
  }
}

Runtime::~Runtime() {
  // A worker would have to join itself below.
  if (on_worker_thread()) fatal("run time destroyed on one of its own workers");
  std::vector<std::shared_ptr<detail::TaskBase>> live;
  {
    std::lock_guard lock(tasks_mutex_);
    // Set under the same lock as the snapshot: a task is either in it and gets aborted, or is
    // refused by add and starts aborted.
    closing_ = true;
    for (auto& [id, weak] : tasks_)
      if (auto t = weak.lock()) live.push_back(std::move(t));
  }
  for (auto& t : live) t->abort();
  live.clear();
  {
    std::unique_lock lock(tasks_mutex_);
    if (!tasks_done_.wait_for(lock, kShutdownGrace, [&] { return tasks_.empty(); }))
      VAEL_WARN("vael_rt", "tasks still running at shutdown", {"count", tasks_.size()});
  }
  work_.reset();
  io_->stop();
  for (auto& w : workers_) w.join();
  // Handles may outlive us and keep the pool object; its queued work goes now.
  io_->shutdown();
}

bool Runtime::on_worker_thread() const { return current_runtime == this; }

Runtime* Runtime::current() { return current_runtime; }

bool Runtime::add(std::uint64_t id, std::weak_ptr<detail::TaskBase> task) {
  std::lock_guard lock(tasks_mutex_);
  if (closing_) return false;
  tasks_.emplace(id, std::move(task));
  return true;
}

void Runtime::remove(std::uint64_t id) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) tasks_done_.notify_all();
}

void Runtime::fatal_block_on_worker() {
  fatal("block_on called on a worker thread of the same run time");
}

}  // namespace vael::rt
