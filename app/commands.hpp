#pragma once

// The command layer: the 28 commands the page calls by name with one JSON
// object of arguments. Arguments are taken in a fixed order with strict JSON
// types; a missing or mistyped one is refused before anything runs. Most
// commands run inline on the calling thread (the window's main thread); the
// listings run on the state's listing lane, the pairing and sync commands as
// tasks of the run time.

#include <functional>

#include "platform/rt/runtime.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/state.hpp"

namespace vael::app {

// What the commands reach beyond their arguments.
struct CommandEnv {
  const shell::StateManager* state = nullptr;  // AppState lives here once the setup hook ran
  std::function<void(bool)> update_autostart;  // "set_background_mode"; may be empty
  rt::Runtime* runtime = nullptr;              // where the run-time commands run
};

// True when `call.name` is one of the commands: it has been answered, or a
// task it spawned will answer. False (unanswered) for any other name.
bool invoke_command(const CommandEnv& env, const shell::CommandCall& call);

}  // namespace vael::app
