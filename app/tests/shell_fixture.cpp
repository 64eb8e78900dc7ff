// A small program on the real shell and the application context, with the
// shell tests' fixture page and a fixture command handler.
//
// Commands: "echo" (answers its arguments), "fail" (rejects with args.text,
// of the kind named args.kind),
// "later" (answers args.value from another thread after args.ms),
// "no_answer" (drops the reply), "twice" (answers two times),
// "hide_main" / "show_main" (window requests from another thread),
// "exit" (exit request with args.code from another thread), "page_ready",
// "fixture_state" (second-instance calls and close requests so far),
// "set_tagged" (args.value under args.tag becomes the result of "tagged"),
// "tagged" (that result with its tag and the tag the page held, or the tag
// alone when the page holds it).
//
// Environment: VAEL_FIXTURE_PREVENT_CLOSE=1 keeps the window on close
// requests; VAEL_FIXTURE_EXIT_ON_READY=1 exits once the page drew its first frame;
// VAEL_FIXTURE_APP_PAGE=1 serves the application's own page instead of the fixture page.

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/context.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app.hpp"

namespace vael::shell {
const AssetTable& test_assets();
}

namespace {

using namespace vael;
using shell::Json;
constexpr const char* kTarget = "vael_shell_fixture";

struct FixtureState {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::pair<Json, std::string>> tagged = std::make_shared<std::pair<Json, std::string>>();
  std::shared_ptr<Json> second_instances = std::make_shared<Json>(Json::array());
  std::shared_ptr<int> close_requests = std::make_shared<int>(0);
};

shell::App* g_app = nullptr;

void show_main(shell::App& app) {
  if (auto w = app.window("main")) {
    w->unminimize();
    w->show();
    w->set_focus();
  }
}

void handle(shell::CommandCall call) {
  const std::string& n = call.name;
  if (n == "echo") {
    call.reply.resolve(call.args);
  } else if (n == "fail") {
    const auto kind = vael::kind_from_name(call.args.value("kind", std::string("other")));
    call.reply.reject(kind.value_or(vael::ErrorKind::Other), call.args.value("text", std::string("failed")));
  } else if (n == "later") {
    int ms = std::clamp(call.args.value("ms", 0), 0, 5000);
    std::thread([reply = call.reply, ms, value = call.args.value("value", Json())] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply.resolve(value);
    }).detach();
  } else if (n == "no_answer") {
  } else if (n == "twice") {
    call.reply.resolve("first");
    call.reply.resolve("second");
  } else if (n == "hide_main" || n == "show_main") {
    auto w = g_app->window("main");
    bool hide = n == "hide_main";
    std::thread([w, hide] {
      if (w) hide ? w->hide() : w->show();
    }).join();
    call.reply.resolve(true);
  } else if (n == "exit") {
    int code = call.args.value("code", 0);
    call.reply.resolve(true);
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      g_app->exit(code);
    }).detach();
  } else if (n == "page_ready") {
    static bool once = false;
    if (!once) {
      once = true;
      std::printf("FIRST_FRAME\n");
      std::fflush(stdout);
      VAEL_INFO(kTarget, "first frame");
      if (const char* e = std::getenv("VAEL_FIXTURE_EXIT_ON_READY"); e && std::string(e) == "1") g_app->exit(0);
    }
    call.reply.resolve(true);
  } else if (n == "set_tagged") {
    auto s = g_app->state().get<FixtureState>();
    std::lock_guard guard(*s->lock);
    *s->tagged = {call.args.value("value", Json()), call.args.value("tag", std::string())};
    call.reply.resolve(true);
  } else if (n == "tagged") {
    auto s = g_app->state().get<FixtureState>();
    std::lock_guard guard(*s->lock);
    const auto& [value, tag] = *s->tagged;
    if (call.held == tag) call.reply.answer_held(tag);
    else call.reply.answer(Json{{"value", value}, {"held", call.held ? Json(*call.held) : Json()}}, tag);
  } else if (n == "fixture_state") {
    auto s = g_app->state().get<FixtureState>();
    std::lock_guard guard(*s->lock);
    call.reply.resolve(Json{{"second_instances", *s->second_instances}, {"close_requests", *s->close_requests}});
  } else {
    call.reply.reject("unknown command: " + n);
  }
}

vael::Result<void> setup(shell::App& app) {
  app.state().manage(FixtureState{});
  shell::TrayOptions tray;
  tray.menu.items = {{"open", "Open Vael", true}, {"quit", "Quit", true}};
  tray.tooltip = "Vael \xE2\x80\x94 running in the background";
  tray.menu_on_left_click = false;
  tray.icon = app.default_window_icon();
  tray.on_menu_event = [](shell::App& a, const shell::MenuEvent& e) {
    if (e.id == "open") show_main(a);
    else if (e.id == "quit") a.exit(0);
  };
  if (auto r = app.create_tray(std::move(tray)); !r) {
    if (r.error().library_missing)
      VAEL_WARN("vael_app_lib::background",
                "ayatana-appindicator3/appindicator3 library not found; background mode runs without a tray");
    else
      VAEL_WARN("vael_app_lib::background", "tray icon unavailable; background mode runs without a tray",
                {"error", r.error().error.message()});
  }
  auto main = app.window("main");
  if (!main) vael::fatal("no main window");
  main->on_window_event([&app](shell::Window& w, shell::WindowEvent& e) {
    if (e.kind != shell::WindowEventKind::close_requested) return;
    auto s = app.state().get<FixtureState>();
    {
      std::lock_guard guard(*s->lock);
      ++*s->close_requests;
    }
    VAEL_INFO(kTarget, "close requested");
    if (const char* k = std::getenv("VAEL_FIXTURE_PREVENT_CLOSE"); k && std::string(k) == "1") {
      e.close->prevent();
      (void)w;
    }
  });
  VAEL_INFO(kTarget, "setup complete");
  return {};
}

}  // namespace

int main() {
  vael::log::install_from_env();
  VAEL_INFO(kTarget, "fixture starting");
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  shell::Builder builder;
  builder
      .single_instance([](shell::App& app, std::vector<std::string> args, std::string cwd) {
        auto s = app.state().get<FixtureState>();
        if (s) {
          std::lock_guard guard(*s->lock);
          s->second_instances->push_back(Json{{"args", args}, {"cwd", cwd}});
        }
        VAEL_INFO(kTarget, "second instance", {"args", Json(args).dump()}, {"cwd", cwd});
        show_main(app);
      })
      .autostart({"--background"})
      .setup(setup)
      .invoke_handler(handle);
  const char* app_page = std::getenv("VAEL_FIXTURE_APP_PAGE");
  bool own_page = app_page && std::string(app_page) == "1";
  auto app = builder.build(vael::app::make_context(own_page ? vael::app::embedded_assets() : shell::test_assets()));
  if (!app) {
    VAEL_ERROR(kTarget, "error while building the fixture", {"error", app.error().message()});
    vael::fatal("error while building the fixture: " + app.error().message());
  }
  g_app = app->get();
  (*app)->run();
}
