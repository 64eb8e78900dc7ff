/*
 * Turns the text of a page message into a checked command, and carries one outcome back. Copies of
 * a Reply share a Slot, whose atomic flag lets the first answer through to the sink and turns
 * later ones away; if none came, the Slot's destructor sends an error itself. result_text and
 * error_text write the outcome as JSON text for whoever delivers it.
 */
#include "platform/shell/command.hpp"

#include <atomic>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

namespace vael::shell {

// Exactly one of the sinks is set.
struct Reply::Slot {
  Slot(Sink s, TaggedSink t) : sink(std::move(s)), tagged(std::move(t)) {}
  ~Slot() {
    // Runs on whichever thread drops the last copy, so the sink must be callable from there. It
    // must not throw either, as an exception leaving a destructor ends the program.
    if (!done.exchange(true)) give(Given{std::unexpected(Error("command gave no answer")), {}, false});
  }
  void give(Given g) {
    if (tagged) tagged(std::move(g));
    else if (sink) sink(std::move(g.answer));
  }
  Sink sink;
  TaggedSink tagged;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : slot_(std::make_shared<Slot>(std::move(sink), nullptr)) {}

Reply Reply::tagged(TaggedSink sink) {
  // The constructor wants a plain sink, so an empty one makes a first slot that the next line
  // replaces. When that slot is destroyed, give finds neither sink set and sends nothing.
  Reply r(Sink{});
  r.slot_ = std::make_shared<Slot>(nullptr, std::move(sink));
  return r;
}

namespace {
bool first_answer(std::atomic<bool>& done) {
  // exchange reads and sets the flag in one step, so two threads answering at once cannot both see
  // false.
  if (!done.exchange(true)) return true;
  VAEL_DEBUG("vael_shell::bridge", "second answer to a command dropped");
  return false;
}
}  // namespace

bool Reply::answer(Answer a) const { return answer(std::move(a), std::string()); }

bool Reply::answer(Answer a, std::string tag) const {
  if (!first_answer(slot_->done)) return false;
  if (!a) tag.clear();
  slot_->give(Given{std::move(a), std::move(tag), false});
  return true;
}

bool Reply::answer_held(std::string tag) const {
  // A plain sink is passed only the answer, which is a null Json here, and would take that for the
  // result. The check precedes first_answer, so the slot is not yet claimed.
  if (!takes_tags()) fatal("a held answer for a reply that takes no tags");
  if (!first_answer(slot_->done)) return false;
  slot_->give(Given{Json(), std::move(tag), true});
  return true;
}

bool Reply::takes_tags() const { return static_cast<bool>(slot_->tagged); }

// Only a snapshot: another thread may answer right after this returns false, so rely on what
// answer returns to learn who was first.
bool Reply::answered() const { return slot_->done.load(); }

std::optional<std::string> result_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
}

std::string error_text(const Error& error) {
  Json e = Json::object();
  e["message"] = error.message();
  e["kind"] = std::string(kind_name(error.kind()));
  // The fixed text makes sure the page still gets a message and a kind when the error itself
  // cannot be written.
  return result_text(e).value_or(R"({"message":"command failed","kind":"other"})");
}

namespace {

// Depth of brackets outside strings; stops counting once past the limit.
bool within_depth(std::string_view text, int limit) {
  // {"a":[1]} reaches depth 2. Brackets are not matched by kind, and stray closing ones may take
  // the count below zero; refusing such text is left to the parser.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') --depth;
  }
  return true;
}

}  // namespace

std::expected<ParsedMessage, std::string> parse_message(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("malformed command message: not UTF-8"));
  if (!within_depth(text, kMaxMessageDepth))
    return std::unexpected(std::string("malformed command message: nested too deeply"));
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("malformed command message: not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("malformed command message: not an object"));
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("malformed command message: no command name"));
  ParsedMessage out{cmd->get<std::string>(), Json::object()};
  auto args = doc.find("args");
  // Absent and null arguments both leave the empty object set above.
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(std::string("malformed command message: arguments are not an object"));
    out.args = std::move(*args);
  }
  auto held = doc.find("held");
  if (held != doc.end() && !held->is_null()) {
    if (!held->is_string()) return std::unexpected(std::string("malformed command message: held is not a string"));
    out.held = held->get<std::string>();
  }
  return out;
}

}  // namespace vael::shell
