/*
 * Decides which events are logged and writes them as single lines to a sink or to standard output.
 * One process-wide state, guarded by a shared mutex, holds the filter, the colour choice and the
 * outputs; installing a filter also updates two atomics, the highest level possible and a
 * generation number. An event is checked first against that highest level, then by enabled(),
 * which answers from a per-thread cache or asks the filter under the shared lock, and only then
 * reaches write(). write() itself checks no level, so callers have to do so first.
 */
#include "platform/log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace vael::log {

namespace detail {
// Has to agree with kDefaultFilter, since events are checked against it before any filter has been
// put in force.
std::atomic<int> max_level{static_cast<int>(Level::info)};
}

namespace {
// Bumped by every install; a cached level from an older generation is stale.
// Starts at 1 so that a zeroed cache entry never matches.
std::atomic<std::uint64_t> filter_generation{1};
}  // namespace

namespace {

// Until the program names its own default.
constexpr std::string_view kDefaultFilter = "info";

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
  std::string lower(s);
  // Only ASCII letters are folded, so "WARN" and "Warn" both match whatever the locale.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto [name, level] : names)
    if (lower == name) return level;
  return std::nullopt;
}

// Segments of letters, digits, '_' and '-', joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  size_t i = 0;
  while (i < t.size()) {
    size_t start = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-')) ++i;
    if (i == start) return false;
    if (i == t.size()) return true;
    // For "a:b" the two characters here are ":b", so a single colon is refused. "a::" passes this
    // test and fails at the end-of-text check below.
    if (t.substr(i, 2) != "::") return false;
    i += 2;
    if (i == t.size()) return false;
  }
  return true;
}

// "engine" covers "engine" and "engine::txn", but not "enginex", where "x" follows instead of
// "::".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct State {
  std::shared_mutex lock;  // "log": guards the fields below
  Filter fallback = *Filter::parse(kDefaultFilter);  // what default_filter() gives
  // Initialised from `fallback`, so it must stay declared after it.
  Filter filter = fallback;                          // in force
  bool installed = false;                            // filter came from install()
  bool color = true;
  std::function<void(std::string_view)> sink;
  std::shared_ptr<spdlog::logger> out;
};

// Built on first use, so logging also works from the initialisers of other static objects.
State& state() {
  static State s;
  return s;
}

// REQUIRES: s.lock held exclusively.
void put_in_force(State& s, Filter filter) {
  // Stored before the release increment, so a thread that acquires the new generation also sees
  // the new maximum.
  detail::max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
  filter_generation.fetch_add(1, std::memory_order_release);
  s.filter = std::move(filter);
}

std::shared_ptr<spdlog::logger> make_stdout_logger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("vael", sink);
  // The line arrives complete with its own time stamp and level, so spdlog must add nothing but
  // the newline.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::string timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  // The remainder is the part below one second: 1.5 s since the epoch gives 500000.
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

Filter Filter::default_filter() {
  auto& s = state();
  std::shared_lock guard(s.lock);
  return s.fallback;
}

void set_default_filter(Filter filter) {
  auto& s = state();
  std::unique_lock guard(s.lock);
  // Until the first install the default is what decides.
  if (!s.installed) put_in_force(s, filter);
  s.fallback = std::move(filter);
}

