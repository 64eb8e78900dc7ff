#pragma once

// A command called as the page calls it, for the benchmarks: the one answer,
// also of a command that answers from another thread, waited for.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands.hpp"

namespace vael::app::testing {

inline shell::Answer call_command(const CommandEnv& env, const std::string& name, shell::Json args) {
  struct Slot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<shell::Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  shell::Reply reply([slot](shell::Answer a) {
    std::lock_guard g(slot->lock);
    slot->answer = std::move(a);
    slot->ready.notify_all();
  });
  if (!invoke_command(env, shell::CommandCall{name, std::move(args), "main", true, reply}))
    return std::unexpected(Error("unknown command " + name));
  std::unique_lock g(slot->lock);
  slot->ready.wait(g, [&] { return slot->answer.has_value(); });
  return std::move(*slot->answer);
}

}  // namespace vael::app::testing
