/*
 * Checks which window may run which command, how a plugin's commands become named permissions, and
 * the wildcard matching that window patterns use. The access cases all run against one small table
 * from sample, where a command needs a matching grant and no matching denial.
 */
#include "platform/shell/permission.hpp"

#include <gtest/gtest.h>

namespace vael::shell {
namespace {

PermissionTables sample() {
  PermissionTables t;
  t.allowed_commands["plugin:window|title"] = {CommandGrant{ExecutionContext::local, {"main"}, {}}};
  // The pattern is anchored at the start, so it covers main and mailbox but not xmain.
  t.allowed_commands["plugin:app|version"] = {CommandGrant{ExecutionContext::local, {"ma*"}, {}}};
  t.allowed_commands["plugin:event|emit"] = {CommandGrant{ExecutionContext::local, {"main"}, {}}};
  // Repeats the grant above exactly, so the only thing that can refuse this command is the denial.
  t.denied_commands["plugin:event|emit"] = {CommandGrant{ExecutionContext::local, {"main"}, {}}};
  return t;
}

TEST(AccessCheck, GrantsOnlyListedKeysToTheMainLocalPage) {
  auto t = sample();
  struct Case {
    std::string cmd, window;
    bool local, allowed;
  } cases[] = {
      {"plugin:window|title", "main", true, true},
      {"plugin:window|title", "other", true, false},
      {"plugin:window|title", "main", false, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:barcode-scanner|scan", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|version", "mailbox", true, true},
      {"plugin:app|version", "xmain", true, false},
      {"plugin:event|emit", "main", true, false},  // denial wins
  };
  for (const auto& c : cases) {
    // The result is the refusal text, and an empty optional means access is granted.
    auto refusal = check_access(t, c.cmd, c.window, c.local);
    EXPECT_EQ(!refusal, c.allowed) << c.cmd << " from " << c.window;
    if (refusal) {
      EXPECT_NE(refusal->find(c.cmd), std::string::npos);
      EXPECT_EQ(refusal->find("cancelled"), std::string::npos);
    }
  }
}

TEST(Manifest, TwoPermissionsPerCommand) {
  auto m = manifest_for({"enable", "is_enabled"}, {"allow-enable"});
  // Two commands give an allow and a deny entry each. Underscores turn into hyphens in the
  // permission name, while the command listed inside keeps its own spelling.
  ASSERT_EQ(m.permissions.size(), 4u);
  EXPECT_EQ(m.permissions.at("allow-is-enabled").allowed, std::vector<std::string>{"is_enabled"});
  EXPECT_TRUE(m.permissions.at("allow-is-enabled").denied.empty());
  EXPECT_EQ(m.permissions.at("deny-is-enabled").denied, std::vector<std::string>{"is_enabled"});
  EXPECT_TRUE(m.permissions.at("deny-is-enabled").allowed.empty());
}

TEST(Glob, MatchesWithoutRecursion) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  // The stars take up the x runs around a at index 2, b at index 5 and c at index 8; without the
  // final c the next case must fail.
  EXPECT_TRUE(glob_match("*a*b*c", "xxaxxbxxc"));
  EXPECT_FALSE(glob_match("*a*b*c", "xxaxxbxx"));
  std::string long_text(20000, 'a');
  // No b ever appears, so a matcher that tried every split at each of the 50 stars would
  // practically never finish on 20000 characters.
  EXPECT_FALSE(glob_match(std::string(50, '*') + "b", long_text));
}

}  // namespace
}  // namespace vael::shell
