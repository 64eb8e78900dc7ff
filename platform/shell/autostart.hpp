#pragma once

// The login entry outside the sandbox: an XDG autostart desktop file
// "<name>.desktop" in "$XDG_CONFIG_HOME/autostart" (else "$HOME/.config/autostart").
//
//   [Desktop Entry]
//   Type=Application
//   Version=1.0
//   Name=<name>
//   Comment=<name> start-up
//   Exec=<quoted executable> <quoted arguments...>
//   StartupNotify=false
//   Terminal=false

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace vael::shell {

class Autostart {
 public:
  // `name` names the entry file and its Name line; `executable` is the absolute
  // program path; `args` are passed exactly, each quoted as the entry format asks.
  Autostart(std::string name, std::filesystem::path executable, std::vector<std::string> args);

  [[nodiscard]] Result<void> enable() const;
  Result<void> disable() const;  // a missing entry counts as success
  [[nodiscard]] Result<bool> is_enabled() const;

  // The entry file's path for the current environment.
  std::filesystem::path entry_path() const;
  // The whole entry text.
  std::string entry_text() const;

 private:
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// Quotes one argument of an Exec line: plain words stay, others are put in
// double quotes with '"', '`', '$' and '\' escaped, and '%' doubled.
std::string quote_exec_argument(std::string_view arg);

// The running program's path, from /proc/self/exe.
[[nodiscard]] Result<std::filesystem::path> current_executable();

}  // namespace vael::shell
