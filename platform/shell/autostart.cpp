/*
 * Writes, deletes and looks for the login entry, and builds its text from a name, a program path
 * and arguments. The object keeps no file state: each call works the path out afresh from the
 * environment, so enable, disable and is_enabled agree only while XDG_CONFIG_HOME and HOME stay
 * the same. File system failures come back as Io errors with the step that failed as context.
 */
#include "platform/shell/autostart.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/base/utf8.hpp"

namespace vael::shell {

namespace fs = std::filesystem;

Autostart::Autostart(std::string name, fs::path executable, std::vector<std::string> args)
    : name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)) {}

std::string quote_exec_argument(std::string_view arg) {
  // An empty argument is not plain, so it is written as "" and keeps its place on the line instead
  // of vanishing.
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/' ||
          c == '=' || c == ',' || c == ':' || c == '+'))
      plain = false;
  if (plain) return std::string(arg);
  // Inside quotes the entry format escapes '"', '`', '$' and '\' with a
  // backslash; the key-file layer reads "\\" as one backslash, so each
  // escaping backslash is written twice.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // Three backslashes here and the character itself below make four in the file; the key-file
    // layer halves them to two, and unquoting leaves one.
    if (c == '\\') out += "\\\\\\";
    // A single '%' starts a field code in an Exec line, so 50% is written as "50%%".
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

fs::path Autostart::entry_path() const {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty, relative or non-UTF-8 value is treated as unset and falls through to HOME.
  if (xdg && *xdg && is_valid_utf8(xdg) && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // With no usable HOME either, the path is relative to the working directory.
    base = fs::path(home && *home ? home : ".") / ".config";
  }
  return base / "autostart" / (name_ + ".desktop");
}

std::string Autostart::entry_text() const {
  std::string exec = quote_exec_argument(executable_.string());
  for (const auto& a : args_) exec += " " + quote_exec_argument(a);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ + "\nComment=" + name_ +
         " start-up\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
}

Result<void> Autostart::enable() const {
  fs::path path = entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(Error(ErrorKind::Io, ec.message()).context("create " + path.parent_path().string()));
  // Written beside and renamed, so a crash never leaves half an entry.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << entry_text();
    // Flushing brings a late write error, such as a full disk, into the stream state tested next;
    // a failed open shows there too. The block then closes the file before the rename.
    out.flush();
    if (!out) return std::unexpected(Error(ErrorKind::Io, "write failed").context("write " + tmp.string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(Error(ErrorKind::Io, ec.message()).context("write " + path.string()));
  }
  return {};
}

Result<void> Autostart::disable() const {
  fs::path path = entry_path();
  std::error_code ec;
  // A missing file leaves ec clear, since remove reports it only through its return value.
  fs::remove(path, ec);
  if (ec) return std::unexpected(Error(ErrorKind::Io, ec.message()).context("remove " + path.string()));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  bool there = fs::exists(entry_path(), ec);
  if (ec) return std::unexpected(Error(ErrorKind::Io, ec.message()).context("check " + entry_path().string()));
  return there;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(ErrorKind::Io, ec.message()).context("find the running program"));
  return p;
}

}  // namespace vael::shell
