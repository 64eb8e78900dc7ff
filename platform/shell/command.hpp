#pragma once

// The command-call types: what the page sends and the one answer it gets.
// Nothing here needs GTK, so command code can be tested without a display.
//
// Page message, JSON text:   {"cmd": "<name>", "args": { ... }, "held": "<tag>"}
//   "args" may be absent (then {}), otherwise it must be an object; "held"
//   (absent or null: none) names the result the page holds of the same call.
// Answer, back to the page:  the JSON text of the result, or an error: its
//   message and its kind (kind_name), which the page decides by.
//
// A command may name its result by a tag that changes whenever the result
// could. A page that holds the result of a tag sends the tag with its next
// identical call; when the result is still that one, the answer is the tag
// alone and the page takes its own copy: a long list unchanged since the
// last poll then crosses to the page and is parsed there only once.

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vael::shell {

// Ordered: records keep their fields in the order they are written.
using Json = nlohmann::ordered_json;

// A command's outcome: the JSON result, or the error the page's promise
// rejects with (its message() is the text the page shows).
using Answer = std::expected<Json, Error>;

// What a reply that takes tags is given: an answer and the tag naming its
// result (empty: none), or, when `held`, only the tag of the result the
// caller holds already.
struct Given {
  Answer answer;
  std::string tag;
  bool held = false;
};

// The reply slot of one call. Copies share one slot; the first answer wins and
// later ones are dropped (and reported false). Any thread may answer. When the
// last copy goes away unanswered, the page gets the error "command gave no
// answer" (kind Other), so a promise never hangs.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;
  using TaggedSink = std::function<void(Given)>;

  // `sink` receives exactly one answer, on the thread that gives it; tags
  // are dropped.
  explicit Reply(Sink sink);
  // The same for a sink that keeps tags and takes held answers (the bridge's).
  static Reply tagged(TaggedSink sink);

  bool resolve(Json value) const { return answer(Answer(std::move(value))); }
  bool reject(Error error) const { return answer(std::unexpected(std::move(error))); }
  bool reject(ErrorKind kind, std::string text) const { return reject(Error(kind, std::move(text))); }
  // A text of kind Other.
  bool reject(std::string text) const { return reject(Error(std::move(text))); }
  // False when the slot was already answered.
  bool answer(Answer a) const;
  // `a` with the tag of its result (an error's tag is dropped).
  bool answer(Answer a, std::string tag) const;
  // The result is the one of `tag`, which the caller holds. REQUIRES
  // takes_tags() and that the call came with `tag` held.
  bool answer_held(std::string tag) const;
  bool takes_tags() const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// The text a result reaches the page as: its JSON, with bytes that are not
// UTF-8 replaced by U+FFFD; none when it cannot be written. The bridge makes
// it on the answering thread, so that a large result answered from a task
// costs the main thread only its hand-over.
std::optional<std::string> result_text(const Json& value);

// The text an error reaches the page as: the JSON object {"message": the
// error's message(), "kind": kind_name of its kind}, bytes that are not UTF-8
// in the message replaced by U+FFFD. The page's bridge script turns it back
// into an error whose message is that text.
std::string error_text(const Error& error);

// One call of a named command. `window` is the label of the window whose page
// sent it; `local` is true when that page came from the application's own
// scheme; `held` is the tag of the result the page holds of the same call.
struct CommandCall {
  std::string name;
  Json args = Json::object();
  std::string window;
  bool local = false;
  Reply reply;
  std::optional<std::string> held = std::nullopt;
};

// Receives every application command (the names without a "plugin:" prefix).
// Called on the main thread; it may answer at once or keep the reply and
// answer later from any thread.
using CommandHandler = std::function<void(CommandCall)>;

// The command name, arguments and held tag of a page message.
struct ParsedMessage {
  std::string name;
  Json args;
  std::optional<std::string> held = std::nullopt;
};

// Nesting deeper than this is refused before the JSON parser sees the text.
inline constexpr int kMaxMessageDepth = 64;

// Parses a page message. Errors are texts for the page: not JSON, too deep,
// no "cmd" string, "args" not an object, "held" not a string.
[[nodiscard]] std::expected<ParsedMessage, std::string> parse_message(std::string_view text);

}  // namespace vael::shell
