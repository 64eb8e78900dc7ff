// What the web view may load and do: only its own scheme and data: URLs;
// no new windows; data: downloads into the download folder, each one's end
// told to its page; the clipboard.
#include <glib/gstdio.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "platform/log/log.hpp"
#include "platform/shell/app_impl.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/page_scripts.hpp"

namespace vael::shell {

namespace {

constexpr const char* kTarget = "vael_shell::webview";

bool own_page(std::string_view uri) {
  return uri.starts_with(std::string(kScheme) + "://localhost/") || uri == std::string(kScheme) + "://localhost";
}

// Returning TRUE means the decision has been settled here, FALSE leaves it to WebKit's default
// handling. Each branch that returns TRUE must first have called use, ignore or download on the
// decision.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(request);
    if (own_page(uri) || uri == "about:blank") {
      webkit_policy_decision_use(decision);
    } else if (uri.starts_with("data:")) {
      // The page hands out data as data: links; they become downloads.
      webkit_policy_decision_download(decision);
    } else {
      VAEL_DEBUG(kTarget, "navigation refused", {"uri", uri});
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // Content the view cannot display becomes a download, which then still has to pass the address
  // check in on_download_started. Displayable responses fall through to the default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A null widget tells WebKit that no view was made for the request, so window.open gets no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Everything but clipboard access is denied, so a new kind of request stays refused until it is
// added here. TRUE keeps the default handler from running as well.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// GLib returns null when the user has no download folder configured, hence the fallback under the
// home folder.
std::filesystem::path download_dir() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// "name.ext", then "name (1).ext", "name (2).ext", ... the first that is free.
std::filesystem::path free_name(const std::filesystem::path& dir, std::string name) {
  // These names would stand for the folder itself or its parent. With slashes replaced below,
  // "a/b.txt" becomes "a_b.txt" and the result stays a single entry directly inside dir.
  if (name.empty() || name == "." || name == "..") name = "download";
  for (char& c : name)
    if (c == '/') c = '_';
  std::filesystem::path base(name);
  // Only the last extension is split off, so the second "a.tar.gz" is called "a.tar (1).gz".
  std::string stem = base.stem().string(), ext = base.extension().string();
  std::error_code ec;
  // Names handed to downloads still in flight count as taken too.
  static std::set<std::string> handed_out;
  for (int i = 0; i < 10000; ++i) {
    std::filesystem::path p = dir / (i == 0 ? name : stem + " (" + std::to_string(i) + ")" + ext);
    // The disk is asked first, so a name is recorded only when it is really handed out. Names are
    // never taken out of the set again: a file deleted during the run does not free its name until
    // the program restarts.
    if (!std::filesystem::exists(p, ec) && handed_out.insert(p.string()).second) return p;
  }
  // With all 10000 candidates taken, the current time in microseconds serves as the number.
  return dir / (stem + " (" + std::to_string(g_get_real_time()) + ")" + ext);
}

// The path as the user knows it: under the home folder, "~/..." .
std::string shown_path(const std::filesystem::path& p) {
  const std::filesystem::path home = g_get_home_dir();
  // Purely textual, without touching the disk. With home "/home/u", "/home/u/Downloads/a.txt"
  // gives "Downloads/a.txt" and is shown as "~/Downloads/a.txt"; "/mnt/a.txt" gives
  // "../../mnt/a.txt", whose leading ".." means outside home, so the full path is shown.
  auto rel = p.lexically_relative(home);
  if (!home.empty() && !rel.empty() && *rel.begin() != "..") return (std::filesystem::path("~") / rel).string();
  return p.string();
}

// What the page hears of one download, once it has ended: where the file is,
// or why there is none. The page learns of it through its own hook, when it
// has one; nothing else reaches the page from here.
struct DownloadEnd {
  std::string error;  // empty while the download has not failed
};

// The report is written into the script as a JSON literal, so quotes and backslashes in a file
// name stay inside their string. File names need not be valid UTF-8; the replace handler
// substitutes bad bytes where dump would otherwise throw. The script's result is not waited for.
void tell_page(WebKitDownload* download, const Json& report) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return;
  const std::string script = "if (typeof globalThis.vaelDownloadDone === 'function') globalThis.vaelDownloadDone(" +
                             report.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Only records the reason; the page is told in on_download_finished, so it hears of each download
// once. The stored text must never be empty, since an empty one means success there.
void on_download_failed(WebKitDownload* download, GError* error, gpointer p) {
  auto* end = static_cast<DownloadEnd*>(p);
  end->error = error && error->message ? error->message : "the download failed";
  const char* dest = webkit_download_get_destination(download);
  VAEL_WARN(kTarget, "download failed", {"path", dest ? dest : ""}, {"error", end->error});
}

// Runs after a failure too, so the recorded error, not the signal itself, tells the two outcomes
// apart. The page gets either "error" alone or "path" with "shown".
void on_download_finished(WebKitDownload* download, gpointer p) {
  auto* end = static_cast<DownloadEnd*>(p);
  const char* dest = webkit_download_get_destination(download);
  Json report = Json::object();
  if (!end->error.empty() || !dest) {
    report["error"] = end->error.empty() ? std::string("the download has no destination") : end->error;
  } else {
    VAEL_INFO(kTarget, "download saved", {"path", dest});
    report["path"] = dest;
    report["shown"] = shown_path(dest);
  }
  tell_page(download, report);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::filesystem::path dir = download_dir();
  std::error_code ec;
  // The error_code overload keeps a failure from throwing, as an exception must not travel through
  // GLib's C frames.
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path target = free_name(dir, suggested ? suggested : "");
  // Should another program create the same file after free_name looked, the download fails instead
  // of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, target.c_str());
  VAEL_INFO(kTarget, "download", {"path", target.string()});
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::string_view uri = request ? webkit_uri_request_get_uri(request) : "";
  if (!uri.starts_with("data:") && !uri.starts_with("blob:") && !own_page(uri)) {
    VAEL_DEBUG(kTarget, "download refused", {"uri", uri});
    // Cancelled before any handler is connected, so a refused download sends no report to the
    // page.
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  // "failed" comes before "finished"; the record goes with the download.
  auto* end = new DownloadEnd();
  // Both handlers share one record. This connection has no destroy function because the "finished"
  // one owns the record; a second delete here would free it twice.
  g_signal_connect_data(download, "failed", G_CALLBACK(on_download_failed), end, nullptr,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished), end,
                        [](gpointer p, GClosure*) { delete static_cast<DownloadEnd*>(p); },
                        static_cast<GConnectFlags>(0));
}

// Blocks every load, then lets the page's own kinds of address through.
constexpr const char* kFilterRules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^vael://localhost/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])";

}  // namespace

// Call once per view, since each call connects the handlers again. Downloads are announced by the
// web context rather than the view, so that handler is connected only on the first call; otherwise
// every further window would handle each download once more.
void attach_policies(AppImpl& app, WindowState& window) {
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(window.view, "permission-request", G_CALLBACK(on_permission), &app);
  static bool downloads_hooked = false;
  if (!downloads_hooked) {
    downloads_hooked = true;
    g_signal_connect(app.web_context, "download-started", G_CALLBACK(on_download_started), &app);
  }
}

// Returns before the filter is ready. A stored filter is loaded if there is one, else the rules
// are compiled and stored; both ways end in finish, which frees ctx. `done` runs only on success,
// and app must still exist by then.
void compile_content_filter(AppImpl& app, std::function<void()> done) {
  std::string dir = std::string(g_get_user_cache_dir()) + "/" + app.context.identity.identifier + "/content-filters";
  g_mkdir_with_parents(dir.c_str(), 0700);
  struct Ctx {
    AppImpl* app;
    std::function<void()> done;
    WebKitUserContentFilterStore* store;
    std::string id;
  };
  // The stored filter is named after its rules, so changed rules never load a stale one.
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, kFilterRules, -1);
  auto* ctx = new Ctx{&app, std::move(done), webkit_user_content_filter_store_new(dir.c_str()),
                      std::string("vael-page-only-") + std::string(digest).substr(0, 16)};
  g_free(digest);
  auto finish = [](Ctx* ctx, WebKitUserContentFilter* f, GError* error) {
    if (!f) {
      // Without the filter the page could reach the network: show nothing.
      VAEL_ERROR(kTarget, "content filter failed; the page stays unloaded", {"error", error ? error->message : "?"});
    } else {
      // Set before done runs, so that done can already use the filter. The reference received from
      // the store stays with the app.
      ctx->app->filter = f;
      ctx->done();
    }
    if (error) g_error_free(error);
    g_object_unref(ctx->store);
    delete ctx;
  };
  // The callbacks below must convert to C function pointers and so cannot capture anything; a
  // static local can be named inside them without a capture.
  static decltype(finish) finish_fn = finish;
  webkit_user_content_filter_store_load(
      ctx->store, ctx->id.c_str(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer p) {
        auto* ctx = static_cast<Ctx*>(p);
        GError* error = nullptr;
        if (WebKitUserContentFilter* f = webkit_user_content_filter_store_load_finish(ctx->store, result, &error)) {
          finish_fn(ctx, f, nullptr);
          return;
        }
        // A failed load is expected when these rules have not been stored yet, so its error is
        // dropped and compiling follows. Only a failure to compile or save is reported.
        if (error) g_error_free(error);
        // The bytes are not copied, which is fine because the rules are a constant that lives as
        // long as the program.
        GBytes* rules = g_bytes_new_static(kFilterRules, std::strlen(kFilterRules));
        webkit_user_content_filter_store_save(
            ctx->store, ctx->id.c_str(), rules, nullptr,
            [](GObject*, GAsyncResult* result, gpointer p) {
              auto* ctx = static_cast<Ctx*>(p);
              GError* error = nullptr;
              WebKitUserContentFilter* f = webkit_user_content_filter_store_save_finish(ctx->store, result, &error);
              finish_fn(ctx, f, error);
            },
            ctx);
        g_bytes_unref(rules);
      },
      ctx);
}

}  // namespace vael::shell
