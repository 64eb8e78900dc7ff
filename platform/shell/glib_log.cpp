// GLib, GTK and WebKit log records, written through our own log.
#include <glib.h>

#include <cstring>
#include <string>

#include "platform/log/log.hpp"
#include "platform/shell/app_impl.hpp"

namespace vael::shell {

namespace {

// Fields come in no promised order, so the loop looks at each one, and a later duplicate
// overwrites an earlier one. A negative length marks a null-terminated string; otherwise exactly
// that many bytes are taken.
GLogWriterOutput writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value)
      domain = fields[i].length < 0 ? static_cast<const char*>(fields[i].value)
                                    : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
    else if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value)
      message = fields[i].length < 0 ? static_cast<const char*>(fields[i].value)
                                     : std::string(static_cast<const char*>(fields[i].value), fields[i].length);
  }
  // A target is letters, digits, '_' and '-' in "::"-joined segments.
  for (char& c : domain)
    if (!(g_ascii_isalnum(c) || c == '_' || c == '-')) c = '_';
  // An empty domain would leave the target ending in "::" with no last segment.
  if (domain.empty()) domain = "glib";
  std::string target = "vael_shell::glib::" + domain;
  log::Level level = log::Level::debug;
  // Tested from the most severe down, so a record carrying several level bits takes the highest.
  // Debug is what remains.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = log::Level::error;
  else if (flags & G_LOG_LEVEL_WARNING) level = log::Level::warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = log::Level::info;
  VAEL_LOG_EVENT(level, target, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_writer() {
  // GLib accepts one writer function per process and treats setting another as an error, so later
  // calls must return before reaching it.
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_log_set_writer_func(writer, nullptr, nullptr);
}

}  // namespace vael::shell
