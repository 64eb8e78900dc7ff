#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vael {

// What sort of failure an error is, for code that acts on it (the page among
// them); the message is for people. Keep the set small: a kind earns its place
// only when some caller decides by it.
enum class ErrorKind : std::uint8_t {
  Other,          // none of the below
  NotFound,       // the thing named is not there (a note, an attachment, a command)
  InvalidInput,   // what the caller gave is refused (an id, an argument, a ticket)
  Damaged,        // stored or received bytes contradict their format
  Busy,           // held elsewhere for now (a database open in another process)
  RefusedByPeer,  // the other device said no, or closed on us
  Io,             // the disk, the network or another resource of the system failed
  Cancelled,      // stopped before its end (by the user, or a wait given up)
  TimedOut,       // no answer within the time allowed
  Denied,         // this program's own rules do not let the caller do it
};

// The kind's name as the page reads it: "other", "not_found", "invalid_input",
// "damaged", "busy", "refused_by_peer", "io", "cancelled", "timed_out", "denied".
std::string_view kind_name(ErrorKind kind);
// The kind of a name kind_name gives; none for any other text.
std::optional<ErrorKind> kind_from_name(std::string_view name);

// The error of the core and the shell: a cause with the steps that led to it,
// and its kind. Its display form is the contexts, outermost first, then the
// cause, joined by ": " ("open notes table: Table 'notes' already opened
// at: ..."). Contexts never change the kind.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string cause) { chain_.push_back(std::move(cause)); }
  Error(ErrorKind kind, std::string cause) : kind_(kind) { chain_.push_back(std::move(cause)); }

  // Wraps the error in one more step; returns *this for chaining.
  Error& context(std::string step) & {
    chain_.insert(chain_.begin(), std::move(step));
    return *this;
  }
  Error&& context(std::string step) && {
    chain_.insert(chain_.begin(), std::move(step));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  std::string message() const;
  // Outermost first; the last entry is the original cause.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& root_cause() const { return chain_.back(); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::vector<std::string> chain_;  // contexts outermost first, cause last
};

// "<message> (<kind name>)", for test failures and diagnostics.
std::ostream& operator<<(std::ostream& out, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

// Adds a step to the error of a failed result; passes a success through.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string step) {
  if (!result) result.error().context(std::move(step));
  return result;
}

// An engine error's kind: `error_kind(e)`, found beside the error's own type
// (declared in the same header, so that every caller sees the same one), or
// Other for a type that declares none.
template <class E>
ErrorKind kind_of(const E& e) {
  if constexpr (requires { { error_kind(e) } -> std::same_as<ErrorKind>; }) return error_kind(e);
  else return ErrorKind::Other;
}

// Turns any engine error that has a message() into an Error with a context,
// keeping the engine's kind.
template <class E>
Error error_from(const E& e, std::string step) {
  Error err(kind_of(e), std::string(e.message()));
  err.context(std::move(step));
  return err;
}

// A broken internal invariant: logs `message` with the place of the call at
// error level, writes both to standard error and aborts. Many calls share a
// message; the place tells them apart.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// How fatal() logs; the logger installs one as soon as it is linked in, as
// this library sits below it. Without one, fatal() only writes to standard
// error. `where` is "file:line", the file from the repository's root.
// Thread-safe.
using FatalLog = void (*)(std::string_view message, std::string_view where);
void set_fatal_log(FatalLog log);

}  // namespace vael