std::optional<Filter> Filter::parse(std::string_view text) {
  // Without a bare level the default stays at error: "vael_core=debug" leaves other targets at
  // error.
  Filter f;
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view d = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Surrounding blanks are tolerated, nothing else.
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    // Also catches a trailing comma: "info," leaves an empty last piece, which makes the whole
    // text invalid.
    if (d.empty()) return std::nullopt;
    size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(d);
      if (!level) return std::nullopt;
      f.default_level_ = *level;
    } else {
      std::string_view target = d.substr(0, eq);
      // The split is at the first '=', so "a=b=info" asks for a level named "b=info" and fails.
      auto level = parse_level(d.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      bool replaced = false;
      // A repeated target keeps one entry with the last level: "a=info,a=debug" gives debug.
      // level_for() can therefore ignore the order of entries, as two covering entries of equal
      // length would be the same text.
      for (auto& [t, l] : f.targets_)
        if (t == target) l = *level, replaced = true;
      if (!replaced) f.targets_.emplace_back(std::string(target), *level);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return f;
}

Filter Filter::from_env() {
  const char* raw = std::getenv("VAEL_LOG");
  if (raw == nullptr || !is_valid_utf8(raw)) return default_filter();
  auto parsed = parse(raw);
  return parsed ? *parsed : default_filter();
}

Level Filter::level_for(std::string_view target) const {
  Level best = default_level_;
  size_t best_len = 0;
  for (const auto& [t, l] : targets_) {
    // With "warn,a=debug,a::b=error", the target "a::b::c" is covered by both entries and gets
    // error from the longer one, although debug is more verbose.
    if (t.size() >= best_len && covers(t, target)) {
      best = l;
      best_len = t.size();
    }
  }
  return best;
}

Level Filter::max_level() const {
  Level m = default_level_;
  for (const auto& entry : targets_)
    if (entry.second > m) m = entry.second;
  return m;
}

bool color_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void install(Filter filter, bool color, std::function<void(std::string_view)> sink) {
  auto& s = state();
  std::unique_lock guard(s.lock);
  put_in_force(s, std::move(filter));
  s.installed = true;
  s.color = color;
  s.sink = std::move(sink);
  // The logger is made once and kept, so switching to a sink and back reuses it.
  if (!s.sink && !s.out) s.out = make_stdout_logger();
}

// from_env() may take the state's lock shared and has released it by the time install() takes it
// exclusively.
void install_from_env() { install(Filter::from_env(), color_from_env()); }

namespace {

// A few (target text, level) answers per thread, so that a hot event site
// whose level passes max_level pays neither the lock nor the target match.
struct CachedLevel {
  std::uint64_t generation;  // filter_generation when computed; 0: empty
  // One byte is enough, as cached targets have at most 111 characters.
  std::uint8_t size;
  char text[111];
  Level level;
};
constexpr std::size_t kCachedTargets = 4;

struct LevelCache {
  CachedLevel entries[kCachedTargets];
  std::size_t next;  // round-robin victim
};

thread_local LevelCache level_cache{};

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  const std::uint64_t generation = filter_generation.load(std::memory_order_acquire);
  LevelCache& cache = level_cache;
  // Longer targets skip the cache and take the lock on each call.
  const bool cacheable = target.size() <= sizeof(CachedLevel::text);
  if (cacheable) {
    // Compares the text and not its address, so targets built at run time hit as well. The entry
    // holds the allowed level, so one entry answers for all levels of its target.
    for (const CachedLevel& e : cache.entries)
      if (e.generation == generation && e.size == target.size() && target == std::string_view(e.text, e.size))
        return level <= e.level;
  }
  auto& s = state();
  std::shared_lock guard(s.lock);
  const Level allowed = s.filter.level_for(target);
  if (cacheable) {
    // Read again under the lock: install bumps it while holding the lock
    // exclusively, so this is the generation of the filter just consulted.
    CachedLevel& e = cache.entries[cache.next++ % kCachedTargets];
    e.generation = filter_generation.load(std::memory_order_relaxed);
    e.size = static_cast<std::uint8_t>(target.size());
    std::copy(target.begin(), target.end(), e.text);
    e.level = allowed;
  }
  return level <= allowed;
}

std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool color) {
  std::string line;
  if (color) {
    // Levels are padded to five characters, so INFO and WARN get a leading space and the targets
    // line up.
    line = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", timestamp, level_color(level),
                       level_name(level), target, message);
  } else {
    line = fmt::format("{} {:>5} {}: {}", timestamp, level_name(level), target, message);
  }
  for (const auto& f : fields) {
    if (color)
      line += fmt::format(" \x1b[3m{}\x1b[0m={}", f.name, f.value);
    else
      line += fmt::format(" {}={}", f.name, f.value);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  std::shared_lock guard(s.lock);
  std::string line = format_line(timestamp_now(), level, target, message, std::vector<Field>(fields), s.color);
  if (s.sink) {
    // Runs under the shared lock: several threads may be in the sink at once, and a sink must not
    // call install(), which needs the same lock exclusively.
    s.sink(line);
    return;
  }
  if (!s.out) {
    // Nothing installed yet: write to standard output all the same.
    guard.unlock();
    std::unique_lock w(s.lock);
    if (!s.out) s.out = make_stdout_logger();
    w.unlock();
    guard.lock();
  }
  // spdlog's level is fixed at info because the real one is already in the text. Passed as a plain
  // string, the line is not read as a format, so braces in a message are harmless.
  s.out->info(line);
}

Span::Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : target_(target), name_(name) {
  // No level check here: VAEL_TRACE_SPAN makes it before choosing this constructor.
  write(Level::trace, target_, fmt::format("enter {}", name_), fields);
}

// The filter is not asked again, so a span that wrote its enter line also writes its exit line if
// the filter changed meanwhile.
void Span::exit() { write(Level::trace, target_, fmt::format("exit {}", name_), {}); }

namespace {

// The base library sits below the logger: fatal() logs through it once it is
// linked in.
void log_fatal(std::string_view message, std::string_view where) {
  write(Level::error, "vael::fatal", message, {{"where", where}});
}
// The variable exists only so that its initialiser registers the hook during static
// initialisation.
[[maybe_unused]] const bool fatal_logs = (set_fatal_log(&log_fatal), true);

}  // namespace

}  // namespace vael::log
