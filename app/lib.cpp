#include "app/lib.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/background.hpp"
#include "app/context.hpp"
#include "app/data_dir.hpp"
#include "app/engine_start.hpp"
#include "app/sync_tasks.hpp"
#include "core/store/notes/files.hpp"
#include "platform/log/log.hpp"

namespace vael::app {

namespace fs = std::filesystem;

rt::Runtime& runtime() {
  // Lives until the process ends: the event loop leaves through _Exit.
  static rt::Runtime* shared = new rt::Runtime();
  return *shared;
}

// ---- callbacks ----

void show_main_window(shell::App& app) {
  auto w = app.window(kMainWindow);
  if (!w) return;
  w->unminimize();
  w->show();
  w->set_focus();
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) { show_main_window(app); }

bool tray_icon_event_shows_window(const shell::TrayIconEvent& e) {
  return e.kind == shell::TrayIconEventKind::click && e.button == shell::MouseButton::left &&
         e.state == shell::ButtonState::released;
}

void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& e) {
  if (tray_icon_event_shows_window(e)) show_main_window(app);
}

void exit_after_page_saved(shell::App& app, int code) {
  static bool exiting = false;  // main thread; a second request changes nothing
  if (exiting) return;
  exiting = true;
  auto w = app.window(kMainWindow);
  if (!w) {
    app.ready_to_end();
    return app.exit(code);
  }
  w->hide();
  w->call_page("return globalThis.vaelSaveBeforeExit ? await globalThis.vaelSaveBeforeExit() : null;",
               kExitSaveLimit, [&app, w = *w, code](std::optional<std::string> answer) {
                 int status = code;
                 if (answer) {
                   VAEL_INFO(kAppTarget, "the page stored its edits; exiting");
                 } else if (w.holds_unsaved_typing()) {
                   // Its process went, or it could not answer: what it held is not stored.
                   VAEL_ERROR(kAppTarget, "the page held unsaved typing that was not stored; it is lost; exiting");
                   status = kLostTypingStatus;
                 } else {
                   VAEL_WARN(kAppTarget, "the page did not store its edits in time; exiting");
                 }
                 app.ready_to_end();
                 app.exit(status);
               });
}

void handle_tray_menu_event(shell::App& app, const shell::MenuEvent& e) {
  if (e.id == "open") show_main_window(app);
  else if (e.id == "quit") exit_after_page_saved(app, 0);
}

void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& e, const fs::path& data_dir) {
  if (e.kind != shell::WindowEventKind::close_requested || !e.close) return;
  // The window stays until the page has stored its edits; then the program ends.
  e.close->prevent();
  if (!core::read_background_flag(data_dir)) return exit_after_page_saved(app, 0);
  window.hide();
}

namespace {
// Set once by the setup hook, on the main thread, before the page can call.
shell::App* g_app = nullptr;
}  // namespace

void handle_command(shell::CommandCall call) {
  CommandEnv env;
  if (g_app) {
    env.state = &g_app->state();
    env.update_autostart = [](bool enabled) { update_autostart(*g_app, enabled); };
  }
  env.runtime = &runtime();
  if (!invoke_command(env, call)) call.reply.reject(ErrorKind::NotFound, "command not found");
}

// ---- setup ----

namespace {

void build_tray(shell::App& app) {
  shell::TrayOptions tray;
  tray.menu.items = {{"open", "Open Vael", true}, {"quit", "Quit", true}};
  tray.tooltip = kTrayTooltip;
  tray.menu_on_left_click = false;
  tray.icon = app.default_window_icon();
  tray.on_icon_event = [&app](const shell::TrayIconEvent& e) { handle_tray_icon_event(app, e); };
  tray.on_menu_event = handle_tray_menu_event;
  auto made = app.create_tray(std::move(tray));
  if (made) return;
  if (made.error().library_missing)
    VAEL_WARN(kBackgroundTarget,
              "ayatana-appindicator3/appindicator3 library not found; background mode runs without a tray");
  else
    VAEL_WARN(kBackgroundTarget, "tray icon unavailable; background mode runs without a tray",
              {"error", made.error().error.message()});
}

}  // namespace

Result<void> setup_app(shell::App& app) {
  DataDirChoice choice = choose_data_dir();
  const fs::path& dir = choice.dir;
  VAEL_INFO(kAppTarget, "using store dir", {"dir", dir.string()}, {"from_env", choice.from_env});
  VAEL_INFO(kAppTarget, "spawning sync engine", {"dir", dir.string()});

  auto started = runtime().block_on(start_engine(dir, core::note_docs()));
  if (!started) return std::unexpected(Error(started.error().message()).context("spawn sync engine"));
  if (!*started) return std::unexpected(std::move(started->error()).context("spawn sync engine"));

  app.state().manage(AppState{dir, std::move(**started), core::note_docs(), std::make_shared<rt::Notify>(),
                              std::make_shared<LastSyncCell>()});
  auto state = app.state().get<AppState>();
  g_app = &app;
  // A logout, a shutdown or kill(1) ends the program the way Quit does, so the open note is stored.
  app.on_end_request([&app] { exit_after_page_saved(app, 0); });

  build_tray(app);

  auto main = app.window(kMainWindow);
  if (!main) fatal("the main window \"main\" does not exist at setup");
  main->on_window_event([&app, dir](shell::Window& w, shell::WindowEvent& e) { handle_window_event(app, w, e, dir); });

  auto args = shell::launch_arguments();
  if (std::find(args.begin(), args.end(), "--background") != args.end() && core::read_background_flag(dir))
    main->hide();

  update_autostart(app, core::read_background_flag(dir));

  runtime().spawn(run_startup_sync(state, sync_all_of(state)));
  runtime().spawn(run_live_sync_loop(state, LoopTiming{}, sync_all_of(state)));

  VAEL_INFO(kAppTarget, "setup complete");
  return {};
}

// ---- start-up ----

namespace {

// What the log shows unless VAEL_LOG says otherwise: the CRDT engine's own
// events are for its developers, so only its warnings and errors.
constexpr std::string_view kLogDefault = "info,ruvo_internal=warn";

struct ContextJob {
  std::optional<shell::AppContext> context;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->context = make_context(embedded_assets());
  } catch (...) {
    std::fputs("vael: the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack.
shell::AppContext context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(&thread, &attr, build_context, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

void run() {
  log::set_default_filter(*log::Filter::parse(kLogDefault));
  log::install_from_env();
  VAEL_INFO(kAppTarget, "vael starting");
  // Before GTK starts or any web view exists; a value already set stays.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  shell::Builder builder;
  builder.single_instance(on_second_instance)
      .autostart({"--background"})
      .setup(setup_app)
      .invoke_handler(handle_command);
  shell::AppContext context = context_on_big_stack();
  auto app = builder.build(std::move(context));
  if (!app) {
    VAEL_ERROR(kAppTarget, "error while building vael", {"error", app.error().message()});
    fatal("error while building vael: " + app.error().message());
  }
  (*app)->run();
}

}  // namespace vael::app
