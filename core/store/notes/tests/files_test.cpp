/*
 * Checks on a real file system how the background flag and the storage key file are read, written
 * and refused. Each test works in its own TempDir and plants files, directories or a FIFO there
 * before calling the store's functions. Results are judged by return values, by the error chain's
 * first entry, and by the bytes and permission bits left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/crypto/storage_key.hpp"
#include "core/store/notes/files.hpp"
#include "core/testing/support.hpp"

namespace vael::core {
namespace {

using testing::TempDir;

// Permission bits alone, without the file type. A failed stat gives 0, which matches none of the
// modes expected below, so a missing path fails the comparison.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BackgroundFlagTest, OnlyATrimmedZeroTurnsItOff) {
  struct Case {
    std::string content;
    bool on;
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, while a stray 0xFF or a cut UTF-8
  // sequence (0xC3 alone) counts as content and leaves the flag on. "\xFF" "0" is split because a
  // hex escape would otherwise swallow the 0 as another digit.
  const std::vector<Case> cases = {
      {"0", false},     {"0\n", false},   {" 0 ", false},   {"\t0\r\n", false}, {"0\u00A0", false},
      {"\u3000" "0", false}, {"", true}, {"1", true},      {"00", true},       {"false", true},
      {"off", true},    {"0 0", true},    {"\xFF" "0", true}, {"0\xC3", true},  {"2", true},
  };
  TempDir dir;
  EXPECT_TRUE(read_background_flag(dir.path)) << "no file";
  for (const auto& c : cases) {
    // The temporary stream truncates the previous case's content and closes at the end of this
    // statement, so the bytes are in the file before the read.
    std::ofstream(dir.path / "background.enabled", std::ios::binary) << c.content;
    EXPECT_EQ(read_background_flag(dir.path), c.on) << "content: \"" << c.content << "\"";
  }
  // Not a file at all: on, and a FIFO does not block the read.
  TempDir odd;
  std::filesystem::create_directory(odd.path / "background.enabled");
  EXPECT_TRUE(read_background_flag(odd.path)) << "directory";
  // mkfifo fails on a path that already exists, so the directory has to go first.
  std::filesystem::remove(odd.path / "background.enabled");
  ASSERT_EQ(::mkfifo((odd.path / "background.enabled").c_str(), 0600), 0);
  EXPECT_TRUE(read_background_flag(odd.path)) << "FIFO";
}

TEST(BackgroundFlagTest, WritesOneByteAtOwnerOnlyModeCreatingTheDirectory) {
  TempDir dir;
  // Two missing levels, so that the mode of the intermediate directory is checked as well as that
  // of the last.
  auto data = dir.path / "a" / "b";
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
  // With an entry inside, the directory cannot be cleared by a plain remove either.
  std::ofstream(dir.path / "storage.key" / "x") << "x";
  EXPECT_FALSE(write_storage_key_file(dir.path, StorageKey{}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "storage.key.tmp"));
}

}  // namespace
}  // namespace vael::core
