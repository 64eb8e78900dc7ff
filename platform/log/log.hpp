#pragma once

// Structured logging: every event has a level, a target (a `::`-separated
// module path such as "vael_core::sync"), a message and named fields written
// after it as name=value. The filter comes from VAEL_LOG.

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vael::log {

// Lower is more severe; `off` filters everything.
enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);  // "ERROR" ... "TRACE"

struct Field {
  template <class T>
  Field(std::string_view field_name, const T& field_value)
      : name(field_name), value(fmt::format("{}", field_value)) {}
  std::string_view name;
  std::string value;
};

// A parsed VAEL_LOG value: a default level and per-target levels; the longest
// matching target (itself or a `::` ancestor) wins.
class Filter {
 public:
  // "info", or what the program gave set_default_filter().
  static Filter default_filter();
  // Strict: any invalid directive makes the whole text invalid.
  static std::optional<Filter> parse(std::string_view text);
  // VAEL_LOG when it is set, valid UTF-8 and parses; otherwise the default.
  static Filter from_env();

  Level level_for(std::string_view target) const;
  // The most verbose level any target may log at.
  Level max_level() const;

 private:
  Level default_level_ = Level::error;
  std::vector<std::pair<std::string, Level>> targets_;  // target, level
};

// Makes `filter` what default_filter() gives from now on, and the filter in
// force while nothing was installed: a program quiets targets of its own
// choosing here. After an install, the filter in force changes only with the
// next install. Thread-safe.
void set_default_filter(Filter filter);

// True when NO_COLOR is unset or empty.
bool color_from_env();

// Installs a filter and the colour choice; `sink` replaces standard output
// (tests capture lines with it). Thread-safe, may be called again.
void install(Filter filter, bool color, std::function<void(std::string_view)> sink = {});
// Filter::from_env() and color_from_env(), writing to standard output.
void install_from_env();

namespace detail {
extern std::atomic<int> max_level;  // cheap first check before the target lookup
}

// The one level check every event pays before anything else.
inline bool level_possible(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target);

// Writes one line: time stamp, level, target, message, fields.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);

// A stretch of work, written as two trace-level lines: "enter <name>" with
// the fields when it begins, "exit <name>" when it ends. A span whose target
// is filtered below trace costs one atomic load: VAEL_TRACE_SPAN formats no
// field then. `target` and `name` must outlive the span (literals).
class [[nodiscard]] Span {
 public:
  Span() = default;  // writes nothing
  Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields);
  ~Span() {
    if (!name_.empty()) exit();
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void exit();

  std::string_view target_;
  std::string_view name_;  // empty: nothing to write at the end
};

// The line as written (without the newline), for tests.
std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color);

}  // namespace vael::log

// VAEL_LOG_EVENT(level, target, message, {"name", value}, ...)
// Fields are only formatted when the event passes the filter.
#define VAEL_LOG_EVENT(level, target, message, ...)                                      \
  do {                                                                                   \
    if (::vael::log::level_possible(level) && ::vael::log::enabled(level, target))       \
      ::vael::log::write(level, target, message, {__VA_ARGS__});                         \
  } while (0)

#define VAEL_ERROR(target, message, ...) VAEL_LOG_EVENT(::vael::log::Level::error, target, message, __VA_ARGS__)
#define VAEL_WARN(target, message, ...) VAEL_LOG_EVENT(::vael::log::Level::warn, target, message, __VA_ARGS__)
#define VAEL_INFO(target, message, ...) VAEL_LOG_EVENT(::vael::log::Level::info, target, message, __VA_ARGS__)
#define VAEL_DEBUG(target, message, ...) VAEL_LOG_EVENT(::vael::log::Level::debug, target, message, __VA_ARGS__)
#define VAEL_TRACE(target, message, ...) VAEL_LOG_EVENT(::vael::log::Level::trace, target, message, __VA_ARGS__)

// VAEL_TRACE_SPAN(variable, target, name, {"name", value}, ...): the span
// lives as long as `variable`.
#define VAEL_TRACE_SPAN(variable, target, name, ...)                                              \
  ::vael::log::Span variable = ::vael::log::level_possible(::vael::log::Level::trace) &&          \
                                       ::vael::log::enabled(::vael::log::Level::trace, target)    \
                                   ? ::vael::log::Span(target, name, {__VA_ARGS__})               \
                                   : ::vael::log::Span()
