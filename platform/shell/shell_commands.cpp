/*
 * Compares the command name with a fixed chain of strings and settles the call's reply in the
 * branch that matches, so each path through the function answers once, and an unmatched name is
 * rejected as not found.
 */
#include "platform/shell/shell_commands.hpp"

#include "platform/shell/app_impl.hpp"

namespace vael::shell {

void run_shell_command(AppImpl& app, CommandCall call) {
  const Identity& id = app.context.identity;
  const std::string& n = call.name;
  if (n == "plugin:app|name") call.reply.resolve(id.product_name);
  else if (n == "plugin:app|version") call.reply.resolve(id.version_text);
  else if (n == "plugin:app|identifier") call.reply.resolve(id.identifier);
  else if (n == "plugin:app|shell_version") call.reply.resolve(std::string(kShellVersion));
  else if (n == "plugin:app|bundle_type") call.reply.resolve(nullptr);
  else if (n == "plugin:app|supports_multiple_windows") call.reply.resolve(false);
  else if (n == "plugin:window|title") {
    WindowState* w = app.find(call.window);
    // An unknown window and a window without a title both end up as null here, and the page gets
    // an empty string, not an error.
    const char* t = w ? gtk_window_get_title(GTK_WINDOW(w->window)) : nullptr;
    call.reply.resolve(std::string(t ? t : ""));
  } else {
    call.reply.reject(ErrorKind::NotFound, "command not found");
  }
}

}  // namespace vael::shell
