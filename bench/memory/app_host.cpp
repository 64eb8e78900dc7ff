// vael_app_host: the program's command layer over its own engine, started
// as the program starts it (live supervisor, start-up sync, live-sync loop),
// in a process of its own and without a window, driven line by line:
//   vael_app_host <data dir>
// First line: "ok <endpoint id>". Then one answer line per command:
//   authorize <endpoint id>  -> ok           (the peer may sync; no key is adopted)
//   cmd <name> <json args>   -> ok <json>    the command's answer, or err <message>
//   quit                     -> ok
// Logs go to standard error at the program's default filter.

#include <iostream>
#include <string>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/engine_start.hpp"
#include "app/sync_tasks.hpp"
#include "app/testing/command_call.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/state.hpp"

namespace {

using namespace vael;

// The command's answer as one line.
std::string call(const app::CommandEnv& env, const std::string& name, shell::Json args) {
  auto answer = app::testing::call_command(env, name, std::move(args));
  if (!answer) return "err " + answer.error().message();
  return "ok " + answer->dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vael_app_host <data dir>\n";
    return 2;
  }
  log::install(log::Filter::from_env(), false, [](std::string_view line) { std::cerr << line << '\n'; });
  rt::Runtime rt;
  auto started = rt.block_on(app::start_engine(argv[1], core::note_docs()));
  if (!started || !*started) {
    std::cout << "err engine did not start" << std::endl;
    return 1;
  }
  auto engine = std::move(**started);
  shell::StateManager states;
  states.manage(app::AppState{argv[1], engine, core::note_docs(), std::make_shared<rt::Notify>(),
                              std::make_shared<app::LastSyncCell>()});
  auto state = states.get<app::AppState>();
  rt.spawn(app::run_startup_sync(state, app::sync_all_of(state)));
  rt.spawn(app::run_live_sync_loop(state, app::LoopTiming{}, app::sync_all_of(state)));
  const app::CommandEnv env{&states, {}, &rt};
  std::cout << "ok " << engine->endpoint_id().to_string() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    const auto sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (verb == "authorize") {
      auto put = engine->peer_store().put(core::Peer{rest, std::nullopt, true, 1});
      std::cout << (put ? "ok" : "err " + put.error().message()) << std::endl;
    } else if (verb == "cmd") {
      const auto at = rest.find(' ');
      auto args = shell::Json::parse(at == std::string::npos ? "{}" : rest.substr(at + 1), nullptr, false);
      if (args.is_discarded()) {
        std::cout << "err arguments are not JSON" << std::endl;
        continue;
      }
      std::cout << call(env, rest.substr(0, at), std::move(args)) << std::endl;
    } else {
      std::cout << "err unknown verb " << verb << std::endl;
    }
  }
  auto ep = engine->endpoint();
  (void)rt.block_on(ep.close());
  std::cout << "ok" << std::endl;
  return 0;
}
