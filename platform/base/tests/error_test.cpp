#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace vael {
namespace {

TEST(Error, ContextChainDisplay) {
  Error e("Database already open. Cannot acquire lock.");
  e.context("open notes database").context("setup");
  EXPECT_EQ(e.message(), "setup: open notes database: Database already open. Cannot acquire lock.");
  EXPECT_EQ(e.root_cause(), "Database already open. Cannot acquire lock.");
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Error, WithContextOnlyTouchesFailures) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "read frame length"), 5);
  Result<int> bad = std::unexpected(Error("unexpected end of stream"));
  auto wrapped = with_context(bad, "read frame length");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "read frame length: unexpected end of stream");
}

TEST(ErrorDeathTest, FatalAborts) {
  EXPECT_DEATH(fatal("broken invariant: page freed twice"), "broken invariant: page freed twice");
}

TEST(ErrorDeathTest, FatalLogsFirstThroughTheInstalledLog) {
  set_fatal_log([](std::string_view m) { std::fprintf(stderr, "logged <%.*s>\n", int(m.size()), m.data()); });
  EXPECT_DEATH(fatal("page freed twice"), "logged <page freed twice>\nfatal: page freed twice");
  set_fatal_log(nullptr);
}

}  // namespace
}  // namespace vael
