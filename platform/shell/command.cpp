#include "platform/shell/command.hpp"

#include <atomic>

#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

namespace vael::shell {

struct Reply::Slot {
  explicit Slot(Sink s) : sink(std::move(s)) {}
  ~Slot() {
    if (!done.exchange(true) && sink) sink(std::unexpected(Error("command gave no answer")));
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Reply::Reply(Sink sink) : slot_(std::make_shared<Slot>(std::move(sink))) {}

bool Reply::answer(Answer a) const {
  if (slot_->done.exchange(true)) {
    VAEL_DEBUG("vael_shell::bridge", "second answer to a command dropped");
    return false;
  }
  if (slot_->sink) slot_->sink(std::move(a));
  return true;
}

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
  return result_text(e).value_or(R"({"message":"command failed","kind":"other"})");
}

namespace {

// Depth of brackets outside strings; stops counting once past the limit.
bool within_depth(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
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
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("malformed command message: not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("malformed command message: not an object"));
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("malformed command message: no command name"));
  ParsedMessage out{cmd->get<std::string>(), Json::object()};
  auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(std::string("malformed command message: arguments are not an object"));
    out.args = std::move(*args);
  }
  return out;
}

}  // namespace vael::shell
