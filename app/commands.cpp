/*
 * Turns a command name and its JSON arguments into a call of the matching routine. The name is
 * looked up in one static table, the arguments are checked against that entry, and the application
 * state is fetched if the entry asks for it. The kind of routine stored there then decides the
 * path: a plain function is answered in place, a lane routine is queued on the state's listing
 * lane, and a coroutine is spawned on the run time. As the checks come first, routines can read
 * their arguments without testing them again.
 */
#include "app/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <variant>

#include "app/command_support.hpp"

namespace vael::app {

namespace {

enum class ArgType { string, boolean, string_array };

struct ArgSpec {
  const char* key;
  ArgType type;
};

using MainRoutine = Answer (*)(const CommandInput&);
using TaskRoutine = asio::awaitable<Answer> (*)(std::shared_ptr<AppState>, const Json& args);
// A routine that reads every note: run on the state's listing lane, its
// result named by a tag.
struct LaneRoutine {
  Listing (*routine)(const CommandInput&);
};

// One row of the table. The type held in `routine` selects where the command runs, so a command
// changes thread by changing its wrapper type, not the dispatcher.
struct CommandSpec {
  std::string_view name;
  std::initializer_list<ArgSpec> args;  // in the order they are taken
  // Must be true for a lane routine, because the dispatcher dereferences the state to reach the
  // lane.
  bool needs_state;
  std::variant<MainRoutine, TaskRoutine, LaneRoutine> routine;
};

asio::awaitable<Answer> generate_task(std::shared_ptr<AppState> s, const Json&) {
  return generate_pairing_ticket_command(std::move(s));
}
// Not a coroutine itself: the ticket is copied out of `args` during the call, so the returned
// coroutine holds no reference to the JSON.
asio::awaitable<Answer> accept_task(std::shared_ptr<AppState> s, const Json& args) {
  return accept_pairing_ticket_command(std::move(s), args.at("ticket").get<std::string>());
}
asio::awaitable<Answer> sync_now_task(std::shared_ptr<AppState> s, const Json&) {
  return sync_now_command(std::move(s));
}

constexpr ArgType S = ArgType::string;

// Built on first use, then shared. The size must match the rows: one row too many does not
// compile, but one too few leaves a blank entry with an empty name and a null routine.
const std::array<CommandSpec, 28>& command_table() {
  static const std::array<CommandSpec, 28> table{{
      {"list_notes", {}, true, LaneRoutine{list_notes_command}},
      {"search_notes", {{"query", S}}, true, LaneRoutine{search_notes_command}},
      {"get_note", {{"id", S}}, true, get_note_command},
      {"create_note", {{"title", S}}, true, create_note_command},
      {"save_note", {{"id", S}, {"title", S}, {"body", S}}, true, save_note_command},
      {"delete_note", {{"id", S}}, true, delete_note_command},
      {"add_attachment", {{"id", S}, {"name", S}, {"mime", S}, {"dataBase64", S}}, true, add_attachment_command},
      {"get_attachment_data", {{"hash", S}}, true, get_attachment_data_command},
      {"delete_attachment", {{"id", S}, {"attachmentId", S}}, true, delete_attachment_command},
      {"list_categories", {}, true, LaneRoutine{list_categories_command}},
      {"create_category", {{"name", S}}, true, create_category_command},
      {"rename_category", {{"id", S}, {"name", S}}, true, rename_category_command},
      {"delete_category", {{"id", S}}, true, delete_category_command},
      {"set_note_categories", {{"id", S}, {"categoryIds", ArgType::string_array}}, true,
       set_note_categories_command},
      {"get_status", {}, true, get_status_command},
      {"keystore_status", {}, false, keystore_status_command},
      {"get_background_mode", {}, true, get_background_mode_command},
      {"set_background_mode", {{"enabled", ArgType::boolean}}, true, set_background_mode_command},
      {"pairing_status", {}, true, pairing_status_command},
      {"cancel_pairing", {}, true, cancel_pairing_command},
      {"pairing_fingerprint", {{"ticket", S}}, false, pairing_fingerprint_command},
      {"generate_pairing_ticket", {}, true, generate_task},
      {"accept_pairing_ticket", {{"ticket", S}}, true, accept_task},
      {"sync_now", {}, true, sync_now_task},
      {"list_peers", {}, true, list_peers_command},
      {"unpair_peer", {{"endpointId", S}}, true, unpair_peer_command},
      {"rename_peer", {{"endpointId", S}, {"nickname", S}}, true, rename_peer_command},
      {"set_device_name", {{"name", S}}, true, set_device_name_command},
  }};
  return table;
}

const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::string: return "a string";
    case ArgType::boolean: return "a boolean";
    case ArgType::string_array: return "an array of strings";
  }
  // Reached only by a value outside the enumeration. Leaving out a default label lets the compiler
  // warn when a new type has no case.
  return "?";
}

