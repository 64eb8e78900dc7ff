/*
 * Runs a GTK program whose windows show WebKit pages. Builder::build() sets up GTK, the web
 * context and the optional parts; App::run() then creates the windows from inside the main loop,
 * calls the setup hook, and loads the pages after the content filter step. The windows live in
 * AppImpl's map by label, and a Window handle looks its window up again at each use, so it may
 * outlive it. When the last window goes, or App::exit() is called, the main loop ends and run()
 * ends the process without returning.
 */
#include "platform/shell/app.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.hpp"
#include "platform/shell/app_impl.hpp"
#include "platform/shell/page_scripts.hpp"
#include "platform/shell/colour_scheme.hpp"
#include "platform/shell/end_request.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/tray.hpp"

namespace vael::shell {

namespace {

constexpr const char* kTarget = "vael_shell";

// Gives null when the pixel data does not fit the size, as the pixbuf would otherwise read past
// its end: a 16 by 16 icon needs exactly 16 * 16 * 4 = 1024 bytes. The caller owns the result.
GdkPixbuf* pixbuf_from(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return nullptr;
  // Copies the pixels, so the pixbuf does not depend on the icon; it keeps its own reference to
  // the bytes, which is why ours can go below.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                           icon.width * 4);
  g_bytes_unref(bytes);
  return p;
}

// The application whose pages the display's loss is told of; set once, when built.
AppImpl* g_display_app = nullptr;

// Xlib's handler for a lost display connection, called on the main thread;
// it must not return. GDK's own would end the process with status 1 and a
// word on the display alone; this one says first what the pages held.
using IoErrorHandler = int (*)(void* display);
// A window counts if its page holds typing now or if typing was lost earlier with its web process.
int on_display_lost(void*) {
  bool unsaved = false;
  if (g_display_app)
    for (const auto& [label, w] : g_display_app->windows) unsaved = unsaved || w->page_unsaved || w->typing_lost;
  if (unsaved)
    VAEL_ERROR(kTarget, "the display went while the page held unsaved typing; that typing is lost");
  else
    VAEL_WARN(kTarget, "the display went; the program ends");
  // _Exit does not flush the standard streams, so anything still buffered would be lost without
  // this.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// On X11 only, through the Xlib that GTK has loaded already.
void follow_display_loss(AppImpl& app) {
  GdkDisplay* display = gdk_display_get_default();
  // The type is compared by name, which needs no X11 headers or linking; on other displays, such
  // as Wayland, nothing is installed.
  if (!display || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") return;
  auto set_handler = reinterpret_cast<IoErrorHandler (*)(IoErrorHandler)>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
  if (!set_handler) return;
  // Set before the handler is installed, so the handler finds the application from the start. The
  // pointer is not owned: the AppImpl must live as long as the handler may be called.
  g_display_app = &app;
  set_handler(on_display_lost);
}

std::string data_dir_for(const AppContext& ctx) {
  return std::string(g_get_user_data_dir()) + "/" + ctx.identity.identifier;
}
std::string cache_dir_for(const AppContext& ctx) {
  return std::string(g_get_user_cache_dir()) + "/" + ctx.identity.identifier;
}

}  // namespace

// Runs fn at once, before returning, when the caller already owns the main context; from another
// thread it is queued for the main loop. So callers must not hold a lock that fn takes. The heap
// copy is freed by the destroy callback and not by the call itself, so it is also freed if the
// queued source is dropped without running.
void run_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// ---- Window ----

namespace {
// The label is looked up when the request runs and not when it is made, so a window closed in
// between is skipped quietly. The operation is a plain function pointer, so the lambdas passed in
// cannot capture anything.
void window_request(AppImpl* app, const std::string& label, void (*op)(WindowState&)) {
  run_on_main([app, label, op] {
    if (WindowState* w = app->find(label)) op(*w);
  });
}
}  // namespace

void Window::show() const {
  window_request(app_, label_, [](WindowState& w) { gtk_widget_show(w.window); });
}
void Window::hide() const {
  window_request(app_, label_, [](WindowState& w) { gtk_widget_hide(w.window); });
}
void Window::unminimize() const {
  window_request(app_, label_, [](WindowState& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
void Window::set_focus() const {
  window_request(app_, label_, [](WindowState& w) {
    gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
  });
}
// Unlike the requests above, this and the queries below touch the window map directly and do not
// hop threads, so they belong on the main thread. A callback for a window that is gone is dropped.
void Window::on_window_event(WindowEventCallback callback) const {
  if (WindowState* w = app_->find(label_)) w->callbacks.push_back(std::move(callback));
}
std::string Window::title() const {
  WindowState* w = app_->find(label_);
  if (!w) return {};
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return t ? t : "";
}
bool Window::is_visible() const {
  WindowState* w = app_->find(label_);
  return w && gtk_widget_get_visible(w->window);
}
// True both while a live page holds typing and after its web process took such typing down with
// it.
bool Window::holds_unsaved_typing() const {
  WindowState* w = app_->find(label_);
  return w && (w->page_unsaved || w->typing_lost);
}

namespace {
// One page call; owned by its two callbacks (the script's and the limit's).
struct PageCall {
  // Empty once the result has been delivered.
  std::function<void(std::optional<std::string>)> done;
  WebKitWebView* view = nullptr;  // a reference of its own
  GCancellable* cancel = g_cancellable_new();
  // Zero tells the script's callback that there is no source left to remove.
  guint limit = 0;                // the limit's source while it may still fire
  // One share for the timer and one for the script's callback; the call is freed when both are
  // given up.
  int owners = 2;

  // The first result wins and later ones are ignored. The callback is moved out and cleared before
  // it is called, so a nested finish() finds nothing to call.
  void finish(std::optional<std::string> result) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    d(std::move(result));
  }
  // The count is a plain int because both callbacks run on the main thread. Nothing may touch the
  // call after the last release.
  void release() {
    if (--owners > 0) return;
    g_object_unref(cancel);
    g_object_unref(view);
    delete this;
  }
};
}  // namespace

// Runs body as a JavaScript function in the page and hands its value to done as JSON. done gets
// nullopt when the window is gone, in which case it is called before this returns, when the script
// fails, or when the limit passes first.
void Window::call_page(const std::string& body, std::chrono::milliseconds limit,
                       std::function<void(std::optional<std::string>)> done) const {
  WindowState* w = app_->find(label_);
  if (!w) {
    done(std::nullopt);
    return;
  }
  // The extra reference keeps the view alive if the window closes while the call is under way.
  auto* call = new PageCall{std::move(done), WEBKIT_WEB_VIEW(g_object_ref(w->view))};
  call->limit = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, limit.count())), +[](gpointer p) -> gboolean {
    auto* c = static_cast<PageCall*>(p);
    // The source goes away through this function's return value, so the script's callback must not
    // remove it again.
    c->limit = 0;
    // Delivered before the cancelling: the cancelled script still reports back later, and its
    // finish() then finds the result already given.
    c->finish(std::nullopt);
    g_cancellable_cancel(c->cancel);
    // Gives up the timer's share alone; the script's callback still needs the call.
    c->release();
    return G_SOURCE_REMOVE;
  }, call);
  webkit_web_view_call_async_javascript_function(
      call->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, call->cancel,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* c = static_cast<PageCall*>(p);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> out;
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          // A value without a JSON form, such as undefined, becomes the text null, so the caller
          // can tell a script that returned nothing from one that failed.
          out = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        // The script was first: the timer is removed before it can fire, and its share is given up
        // here on its behalf. The count goes from 2 to 1, and the release at the end frees the
        // call.
        if (c->limit) {
          g_source_remove(c->limit);
          c->limit = 0;
          c->release();
        }
        c->finish(std::move(out));
        c->release();
      },
      call);
}

// ---- AppImpl ----

WindowState* AppImpl::find(std::string_view label) {
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second.get();
}

// Builds the window and its view but loads no page; the address is merely noted for
// load_windows(). The state enters the map at the very end, so until then find() does not know the
// label.
void AppImpl::create_window(const WindowConfig& c) {
  auto state = std::make_unique<WindowState>();
  state->label = c.label;
  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(state->window);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, c.width, c.height);
  gtk_window_set_resizable(win, c.resizable);
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_focus_on_map(win, c.focus);
  gtk_window_set_role(win, c.label.c_str());
  if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // A position needs both coordinates; one alone is ignored.
  if (c.x && c.y) gtk_window_move(win, *c.x, *c.y);
  if (c.min_width || c.min_height || c.max_width || c.max_height) {
    GdkGeometry g{};
    int hints = 0;
    // A side left unset gets a bound that does not bind: a min_width of 400 alone gives a minimum
    // of 400 by 0 and no maximum hint.
    if (c.min_width || c.min_height) {
      g.min_width = c.min_width.value_or(0), g.min_height = c.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
      g.max_width = c.max_width.value_or(G_MAXINT16), g.max_height = c.max_height.value_or(G_MAXINT16);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(hints));
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Windows made at the start usually come before the filter is ready; run() adds it to them
  // later.
  if (filter) webkit_user_content_manager_add_filter(content, filter);
  for (const auto& script : context.page_scripts) {
    // Injected at document start, so these scripts run before the page's own, and in the top frame
    // only, not in embedded ones.
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    // The manager keeps its own reference to the script.
    webkit_user_script_unref(s);
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, c.devtools.value_or(false));
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, TRUE);

