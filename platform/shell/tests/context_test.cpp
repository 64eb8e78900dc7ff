/*
 * Checks that a version needs three numbers without leading zeros, that a suffix may not be empty,
 * and that 1.2.3-rc.1+build.7 splits into rc.1 and build.7.
 */
#include "platform/shell/context.hpp"

#include <gtest/gtest.h>

namespace vael::shell {
namespace {

TEST(Version, ParsesSemanticVersions) {
  auto v = parse_version("0.1.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Version{0, 1, 5, "", ""}));
  auto full = parse_version("1.2.3-rc.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "-1.2.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace vael::shell
