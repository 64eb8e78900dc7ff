/*
 * Tests the filter's parsing and matching, the environment variables, the line format, the lazy
 * formatting of fields and the per-thread level cache. Most output tests install a sink that
 * collects lines and then compare them with what the filter should let through. The logger's state
 * is shared by the whole process, so tests that install a sink holding references to their locals
 * replace it before those locals go away. Cases that need a process without an install, or that
 * end in an abort, run as death tests in a child process.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "platform/base/error.hpp"

namespace vael::log {
namespace {

// Sets a variable, or unsets it when `value` is null, and restores the earlier state on
// destruction. Only the pointer to the name is kept, so the name must outlive the guard; the
// literals used here do.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv() below may invalidate what getenv() returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The logger quiets no target of its own: the program names those.
TEST(LogDefaultFilter, InfoForEveryTarget) {
  EnvGuard env("VAEL_LOG", nullptr);
  // With VAEL_LOG unset, both ways must give the same filter.
  for (const Filter& f : {Filter::default_filter(), Filter::from_env()}) {
    EXPECT_EQ(f.max_level(), Level::info);
    for (const char* target : {"app", "vael_core::sync", "ruvo_internal", "ruvo_internal::oplog"})
      EXPECT_EQ(f.level_for(target), Level::info) << target;
  }
}

// Before anything is installed the default decides, as in a test program that
// only sets one; after an install only the next install does.
TEST(LogDefaultFilterDeathTest, DecidesUntilTheFirstInstall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing installed yet
  // Runs in the child process, where gtest expectations would not reach the parent. The exit code
  // carries the result instead: 0 only if every check passed.
  const auto check = [] {
    const auto fail = [](const char* what) {
      std::fprintf(stderr, "%s\n", what);
      std::exit(1);
    };
    set_default_filter(*Filter::parse("info,engine_internal=warn"));
    if (!enabled(Level::info, "app") || enabled(Level::info, "engine_internal::oplog")) fail("default not in force");
    install(*Filter::parse("trace"), false, [](std::string_view) {});
    set_default_filter(*Filter::parse("error"));
    // The installed "trace" still decides here, although the default has just become "error".
    if (!enabled(Level::trace, "engine_internal")) fail("a default replaced the installed filter");
    if (Filter::default_filter().max_level() != Level::error) fail("default not kept");
    std::exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Under a default that quiets one target, as a program's start sets it.
class LogFilter : public ::testing::Test {
 protected:
  void SetUp() override { set_default_filter(*Filter::parse("info,engine_internal=warn")); }
  void TearDown() override { set_default_filter(before_); }

 private:
  // Initialised when the fixture is constructed, before SetUp() changes the default, so TearDown()
  // can put the old one back.
  Filter before_ = Filter::default_filter();
};

TEST_F(LogFilter, UnsetUsesDefault) {
  EnvGuard env("VAEL_LOG", nullptr);
  Filter f = Filter::from_env();
  EXPECT_EQ(f.level_for("vael_core::sync"), Level::info);
  EXPECT_EQ(f.level_for("engine_internal"), Level::warn);
  EXPECT_EQ(f.level_for("engine_internal::oplog"), Level::warn);
  // A target that only shares a prefix is not a child.
  EXPECT_EQ(f.level_for("engine_internalx"), Level::info);
}

TEST_F(LogFilter, DirectivesMostSpecificWins) {
  // Levels both rise and fall along the path, which shows that the longest match wins and not the
  // most verbose one: "vael_core::sync::live::x" matches three entries and gets error from the
  // longest.
  auto f = Filter::parse("warn,vael_core=debug,vael_core::sync=trace,vael_core::sync::live=error");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("app"), Level::warn);
  EXPECT_EQ(f->level_for("vael_core"), Level::debug);
  EXPECT_EQ(f->level_for("vael_core::store"), Level::debug);
  EXPECT_EQ(f->level_for("vael_core::sync"), Level::trace);
  EXPECT_EQ(f->level_for("vael_core::sync::live"), Level::error);
  EXPECT_EQ(f->level_for("vael_core::sync::live::x"), Level::error);
  EXPECT_EQ(f->max_level(), Level::trace);
}

TEST_F(LogFilter, InvalidTextFallsBackAsAWhole) {
  // Covers empty text and pieces, unknown or missing levels, and targets that are empty, contain a
  // blank, or begin or end with "::".
  const char* invalid[] = {"",           "info,",        "loud",        "vael_core=loud",
                           "=info",      "a::=info",     "a b=info",    "info,vael_core=debug,x=",
                           "info,,warn", "vael::=debug", "::a=info"};
  for (const char* text : invalid) {
    EXPECT_FALSE(Filter::parse(text)) << text;
    EnvGuard env("VAEL_LOG", text);
    Filter f = Filter::from_env();
    // Info and warn are the fixture's default; seeing both shows that the whole default came back,
    // including its target entry.
    EXPECT_EQ(f.level_for("vael_core"), Level::info) << text;
    EXPECT_EQ(f.level_for("engine_internal"), Level::warn) << text;
  }
  // One bad directive among good ones: the good ones do not apply either.
  EnvGuard env("VAEL_LOG", "trace,vael_core=bogus");
  // Had the valid "trace" been kept, this would be trace.
  EXPECT_EQ(Filter::from_env().level_for("app"), Level::info);
}

TEST_F(LogFilter, NonUtf8FallsBack) {
  // The byte 0xff cannot occur in UTF-8, so from_env() drops the text before parsing it.
  EnvGuard env("VAEL_LOG", "trace,vael\xff=debug");
  EXPECT_EQ(Filter::from_env().level_for("app"), Level::info);
}

TEST_F(LogFilter, EnvValueApplies) {
  EnvGuard env("VAEL_LOG", "debug,ruvo_internal=error");
  Filter f = Filter::from_env();
  EXPECT_EQ(f.level_for("app"), Level::debug);
  // This comes from the variable alone: a filter that parses replaces the default and is not
  // merged with it.
  EXPECT_EQ(f.level_for("ruvo_internal"), Level::error);
}

TEST(LogColor, NoColorRule) {
  {
    EnvGuard env("NO_COLOR", nullptr);
    EXPECT_TRUE(color_from_env());
  }
  {
    EnvGuard env("NO_COLOR", "");
    EXPECT_TRUE(color_from_env());
  }
  {
    EnvGuard env("NO_COLOR", "1");
    EXPECT_FALSE(color_from_env());
  }
}

TEST(LogOutput, FilterDecidesWhatIsWritten) {
  std::vector<std::string> lines;
  install(*Filter::parse("info,engine_internal=warn"), false, [&](std::string_view l) { lines.emplace_back(l); });
  // Of the four events the first and the last pass. VAEL_DEBUG is above info, and the third is
  // info under a target limited to warn.
  VAEL_INFO("vael_core::sync", "synced", {"peer", "ab12"}, {"count", 3});
  VAEL_DEBUG("vael_core::sync", "hidden");
  VAEL_INFO("engine_internal::oplog", "hidden too");
  VAEL_WARN("engine_internal::oplog", "shown");
  // The sink refers to `lines`, so it is replaced before that vector is destroyed.
  install(Filter::default_filter(), true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO vael_core::sync: synced peer=ab12 count=3"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN engine_internal::oplog: shown"), std::string::npos) << lines[1];
}

TEST(LogOutput, FieldsAreNotFormattedBelowTheFilter) {
  int formatted = 0;
  install(Filter::default_filter(), false, [](std::string_view) {});
  auto value = [&] {
    ++formatted;
    return 1;
  };
  // The macro places its arguments inside the level check, so value() is not even called when the
  // event is refused.
  VAEL_TRACE("app", "never", {"x", value()});
  EXPECT_EQ(formatted, 0);
  VAEL_INFO("app", "once", {"x", value()});
  EXPECT_EQ(formatted, 1);
  install(Filter::default_filter(), true);
}

// A span writes its enter and exit lines at trace level only, and formats
// its fields only when it writes them.
TEST(LogOutput, SpansEnterAndExitAtTraceLevel) {
  std::vector<std::string> lines;
  int formatted = 0;
  auto value = [&] {
    ++formatted;
    return 7;
  };
  const auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  // "debug" stops the span at the maximum level. "trace,engine=debug" passes that first check and
  // is stopped by the target lookup, since "engine" covers "engine::txn". "off" stops the event
  // inside as well, which leaves two lines over the three rounds.
  for (const char* filter : {"debug", "trace,engine=debug", "off"}) {
    install(*Filter::parse(filter), false, sink);
    {
      VAEL_TRACE_SPAN(span, "engine::txn", "_commit", {"x", value()});
      VAEL_DEBUG("engine::txn", "inside");
    }
  }
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(lines.size(), 2u);  // "inside", twice
  lines.clear();
  install(*Filter::parse("info,engine::txn=trace"), false, sink);
  {
    VAEL_TRACE_SPAN(outer, "engine::txn", "drop");
    // Declared after `outer`, so destroyed first: the exit lines come in the reverse order of the
    // enter lines.
    VAEL_TRACE_SPAN(inner, "engine::txn", "_commit", {"x", value()});
    VAEL_DEBUG("engine::txn", "inside");
  }
  install(Filter::default_filter(), true);
  // Only `inner` has a field, and its exit line does not repeat it, so value() ran once.
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {"TRACE engine::txn: enter drop", "TRACE engine::txn: enter _commit x=7",
                        "DEBUG engine::txn: inside", "TRACE engine::txn: exit _commit", "TRACE engine::txn: exit drop"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(lines[i].ends_with(want[i])) << lines[i];
}

// enabled() remembers answers per thread; a new filter must win at once, on
// every thread, whatever the target's length or the number of targets.
TEST(LogOutput, EnabledFollowsEachInstalledFilter) {
  // At 135 characters it exceeds the 111 a cache entry can hold, so this target takes the uncached
  // path.
  const std::string long_target = "ruvo_internal::" + std::string(120, 'x');
  // Eight targets compete for four cache entries per thread, so entries get replaced during each
  // pass.
  const std::vector<std::string> targets = {"app",        "vael_core",  "vael_core::sync", "ruvo_internal",
                                            "ruvo_internal::oplog", "a", "b", long_target};
  const std::vector<std::string> filters = {"info,ruvo_internal=warn", "trace", "error,vael_core::sync=debug",
                                            "warn,ruvo_internal=trace,a=off"};
  // Forwards, then backwards: the targets asked last are the first ones
  // asked under the next filter.
  std::vector<std::string> order = targets;
  order.insert(order.end(), targets.rbegin(), targets.rend());
  auto agrees = [&](const Filter& f, const std::string& context) {
    for (const std::string& t : order) {
      // A copy: the answer depends on the text, not on where it lives.
      const std::string copy = t;
      for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
        // level_for() does not use the cache, so it serves as the reference for enabled().
        const bool want = l <= f.level_for(t);
        EXPECT_EQ(enabled(l, t), want) << context << " " << t << " " << level_name(l);
        EXPECT_EQ(enabled(l, copy), want) << context << " copy " << t << " " << level_name(l);
      }
    }
  };
  std::vector<Filter> parsed;
  for (const std::string& text : filters) parsed.push_back(*Filter::parse(text));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    install(parsed[i], false, [](std::string_view) {});
    agrees(parsed[i], filters[i]);
    if (i + 1 == parsed.size()) break;
    // Another thread has answers cached when this thread installs the next filter.
    std::latch cached(1), installed(1);
    std::thread other([&] {
      agrees(parsed[i], "other thread " + filters[i]);
      cached.count_down();
      installed.wait();
      agrees(parsed[i + 1], "other thread " + filters[i + 1]);
    });
    cached.wait();
    install(parsed[i + 1], false, [](std::string_view) {});
    installed.count_down();
    other.join();
  }
  install(Filter::default_filter(), true);
}

// The base library's fatal() logs through the logger at error level, whatever the filter.
TEST(LogDeathTest, FatalIsLoggedAtErrorLevel) {
  // Death tests match what the child writes to standard error, so the sink prints there. The
  // filter is "off", yet the line appears, because write() does not consult the filter.
  EXPECT_DEATH(
      {
        install(*Filter::parse("off"), false,
                [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });
        fatal("page freed twice");
      },
      "ERROR vael::fatal: page freed twice where=platform/log/tests/log_test.cpp:[0-9]+\n");
}

TEST(LogOutput, LineFormWithAndWithoutColor) {
  std::vector<Field> fields{{"note_id", "00ff"}, {"bytes", 12}};
  EXPECT_EQ(format_line("2026-01-02T03:04:05.000006Z", Level::warn, "vael_core::store", "slow", fields, false),
            "2026-01-02T03:04:05.000006Z  WARN vael_core::store: slow note_id=00ff bytes=12");
  std::string colored = format_line("T", Level::error, "t", "m", {}, true);
  EXPECT_NE(colored.find("\x1b[31m"), std::string::npos);
}

}  // namespace
}  // namespace vael::log