  // Built through g_object_new because the web context, the content manager and the automation
  // mark can be set only during construction.
  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", content, "settings", settings,
                                             "is-controlled-by-automation", automation ? TRUE : FALSE,
                                             nullptr));
  g_object_unref(settings);
  attach_bridge(*this, *state, content);
  g_object_unref(content);
  attach_policies(*this, *state);
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  gtk_widget_show(GTK_WIDGET(state->view));

  // Leading slashes are dropped so that index.html and /index.html give the same address, with a
  // single slash after the host.
  std::string path = c.url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  state->start_uri = std::string(kScheme) + "://localhost/" + path;

  // Holds the label and not the WindowState, which may be gone when a signal arrives; handlers
  // look it up again. Each connection gets its own copy, freed with its closure.
  struct Ctx {
    AppImpl* app;
    std::string label;
  };
  g_signal_connect_data(
      state->window, "delete-event",
      to_callback(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
        auto* ctx = static_cast<Ctx*>(p);
        WindowState* w = ctx->app->find(ctx->label);
        if (!w) return FALSE;
        // Callbacks may veto the close through this object. TRUE then keeps the window open; FALSE
        // lets GTK destroy it, which leads to the destroy handler below.
        CloseRequest close;
        WindowEvent ev{WindowEventKind::close_requested, &close};
        Window handle(ctx->app, ctx->label);
        auto callbacks = w->callbacks;  // a callback may register another
        for (auto& cb : callbacks) cb(handle, ev);
        return close.prevented() ? TRUE : FALSE;
      }),
      new Ctx{this, c.label}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
      static_cast<GConnectFlags>(0));
  g_signal_connect_data(
      state->window, "destroy",
      to_callback(+[](GtkWidget*, gpointer p) {
        auto* ctx = static_cast<Ctx*>(p);
        ctx->app->on_window_gone(ctx->label);
      }),
      new Ctx{this, c.label}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
      static_cast<GConnectFlags>(0));

  g_signal_connect_data(
      state->view, "web-process-terminated",
      to_callback(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
        auto* ctx = static_cast<Ctx*>(p);
        WindowState* w = ctx->app->find(ctx->label);
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                               : "ended";
        VAEL_WARN(kTarget, "the page's web process ended", {"window", ctx->label}, {"reason", why});
        // The page's end is logged even for a window no longer in the map; the rest needs its
        // state.
        if (!w || !w->page_unsaved) return;
        // What it held never reached the program; the exit status says so too.
        w->page_unsaved = false;
        // The loss is remembered apart from page_unsaved, so holds_unsaved_typing() goes on
        // answering true although the page is gone.
        w->typing_lost = true;
        VAEL_ERROR(kTarget, "the page's web process ended while the page held unsaved typing; that typing is lost",
                   {"window", ctx->label});
      }),
      new Ctx{this, c.label}, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); },
      static_cast<GConnectFlags>(0));

  // Asked for before the window is shown, so it first appears in this state.
  if (c.maximized) gtk_window_maximize(win);
  if (c.fullscreen) gtk_window_fullscreen(win);
  if (c.visible) gtk_widget_show(state->window);
  windows[c.label] = std::move(state);
}