bool has_type(const Json& v, ArgType t) {
  switch (t) {
    case ArgType::string: return v.is_string();
    case ArgType::boolean: return v.is_boolean();
    case ArgType::string_array:
      if (!v.is_array()) return false;
      // An empty array passes, since it has no element of another type.
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

// The first argument that is missing or of another type, as the page sees it.
std::optional<std::string> argument_error(const CommandSpec& spec, const Json& args) {
  // The list order decides which error is reported: "save_note" called with an empty object names
  // only `id`, not `title` or `body`.
  for (const ArgSpec& a : spec.args) {
    // Arguments that are not an object count as having no keys. A command with parameters then
    // reports its first one as missing, while a command without parameters accepts them.
    const auto it = args.is_object() ? args.find(a.key) : args.end();
    if (it == args.end())
      return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", a.key, spec.name,
                         spec.name, a.key);
    if (!has_type(*it, a.type))
      return fmt::format("invalid args `{}` for command `{}`: expected {}, got {}", a.key, spec.name,
                         type_name(a.type), it->type_name());
  }
  return std::nullopt;
}

}  // namespace

// The reference points into the call's JSON and lasts no longer than that. `key` must be listed as
// a string in the command's table row, since nothing is checked here.
const std::string& str_arg(const CommandInput& in, const char* key) {
  return in.args.at(key).get_ref<const std::string&>();
}

bool invoke_command(const CommandEnv& env, const shell::CommandCall& call) {
  const auto& table = command_table();
  const auto spec = std::find_if(table.begin(), table.end(), [&](const CommandSpec& s) { return s.name == call.name; });
  if (spec == table.end()) return false;

  if (auto bad = argument_error(*spec, call.args)) {
    call.reply.reject(ErrorKind::InvalidInput, std::move(*bad));
    return true;
  }
  std::shared_ptr<AppState> state;
  // Skipped for "keystore_status" and "pairing_fingerprint", which therefore also work before the
  // state is registered.
  if (spec->needs_state) {
    state = env.state ? env.state->get<AppState>() : nullptr;
    if (!state) {
      call.reply.reject(ErrorKind::Other, fmt::format(
          "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
          spec->name));
      return true;
    }
  }

  // The input borrows the arguments and the environment by reference, which works because the
  // routine finishes before this function returns.
  if (const auto* main = std::get_if<MainRoutine>(&spec->routine)) {
    call.reply.answer((*main)(CommandInput{call.args, std::move(state), env}));
    return true;
  }
  // Tested only after the inline commands, so those can be called without a run time.
  if (env.runtime == nullptr) fatal("a run-time command was called without a run time");
  if (const auto* lane = std::get_if<LaneRoutine>(&spec->routine)) {
    // Taken while `state` still holds its pointer; the capture below moves it into the job.
    AppState& lanes = *state;
    // When the reply cannot carry tags the held tag is dropped, so the routine has no earlier
    // result to point back to.
    auto held = call.reply.takes_tags() ? call.held : std::nullopt;
    // The job may run long after this call returns, so it owns copies of the arguments, the
    // environment and the reply. The copied environment still holds plain pointers, whose targets
    // must outlive the job.
    lanes.listings->run(*env.runtime, [routine = lane->routine, args = call.args, held = std::move(held),
                                       state = std::move(state), env, reply = call.reply] {
      Listing listing = routine(CommandInput{args, state, env, held});
      if (listing.answer) reply.answer(std::move(*listing.answer), std::move(listing.tag));
      else reply.answer_held(std::move(listing.tag));
    });
    return true;
  }
  const TaskRoutine task = std::get<TaskRoutine>(spec->routine);
  // The coroutine reads its captures through the closure object, so the closure has to stay alive
  // until the task ends. It is mutable so that `state` can be moved on.
  env.runtime->spawn([task, state = std::move(state), args = call.args, reply = call.reply]() mutable
                     -> asio::awaitable<void> { reply.answer(co_await task(std::move(state), args)); });
  return true;
}

}  // namespace vael::app
