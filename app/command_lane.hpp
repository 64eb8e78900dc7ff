#pragma once

// Where the commands that read every note run: off the calling thread (the
// window's main thread), so that a listing of thousands of notes does not
// freeze the window, and one after another in the order they were called,
// so that their answers still come back in that order.

#include <functional>
#include <mutex>

#include "platform/rt/runtime.hpp"

namespace vael::app {

class CommandLane {
 public:
  // Runs `job` on a task of `runtime` once every job queued before it has
  // ended. Returns at once; thread-safe.
  void run(rt::Runtime& runtime, std::function<void()> job);

 private:
  std::mutex lock_;            // "command-lane": held only to swap the tail
  rt::JoinHandle<void> tail_;  // the job queued last
};

}  // namespace vael::app
