// The command bridge: page messages in, one answer out per call; and beside
// it the page's word on whether it holds unsaved typing ("vaelEdits").
//
//   page -> shell   JSON text {"cmd": name, "args": {...}, "held": tag} via the
//                   "vael" handler ("held" only when the page holds a result)
//   shell -> page   the result, as one of
//                     JSON text                    a result without a tag
//                     "#" tag "\n" JSON text       a result and the tag naming it
//                     "=" tag                      the result of that tag, held
//                   (the promise resolves with the result), or the error's
//                   JSON text {"message", "kind"} as the reply's error (the
//                   promise rejects with the error it reads). JSON text never
//                   starts with "#" or "=".
#include <jsc/jsc.h>

#include "platform/log/log.hpp"
#include "platform/shell/app_impl.hpp"
#include "platform/shell/page_scripts.hpp"
#include "platform/shell/shell_commands.hpp"

namespace vael::shell {

namespace {

constexpr const char* kTarget = "vael_shell::bridge";

struct BridgeCtx {
  AppImpl* app;
  std::string label;
};

// Answers on the main thread, whichever thread gave the answer. An answer is
// built in the message's own context: a context of our own brings a virtual
// machine with its own atom-string table, and strings WebKit then shares
// across the two are freed against the wrong table, which crashes later.
// The reply and the context are held until the answer is given and released
// on the main thread, wherever the last copy of the reply goes.
Reply::TaggedSink sink_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  struct Kept {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~Kept() {
      run_on_main([reply = reply, context = context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
  };
  auto kept = std::make_shared<Kept>(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)));
  return [kept](Given g) {
    // Written out here, on the thread that answers, not on the main thread.
    std::optional<std::string> text;
    std::string error;
    if (g.held) {
      text = "=" + g.tag;
    } else if (!g.answer) {
      error = error_text(g.answer.error());
    } else if ((text = result_text(*g.answer))) {
      if (!g.tag.empty()) text->insert(0, "#" + g.tag + "\n");
    } else {
      error = error_text(Error("command result is not JSON"));
    }
    run_on_main([kept, text = std::move(text), error = std::move(error)] {
      if (text) {
        JSCValue* v = jsc_value_new_string(kept->context, text->c_str());
        webkit_script_message_reply_return_value(kept->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(kept->reply, error.c_str());
      }
    });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<BridgeCtx*>(data);
  Reply r = Reply::tagged(sink_for(reply, jsc_value_get_context(value)));
  if (!jsc_value_is_string(value)) {
    r.reject(ErrorKind::InvalidInput, "malformed command message: not a string");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto msg = parse_message(text);
  if (!msg) {
    VAEL_DEBUG(kTarget, "malformed command message", {"error", msg.error()});
    r.reject(ErrorKind::InvalidInput, msg.error());
    return TRUE;
  }
  WindowState* w = ctx->app->find(ctx->label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  std::string prefix = std::string(kScheme) + "://localhost/";
  bool local = uri && std::string_view(uri).starts_with(prefix);

  CommandCall call{std::move(msg->name), std::move(msg->args), ctx->label, local, r, std::move(msg->held)};
  if (is_plugin_command(call.name)) {
    if (auto refusal = check_access(ctx->app->context.permissions, call.name, call.window, call.local)) {
      VAEL_DEBUG(kTarget, "command refused", {"cmd", call.name}, {"window", call.window});
      r.reject(ErrorKind::Denied, *refusal);
      return TRUE;
    }
    run_shell_command(*ctx->app, std::move(call));
    return TRUE;
  }
  if (!local) {
    r.reject(ErrorKind::Denied, call.name + " not allowed: the page is not the application's own");
    return TRUE;
  }
  if (!ctx->app->handler) {
    r.reject(ErrorKind::NotFound, "command not found");
    return TRUE;
  }
  try {
    ctx->app->handler(std::move(call));
  } catch (const std::exception& e) {
    VAEL_ERROR(kTarget, "command handler threw", {"error", e.what()});
    r.reject(std::string("command failed: ") + e.what());
  } catch (...) {
    r.reject("command failed");
  }
  return TRUE;
}

void on_edits(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<BridgeCtx*>(data);
  WindowState* w = ctx->app->find(ctx->label);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!w || !value || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  const std::string_view said = raw ? raw : "";
  if (said == "unsaved") w->page_unsaved = true;
  else if (said == "stored") w->page_unsaved = false;
  g_free(raw);
}

}  // namespace

void attach_bridge(AppImpl& app, WindowState& window, WebKitUserContentManager* content) {
  if (!app.context.global_bridge) return;
  std::string name(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
  g_signal_connect_data(content, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_message),
                        new BridgeCtx{&app, window.label}, [](gpointer p, GClosure*) { delete static_cast<BridgeCtx*>(p); },
                        static_cast<GConnectFlags>(0));
  std::string edits(kEditsHandler);
  webkit_user_content_manager_register_script_message_handler(content, edits.c_str());
  g_signal_connect_data(content, ("script-message-received::" + edits).c_str(), G_CALLBACK(on_edits),
                        new BridgeCtx{&app, window.label}, [](gpointer p, GClosure*) { delete static_cast<BridgeCtx*>(p); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace vael::shell
