// The login registration in and outside the sandbox, and which tray icon
// events bring the window.
#include "app/background.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/lib.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/temp_dir.hpp"

namespace vael::app {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a text
// mismatch in the comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private folder, the environment of one case, and the log lines it wrote.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // Clears the variables these cases depend on, so the outcome does not hang on the machine
    // running them. The value is copied into a string before unsetenv, as the pointer from getenv
    // may not outlive that call.
    for (const char* v : {"FLATPAK_ID", "HOME", "XDG_CONFIG_HOME"}) {
      if (const char* now = std::getenv(v)) saved_.emplace_back(v, now);
      unsetenv(v);
    }
    log_.emplace(log::Filter::default_filter());
  }
  void TearDown() override {
    // The capture ends first, and then logging is set up again from the environment.
    log_.reset();
    log::install_from_env();
    fs::current_path(old_cwd_);
    // Unsets all three before restoring the saved ones; a variable that a test set but that was
    // absent beforehand would otherwise leak into later tests.
    for (const char* v : {"FLATPAK_ID", "HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  int count(const std::string& text) const { return int(log_->count(text)); }
  vael::testing::TempDir temp_{"vael-autostart"};  // removed after TearDown, once the old folder is current again
  fs::path dir_ = temp_.path;
  fs::path old_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::optional<vael::testing::LogCapture> log_;
};

// Compared with the whole file, so the order of the lines and the final newline matter too.
constexpr const char* kFiveLines =
    "[Desktop Entry]\nType=Application\nName=Vael\nExec=flatpak run com.vael.notes --background\n"
    "X-Flatpak=com.vael.notes\n";

// The plug-in is null throughout: with FLATPAK_ID set, the entry is written and removed without
// it.
TEST_F(Autostart, SandboxEntryFollowsTheFlag) {
  setenv("FLATPAK_ID", "com.vael.notes", 1);
  setenv("HOME", dir_.c_str(), 1);
  fs::path entry = dir_ / ".config/autostart/vael.desktop";

  update_autostart(nullptr, true);
  EXPECT_EQ(read(entry), kFiveLines);
  EXPECT_EQ(count("flatpak autostart entry updated enabled=true"), 1);

  update_autostart(nullptr, false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::is_directory(entry.parent_path())) << "the folder stays";
  // Turning the flag off with no entry left is not an error. The counts run over the whole test,
  // so the two calls with false add up to 2.
  update_autostart(nullptr, false);
  EXPECT_EQ(count("flatpak autostart entry updated enabled=false"), 2) << "logged again for an absent entry";
  EXPECT_EQ(count("failed"), 0);
}

// An identifier that is not valid UTF-8 falls back to the default one, and without HOME the
// entry's path is taken relative to the current folder.
TEST_F(Autostart, SandboxIdentifierAndHome) {
  struct Case {
    const char* flatpak_id;
    bool home_set;
    const char* id_in_entry;
  } cases[] = {
      {"org.example.Other", true, "org.example.Other"},
      {"\xff\xfe", true, "com.vael.notes"},  // not valid UTF-8
      {"com.vael.notes", false, "com.vael.notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flatpak_id);
    // The pointer difference is the case's index, 0 to 2. Each case gets its own folder, so an
    // entry left by an earlier one cannot satisfy a later check.
    fs::path work = dir_ / std::to_string(&c - cases);
    fs::create_directories(work);
    // Needed for the case without HOME, whose entry then lands in `.config` under this folder
    // instead of wherever the tests were started.
    fs::current_path(work);
    setenv("FLATPAK_ID", c.flatpak_id, 1);
    if (c.home_set) setenv("HOME", (work / "home").c_str(), 1);
    else unsetenv("HOME");
    update_autostart(nullptr, true);
    fs::path entry = (c.home_set ? work / "home" : work) / ".config/autostart/vael.desktop";
    EXPECT_EQ(read(entry), flatpak_autostart_entry(c.id_in_entry));
  }
  // Shows the identifier going into both the Exec line and the X-Flatpak line.
  EXPECT_NE(flatpak_autostart_entry("x.y").find("Exec=flatpak run x.y --background\nX-Flatpak=x.y\n"), std::string::npos);
}

TEST_F(Autostart, FailuresAreLoggedNotReturned) {
  setenv("FLATPAK_ID", "com.vael.notes", 1);
  setenv("HOME", dir_.c_str(), 1);
  // A plain file named `.config` keeps the autostart folder from being created. The temporary
  // stream closes at the end of the statement, so the file is in place before the call.
  std::ofstream(dir_ / ".config") << "a file where the folder should be";
  update_autostart(nullptr, true);
  EXPECT_EQ(count("failed to update flatpak autostart entry"), 1);
  EXPECT_EQ(count("enabled=true"), 1);

  // Without FLATPAK_ID the other path is taken, which needs the plug-in; a null one gives a
  // differently worded log line instead of a crash.
  unsetenv("FLATPAK_ID");
  update_autostart(nullptr, true);
  EXPECT_EQ(count("failed to update autostart registration"), 1) << "no plug-in";
}

TEST_F(Autostart, OutsideTheSandboxThePlugInKeepsTheEntry) {
  // Points the plug-in at a folder inside the test's own directory. Its file takes the application
  // name, `Vael.desktop`, while the sandbox entry is `vael.desktop`.
  setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  shell::Autostart plugin("Vael", "/opt/vael/bin/vael", {"--background"});
  update_autostart(&plugin, true);
  std::string text = read(dir_ / "config/autostart/Vael.desktop");
  // The newline at either end makes this match a complete line, so an extra argument or quoting
  // would fail it.
  EXPECT_NE(text.find("\nExec=/opt/vael/bin/vael --background\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir_ / ".config/autostart/vael.desktop"));
  update_autostart(&plugin, false);
  EXPECT_FALSE(fs::exists(dir_ / "config/autostart/Vael.desktop"));
  EXPECT_EQ(count("autostart registration updated enabled=true"), 1);
  EXPECT_EQ(count("autostart registration updated enabled=false"), 1);
}

// Each case that must not show the window differs from the first in exactly one of kind, button
// and state, so a failure points at the field that is being ignored.
TEST(TrayIconEvent, OnlyALeftReleaseShowsTheWindow) {
  using K = shell::TrayIconEventKind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  struct Case {
    K kind;
    B button;
    S state;
    bool shows;
  } cases[] = {
      {K::click, B::left, S::released, true},   {K::click, B::left, S::pressed, false},
      {K::click, B::right, S::released, false}, {K::click, B::middle, S::released, false},
      {K::double_click, B::left, S::released, false}, {K::enter, B::left, S::released, false},
      {K::move, B::left, S::released, false},   {K::leave, B::left, S::released, false},
  };
  // The streamed difference is the case's index, which tells the rows apart when one fails.
  for (const auto& c : cases)
    EXPECT_EQ(tray_icon_event_shows_window({c.kind, c.button, c.state}), c.shows) << &c - cases;
}

}  // namespace
}  // namespace vael::app
