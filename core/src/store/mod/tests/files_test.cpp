/*
 * Checks the two small files kept in the store directory: the background flag and the storage key.
 * The flag tests cover which contents count as off and what a write leaves on disk. The key tests
 * cover failing writes and a writer killed part-way, using a forked child that the parent stops
 * after a random delay. The file modes are checked as well, since both files must be readable by
 * their owner alone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "core/src/crypto/storage_key.hpp"
#include "core/src/store/mod/files.hpp"
#include "core/src/testing/support.hpp"

namespace vael::core {
namespace {

using testing::TempDir;

// Keeps the permission bits and drops the file type. A failed stat gives 0, which matches none of
// the modes expected below.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BackgroundFlagTest, OnlyATrimmedZeroTurnsItOff) {
  struct Case {
    std::string content;
    bool on;
  };
  // Whitespace around the zero is trimmed, including U+00A0 and U+3000. An empty file, a second
  // digit, a word or a stray byte such as 0xFF leaves the flag on, as does a missing file.
  const std::vector<Case> cases = {
      {"0", false},     {"0\n", false},   {" 0 ", false},   {"\t0\r\n", false}, {"0\u00A0", false},
      {"\u3000" "0", false}, {"", true}, {"1", true},      {"00", true},       {"false", true},
      {"off", true},    {"0 0", true},    {"\xFF" "0", true}, {"0\xC3", true},  {"2", true},
  };
  TempDir dir;
  EXPECT_TRUE(read_background_flag(dir.path)) << "no file";
  for (const auto& c : cases) {
    std::ofstream(dir.path / "background.enabled", std::ios::binary) << c.content;
    EXPECT_EQ(read_background_flag(dir.path), c.on) << "content: \"" << c.content << "\"";
  }
}

TEST(BackgroundFlagTest, WritesOneByteAtOwnerOnlyModeCreatingTheDirectory) {
  TempDir dir;
  auto data = dir.path / "a" / "b";
  // Neither "a" nor "b" exists yet, so the write has to create both levels, each with mode 0700.
  ASSERT_TRUE(write_background_flag(data, false).has_value());
  auto file = data / "background.enabled";
  EXPECT_EQ(read_file(file), "0");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path / "a"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_FALSE(read_background_flag(data));
  ASSERT_TRUE(write_background_flag(data, true).has_value());
  EXPECT_EQ(read_file(file), "1");
  EXPECT_TRUE(read_background_flag(data));

  // A path through a regular file cannot become a directory.
  std::ofstream(dir.path / "plain") << "x";
  auto r = write_background_flag(dir.path / "plain", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().front(), "create store dir " + (dir.path / "plain").string());
}

TEST(StorageKeyFileTest, WriteFailureNamesTheKeyFile) {
  TempDir dir;
  std::ofstream(dir.path / "plain") << "x";
  auto r = write_storage_key_file(dir.path / "plain", StorageKey{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().front(), "write storage key file " + (dir.path / "plain" / "storage.key").string());
  // A directory where the key file should be: the rename fails, no temporary file stays.
  std::filesystem::create_directory(dir.path / "storage.key");
  // With an entry inside, the directory cannot be replaced by renaming a file onto it.
  std::ofstream(dir.path / "storage.key" / "x") << "x";
  EXPECT_FALSE(write_storage_key_file(dir.path, StorageKey{}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "storage.key.tmp"));
}

// A writer killed anywhere leaves no key file or the whole key, never a
// short or empty one.
TEST(StorageKeyFileTest, KillAtRandomPointsLeavesNoneOrWholeKey) {
  StorageKey key;
  // The bytes run from 1 to 32, so a short, zeroed or shuffled file differs from the key.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i + 1);
  // Kill points spread over one write's duration, measured here.
  auto started = std::chrono::steady_clock::now();
  {
    TempDir probe;
    ASSERT_TRUE(write_storage_key_file(probe.path, key).has_value());
  }
  // The delays reach one and a half times the measured duration, so some kills can land after the
  // write has ended: 400 us measured gives a range of 600. The minimum of 1 keeps the modulo below
  // from dividing by zero.
  auto span_us = std::max<long>(
      1, 3 * std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() / 2);
  std::mt19937 rng(12345);
  int whole = 0, none = 0;
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe just before it writes, so the parent's delay does not
    // include the time the fork takes. It leaves by _exit, which skips the destructors and thus
    // the removal of the directory under test.
    if (child == 0) {
      char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(2);
      auto r = write_storage_key_file(dir.path, key);
      ::_exit(r ? 0 : 1);
    }
    char go;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span_us));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it has ended before the directory is inspected.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto path = dir.path / "storage.key";
    if (!std::filesystem::exists(path)) {
      ++none;
      continue;
    }
    auto content = read_file(path);
    ASSERT_EQ(content, std::string(key.bytes.begin(), key.bytes.end())) << "round " << round;
    EXPECT_EQ(mode_of(path), 0600u);
    ++whole;
  }
  // The split depends on timing, so it is printed and not asserted.
  std::cout << "rounds with no file " << none << ", with the whole key " << whole << "\n";
}

}  // namespace
}  // namespace vael::core
