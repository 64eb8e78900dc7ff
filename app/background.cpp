/*
 * Adds or removes the program's start-at-login registration and logs the outcome instead of
 * returning it. The presence of FLATPAK_ID picks the way: with it, the desktop entry is written or
 * deleted directly; without it, the shell's plug-in is asked. Both ways reduce to one Result,
 * which chooses between the info and the warning event.
 */
#include "app/background.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app.hpp"

namespace vael::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppIdentifier = "com.vael.notes";

// Truncates an existing entry, so a repeated call replaces the text and never appends to it.
Result<void> write_entry(const fs::path& dir, const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(ErrorKind::Io, ec.message()).context("create " + dir.string()));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Pushes the buffered text out before the stream is tested; otherwise a failed write could
  // surface only in the destructor, where its result is lost.
  out.flush();
  if (!out) return std::unexpected(Error(ErrorKind::Io, "write failed").context("write " + file.string()));
  return {};
}

Result<void> remove_entry(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);  // a missing entry is no error
  if (ec) return std::unexpected(Error(ErrorKind::Io, ec.message()).context("remove " + file.string()));
  return {};
}

void update_flatpak_entry(bool enabled) {
  const char* id_env = std::getenv("FLATPAK_ID");
  // An identifier that is not valid UTF-8 still leads here, because the caller tests only that the
  // variable is defined.
  std::string id = id_env && is_valid_utf8(id_env) ? id_env : kAppIdentifier;
  const char* home = std::getenv("HOME");
  // Without a usable HOME the entry lands under the working directory.
  fs::path dir = fs::path(home && is_valid_utf8(home) ? home : ".") / ".config/autostart";
  fs::path file = dir / "vael.desktop";
  auto r = enabled ? write_entry(dir, file, flatpak_autostart_entry(id)) : remove_entry(file);
  if (r)
    VAEL_INFO(kBackgroundTarget, "flatpak autostart entry updated", {"enabled", enabled});
  else
    VAEL_WARN(kBackgroundTarget, "failed to update flatpak autostart entry", {"error", r.error().message()},
              {"enabled", enabled});
}

}  // namespace

std::string flatpak_autostart_entry(const std::string& id) {
  return "[Desktop Entry]\nType=Application\nName=Vael\nExec=flatpak run " + id + " --background\nX-Flatpak=" + id +
         "\n";
}

void update_autostart(const shell::Autostart* plugin, bool enabled) {
  if (std::getenv("FLATPAK_ID")) return update_flatpak_entry(enabled);
  // A null plug-in becomes an ordinary error, so the logging below needs no case of its own.
  Result<void> r = plugin ? (enabled ? plugin->enable() : plugin->disable())
                          : std::unexpected(Error("the autostart plug-in is not installed"));
  if (r)
    VAEL_INFO(kBackgroundTarget, "autostart registration updated", {"enabled", enabled});
  else
    VAEL_WARN(kBackgroundTarget, "failed to update autostart registration", {"error", r.error().message()},
              {"enabled", enabled});
}

void update_autostart(shell::App& app, bool enabled) { update_autostart(app.autostart(), enabled); }

}  // namespace vael::app
