#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vael {

// The error of the core and the shell: a cause with the steps that led to it.
// Its display form is the contexts, outermost first, then the cause, joined
// by ": " ("open notes table: Table 'notes' already opened at: ...").
class [[nodiscard]] Error {
 public:
  explicit Error(std::string cause) { chain_.push_back(std::move(cause)); }

  // Wraps the error in one more step; returns *this for chaining.
  Error& context(std::string step) & {
    chain_.insert(chain_.begin(), std::move(step));
    return *this;
  }
  Error&& context(std::string step) && {
    chain_.insert(chain_.begin(), std::move(step));
    return std::move(*this);
  }

  std::string message() const;
  // Outermost first; the last entry is the original cause.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& root_cause() const { return chain_.back(); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // contexts outermost first, cause last
};

template <class T>
using Result = std::expected<T, Error>;

// Adds a step to the error of a failed result; passes a success through.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string step) {
  if (!result) result.error().context(std::move(step));
  return result;
}

// Turns any engine error that has a message() into an Error with a context.
template <class E>
Error error_from(const E& e, std::string step) {
  Error err(std::string(e.message()));
  err.context(std::move(step));
  return err;
}

// A broken internal invariant: logs `message` at error level, writes it to
// standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

// How fatal() logs; the logger installs one as soon as it is linked in, as
// this library sits below it. Without one, fatal() only writes to standard
// error. Thread-safe.
using FatalLog = void (*)(std::string_view message);
void set_fatal_log(FatalLog log);

}  // namespace vael