void AppImpl::load_windows() {
  for (auto& [label, w] : windows) {
    VAEL_DEBUG(kTarget, "loading page", {"window", label}, {"uri", w->start_uri});
    webkit_web_view_load_uri(w->view, w->start_uri.c_str());
  }
}

// The state leaves the map before the callbacks run, so find() no longer gives them the dying
// window, yet it stays alive until they are done. A repeated destroy signal finds no entry and
// does nothing.
void AppImpl::on_window_gone(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  auto state = std::move(it->second);
  windows.erase(it);
  WindowEvent ev{WindowEventKind::destroyed, nullptr};
  Window handle(this, label);
  for (auto& cb : state->callbacks) cb(handle, ev);
  // Tested after the callbacks, and only the last window to go ends the program.
  if (windows.empty()) quit(0);
}

void AppImpl::quit(int code) {
  // Set before the loop is told to stop, since run() reads it once gtk_main() returns.
  exit_code = code;
  gtk_main_quit();
}

// ---- App ----

App::App(std::unique_ptr<AppImpl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
App::~App() = default;

const AppContext& App::context() const { return impl_->context; }
StateManager& App::state() { return impl_->state; }
std::optional<Window> App::window(std::string_view label) {
  if (!impl_->find(label)) return std::nullopt;
  return Window(impl_.get(), std::string(label));
}
const std::optional<Icon>& App::default_window_icon() const { return impl_->context.default_window_icon; }
void App::on_end_request(std::function<void()> callback) {
  // The old registration is dropped before the new one is made, so the two never exist side by
  // side.
  impl_->end_requests.reset();
  impl_->end_requests = EndRequests::install(impl_->context.identity.identifier,
                                             [cb = std::move(callback)](EndReason, int) { cb(); });
}

// Does nothing unless on_end_request() was called before.
void App::ready_to_end() {
  if (impl_->end_requests) impl_->end_requests->ready_to_end();
}

const Autostart* App::autostart() const { return impl_->autostart.get(); }

// Asks for the end and does not itself stop the caller; the process ends when run() sees the loop
// finish.
void App::exit(int code) {
  AppImpl* impl = impl_.get();
  run_on_main([impl, code] { impl->quit(code); });
}

std::expected<void, TrayError> App::create_tray(TrayOptions options) {
  auto tray = Tray::create(*this, std::move(options));
  if (!tray) return std::unexpected(std::move(tray.error()));
  // Assigned only on success, so a failed attempt leaves an earlier tray in place.
  impl_->tray = std::move(*tray);
  return {};
}

void App::run() {
  AppImpl* impl = impl_.get();
  // Queued before gtk_main() so that all of this happens inside the running loop; a quit requested
  // from the setup hook would otherwise have no loop to stop.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer p) -> gboolean {
        auto* impl = static_cast<AppImpl*>(p);
        for (const auto& c : impl->context.windows)
          if (c.create) impl->create_window(c);
        // Runs after the configured windows exist, so the hook can find them by label, and before
        // any of their pages load.
        if (impl->setup) {
          auto r = impl->setup(*impl->owner);
          if (!r) {
            VAEL_ERROR(kTarget, "setup hook failed", {"error", r.error().message()});
            fatal("error while running setup hook: " + r.error().message());
          }
        }
        // Pages load once the filter that keeps them off the network is in.
        compile_content_filter(*impl, [impl] {
          // These windows were built before the filter was there, so it is added to each now;
          // windows created later get it in create_window().
          for (auto& [label, w] : impl->windows)
            if (impl->filter) webkit_user_content_manager_add_filter(
                webkit_web_view_get_user_content_manager(w->view), impl->filter);
          impl->load_windows();
        });
        return G_SOURCE_REMOVE;
      },
      impl, nullptr);
  gtk_main();
  int code = impl->exit_code.load();
  VAEL_INFO(kTarget, "event loop ended", {"code", code});
  std::fflush(stdout);
  std::fflush(stderr);
  // WebKit's threads are still running; skip static destructors that would race them.
  std::_Exit(code);
}

