#pragma once

// The shell's own commands behind "plugin:" names that the access check let
// through. Only the application queries and the window title are answered;
// every other granted name answers "command not found".

#include "platform/shell/command.hpp"

namespace vael::shell {

struct AppImpl;

inline constexpr std::string_view kShellVersion = "0.1.0";

void run_shell_command(AppImpl& app, CommandCall call);

}  // namespace vael::shell
