/*
 * Checks the autostart entry by writing it under a temporary home and reading it back the way a
 * desktop would. The fixture redirects the environment first, the tests then enable and disable an
 * entry, and exec_words undoes the layers of quoting so that the arguments can be compared with
 * the ones passed in.
 */
#include "platform/shell/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.hpp"

namespace vael::shell {
namespace {

namespace fs = std::filesystem;

struct TempHome : ::testing::Test {
  void SetUp() override {
    setenv("HOME", dir.c_str(), 1);
    // A value inherited from the user's session, or left by the last test below, would take the
    // entry out of the temporary home.
    unsetenv("XDG_CONFIG_HOME");
  }
  vael::testing::TempDir home{"vael-autostart"};
  fs::path dir = home.path;
};

// The Exec line as the desktop reads it: key-file unescaping, shell-style words, field codes.
std::vector<std::string> exec_words(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  std::vector<std::string> out;
  gchar** argv = nullptr;
  if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
    for (int i = 0; argv[i]; ++i) {
      // The launcher's field-code pass turns "%%" into "%".
      std::string w = argv[i];
      // Removes one sign of each pair and steps past the other, so four signs become two and not
      // one.
      for (size_t at = 0; (at = w.find("%%", at)) != std::string::npos; ++at) w.erase(at, 1);
      out.push_back(w);
    }
  // argv is still null if parsing failed; g_strfreev accepts that, and the empty list then fails
  // the caller's comparison.
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(kf);
  return out;
}

TEST_F(TempHome, EnableWritesEntryPassingExactlyTheArguments) {
  Autostart a("Vael", "/opt/vael/bin/vael", {"--background"});
  ASSERT_TRUE(a.enable());
  fs::path entry = dir / ".config/autostart/Vael.desktop";
  EXPECT_EQ(a.entry_path(), entry);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(exec_words(entry), (std::vector<std::string>{"/opt/vael/bin/vael", "--background"}));
  EXPECT_TRUE(*a.is_enabled());
  ASSERT_TRUE(a.enable()) << "enabling again rewrites the entry";
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(entry.parent_path()));
  EXPECT_TRUE(a.disable()) << "a missing entry is success";
  EXPECT_FALSE(*a.is_enabled());
}

TEST_F(TempHome, AwkwardPathsSurviveTheExecLine) {
  // Puts spaces, quotes, a dollar sign, backticks, a backslash and a percent sign in one path. The
  // file is never created, so enabling must not depend on it.
  std::string exe = (dir / "odd dir/with \"quote\" $HOME `x` \\ 100%/vael").string();
  Autostart a("Vael", exe, {"--background", "two words"});
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(exec_words(a.entry_path()), (std::vector<std::string>{exe, "--background", "two words"}));
}

TEST_F(TempHome, FollowsXdgConfigHomeAndReportsFailures) {
  setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  Autostart a("Vael", "/usr/bin/vael", {"--background"});
  EXPECT_EQ(a.entry_path(), dir / "cfg/autostart/Vael.desktop");
  // The temporary stream closes at the end of the statement, leaving a regular file where the
  // autostart folder's parent would have to be.
  std::ofstream(dir / "cfg") << "a file where the folder should be";
  auto r = a.enable();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("create"), std::string::npos);
}

}  // namespace
}  // namespace vael::shell