// ---- Builder ----

Builder& Builder::single_instance(SecondInstanceCallback callback) {
  second_instance_ = std::move(callback);
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> args) {
  autostart_args_ = std::move(args);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// Must run on the thread that will run the main loop. The stored hooks are moved out along the
// way, so a builder is good for one build().
Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  // Put in first so that messages from GTK's own start already pass through it.
  install_glib_log_writer();
  // The checking form reports a missing display, where plain gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error("cannot open the display").context("initialise GTK"));

  auto impl = std::make_unique<AppImpl>();
  impl->context = std::move(context);
  impl->handler = std::move(handler_);
  impl->setup = std::move(setup_);
  g_set_application_name(impl->context.identity.product_name.c_str());
  g_set_prgname(impl->context.identity.package_name.c_str());

  if (autostart_args_) {
    auto exe = current_executable();
    // Not knowing the program's own path stops the build, but only when autostart was asked for.
    if (!exe) return std::unexpected(std::move(exe.error()).context("set up autostart"));
    impl->autostart = std::make_unique<Autostart>(impl->context.identity.product_name, *exe, *autostart_args_);
  }

  auto app = std::unique_ptr<App>(new App(std::move(impl)));
  AppImpl& a = app->impl();
  // Needs the display that GTK has just opened.
  follow_display_loss(a);

  // Comes before the web data is opened, so a launch that is handed over leaves the running
  // instance's directories alone.
  if (second_instance_) {
    // Exits the process when another instance takes over this launch.
    a.single_instance = SingleInstance::claim(*app, a.context.identity.identifier, std::move(second_instance_));
  }

  a.colours = ColourScheme::follow_portal();

  if (a.context.default_window_icon) {
    // An icon whose pixels do not fit its size is passed over, and the windows then go without a
    // default icon.
    if (GdkPixbuf* p = pixbuf_from(*a.context.default_window_icon)) {
      gtk_window_set_default_icon(p);
      g_object_unref(p);
    }
  }

  std::string data = data_dir_for(a.context), cache = cache_dir_for(a.context);
  // All windows share one web context, so the first one's incognito setting decides for all of
  // them: true keeps the web data in memory, false puts it in the two directories above.
  bool ephemeral = !a.context.windows.empty() && a.context.windows.front().incognito;
  WebKitWebsiteDataManager* data_manager =
      ephemeral ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
  a.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(a.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_scheme(a);

  const char* automation = std::getenv("VAEL_TEST_AUTOMATION");
  // Only the exact text 1 switches automation on; a value such as true does not. create_window()
  // marks each view with the outcome.
  a.automation = automation && std::strcmp(automation, "1") == 0;
  webkit_web_context_set_automation_allowed(a.web_context, a.automation);
  if (a.automation) {
    g_signal_connect(a.web_context, "automation-started",
                     to_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                       auto* impl = static_cast<AppImpl*>(p);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, impl->context.identity.product_name.c_str());
                       const auto& v = impl->context.identity.version;
                       webkit_application_info_set_version(info, v.major, v.minor, v.patch);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        to_callback(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                                          auto* impl = static_cast<AppImpl*>(p);
                                          // The session is given an existing view and no new one:
                                          // the window labelled main, else the first in the map,
                                          // else null.
                                          WindowState* w = impl->find("main");
                                          if (!w && !impl->windows.empty()) w = impl->windows.begin()->second.get();
                                          return w ? w->view : nullptr;
                                        }),
                                        impl);
                     }),
                     &a);
  }
  return app;
}

}  // namespace vael::shell
