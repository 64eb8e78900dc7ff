#pragma once

// Two threads running one io_context, for the benchmarks that drive the
// transport from outside the run time: coroutines are spawned on `io` and
// run() waits for one on the calling thread.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>
#include <utility>
#include <vector>

namespace vael::bench {

class IoPool {
 public:
  IoPool() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoPool() { stop(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Ends the threads; what is still queued on `io` is dropped. Idempotent.
  void stop() {
    work_.reset();
    io.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Runs `a` on the pool and waits for its result.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
};

}  // namespace vael::bench
