// The real shell under a private desktop (Xvfb, openbox, a private session bus),
// driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include "platform/shell/tests/harness/harness.hpp"

namespace vael::shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ShellGui : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = Desktop::start(&why);
    if (!desktop_) GTEST_SKIP() << "no private desktop: " << why;
  }
  std::unique_ptr<ShellUnderTest> launch(const Env& extra = {}, const std::vector<std::string>& args = {},
                                         bool driver = true) {
    std::string why;
    auto s = ShellUnderTest::start(*desktop_, VAEL_SHELL_FIXTURE, args, extra, &why, driver);
    if (!s) ADD_FAILURE() << why;
    return s;
  }
  std::unique_ptr<Desktop> desktop_;
};

TEST_F(ShellGui, BridgeAnswersFromThePage) {
  auto s = launch();
  ASSERT_TRUE(s);
  std::string err;
  auto r = s->run("return window.bridgeAtFirstScript;", &err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(*r, "function");
}

}  // namespace
}  // namespace vael::shell::testing
