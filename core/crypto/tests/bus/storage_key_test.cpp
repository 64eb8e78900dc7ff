/*
 * Checks loading and persisting of the storage key in two environments: beside a working keyring,
 * and on a bus where no secret service answers. Helpers plant known bytes in the keyring or the
 * key file, and captured log lines show which route was taken and that the key was not printed.
 * The keyring tests share one entry, so each puts it into the state it needs before it loads. The
 * crash test starts this same binary again as a child, kills it during a persist and examines what
 * is left in the directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "core/crypto/storage_key.hpp"
#include "core/testing/support.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/secret/secret_store.hpp"
#include "platform/testing/keyring_control.hpp"

namespace vael::core {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Bytes step by 7 and wrap at 256: `key_of(200)` starts 200, 207 and reaches 0 at index 8. As 7 is
// odd, the 32 bytes of a key all differ, so a shifted or repeated copy cannot compare equal.
StorageKey key_of(std::uint8_t first) {
  StorageKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(first + 7 * i);
  return k;
}

// Replaces what the file held. An empty vector still creates a file of zero bytes, which the
// "empty" case below needs.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::uint8_t> vec(const StorageKey& k) { return {k.bytes.begin(), k.bytes.end()}; }

// A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
void set_keyring(const std::vector<std::uint8_t>& secret) {
  auto entry = secret::SecretEntry::open("vael", "storage-key");
  ASSERT_TRUE(entry.has_value()) << entry.error().reason;
  ASSERT_TRUE(entry->write(secret).has_value());
}

// No line may hold the key, raw or as hex.
void expect_no_key_in(const LogCapture& logs, const StorageKey& key) {
  std::string raw(key.bytes.begin(), key.bytes.end());
  auto hex = crypto::to_hex(key.bytes);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
    // Looks for the first 8 bytes only, so that a line holding just the beginning of the raw key
    // is caught as well.
    EXPECT_EQ(line.find(raw.substr(0, 8)), std::string::npos) << line;
  }
}

// ---- beside a real gnome-keyring on a private bus ----

TEST(StorageKeyWithKeyring, KeyringKeyWinsAndTheFileIsNotRead) {
  auto keyring_key = key_of(1), file_key = key_of(100);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  // A 31-byte file would fail the load if it were read.
  const std::vector<Case> cases = {{"another key", vec(file_key)}, {"a short file", std::vector<std::uint8_t>(31, 7)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture logs;
    set_keyring(vec(keyring_key));
    write_file(dir.path / "storage.key", c.file);
    auto load = load_storage_key(dir.path);
    ASSERT_TRUE(load.has_value()) << load.error().message();
    ASSERT_TRUE(load->key.has_value());
    EXPECT_TRUE(*load->key == keyring_key);
    EXPECT_EQ(load->keyring, KeyringState::Found);
    EXPECT_TRUE(logs.has({"loaded storage key from OS keyring"}));
    // Both messages that the file lookup can log contain these words, so finding them would mean
    // the loader had gone past the keyring.
    EXPECT_FALSE(logs.has({"key file"}));
    expect_no_key_in(logs, keyring_key);
    expect_no_key_in(logs, file_key);
  }
}

TEST(StorageKeyWithKeyring, ShortKeyringEntryFallsBackToTheFile) {
  TempDir dir;
  LogCapture logs;
  auto file_key = key_of(50);
  set_keyring(std::vector<std::uint8_t>(16, 0xAB));
  write_file(dir.path / "storage.key", vec(file_key));
  auto load = load_storage_key(dir.path).value();
  ASSERT_TRUE(load.key.has_value());
  EXPECT_TRUE(*load.key == file_key);
  EXPECT_EQ(load.keyring, KeyringState::WrongLength);
  EXPECT_TRUE(logs.has({"WARN", "keyring storage-key entry is not 32 bytes; ignoring it", "bytes=16"}));
  EXPECT_TRUE(logs.has({"loaded storage key from key file"}));
  // The entry is left as it was.
  EXPECT_EQ(secret::SecretEntry::open("vael", "storage-key")->read().value()->size(), 16u);
}

TEST(StorageKeyWithKeyring, NeitherPlaceHoldsAKey) {
  TempDir dir;
  LogCapture logs;
  // An entry left by another test would be found here, so it is removed first. The helper returns
  // an error text, and an empty one means success.
  ASSERT_EQ(secret::testing::clear_entry("vael", "storage-key"), "");
  auto load = load_storage_key(dir.path);
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->keyring, KeyringState::NoEntry);
  EXPECT_FALSE(load->key.has_value());
  EXPECT_TRUE(logs.has({"no storage key in OS keyring"}));
  EXPECT_TRUE(logs.has({"no storage key file"}));
}

TEST(StorageKeyWithKeyring, PersistKeepsTheKeyInTheKeyringOnly) {
  TempDir dir;
  LogCapture logs;
  auto key = key_of(9);
  ASSERT_TRUE(persist_storage_key(dir.path, key).has_value());
  EXPECT_TRUE(logs.has({"persisted storage key to OS keyring"}));
  // No file means that persist got through its read-back check without falling back, so the load
  // below can have the key only from the keyring.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "storage.key"));
  auto load = load_storage_key(dir.path).value();
  ASSERT_TRUE(load.key.has_value());
  EXPECT_TRUE(*load.key == key);
  expect_no_key_in(logs, key);
}

// Last of its suite: it leaves the collection locked.
TEST(StorageKeyWithKeyring, LockedCollectionIsUnavailableNotNoEntry) {
  TempDir dir;
  set_keyring(vec(key_of(3)));
  // The entry is written before the lock, so the keyring really holds a key that it cannot give.
  // That is what separates Unavailable from NoEntry.
  ASSERT_EQ(secret::testing::lock_default_collection(), "");
  LogCapture logs;
  auto load = load_storage_key(dir.path).value();
  EXPECT_EQ(load.keyring, KeyringState::Unavailable);
  EXPECT_NE(load.keyring_reason.find("locked"), std::string::npos) << load.keyring_reason;
  EXPECT_FALSE(load.key.has_value());
  EXPECT_TRUE(logs.has({"WARN", "failed to read storage key from OS keyring; trying key file"}));

  // A key persisted while the keyring is locked still lands somewhere it can be read.
  auto key = key_of(77);
  auto persisted = persist_storage_key(dir.path, key);
  ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
  EXPECT_EQ(read_file(dir.path / "storage.key"), vec(key));
  auto again = load_storage_key(dir.path).value();
  ASSERT_TRUE(again.key.has_value());
  EXPECT_TRUE(*again.key == key);
  // The state describes the keyring alone: it stays Unavailable even though the file has supplied
  // the key.
  EXPECT_EQ(again.keyring, KeyringState::Unavailable);
}

// ---- on a private bus with no secret service ----

TEST(StorageKeyWithoutService, PersistWritesTheKeyFileAndLoadReadsIt) {
  TempDir dir;
  LogCapture logs;
  auto key = key_of(200);
  ASSERT_TRUE(persist_storage_key(dir.path, key).has_value());
  auto path = dir.path / "storage.key";
  EXPECT_EQ(read_file(path), vec(key));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.has({"keyring entry unavailable; falling back to key file"}));
  EXPECT_TRUE(logs.has({"persisted storage key file", "bytes=32"}));

  auto load = load_storage_key(dir.path).value();
  ASSERT_TRUE(load.key.has_value());
  EXPECT_TRUE(*load.key == key);
  EXPECT_EQ(load.keyring, KeyringState::Unavailable);
  EXPECT_FALSE(load.keyring_reason.empty());
  expect_no_key_in(logs, key);
}

// The child of the crash test below: a fresh process (no session-bus state
// inherited across fork) that persists the key as soon as it has told the
// parent it is about to.
constexpr const char* kChildDirEnv = "VAEL_PERSIST_CHILD_DIR";
constexpr const char* kChildReadyEnv = "VAEL_PERSIST_CHILD_READY_FD";

// Skipped in an ordinary run, where the two variables are not set. The exit code tells the parent
// how far the child came: 0 for a persisted key, 1 for a failed persist, 2 when the ready byte
// could not be sent; 3 comes from a failed exec in the starter. `_exit` ends the process without
// gtest's reporting or static destructors.
TEST(StorageKeyWithoutService, PersistCrashChild) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* ready = std::getenv(kChildReadyEnv);
  if (dir == nullptr || ready == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  char go = 1;
  if (::write(std::atoi(ready), &go, 1) != 1) ::_exit(2);
  ::_exit(persist_storage_key(dir, key_of(11)) ? 0 : 1);
}

// Starts the child persisting into `dir`; returns its pid once it is about
// to call persist_storage_key.
pid_t start_persist_child(const std::filesystem::path& dir) {
  // A plain pipe has no close-on-exec flag, so its write end stays open across the exec and the
  // child can find it by the number passed in the environment.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  // The variables are set after the fork and so exist only in the child; the parent's own run of
  // PersistCrashChild is still skipped. The filter keeps the child from running any other test,
  // this crash test included.
  if (child == 0) {
    ::close(ready[0]);
    ::setenv(kChildDirEnv, dir.c_str(), 1);
    ::setenv(kChildReadyEnv, std::to_string(ready[1]).c_str(), 1);
    ::execl("/proc/self/exe", "persist-child", "--gtest_filter=StorageKeyWithoutService.PersistCrashChild",
            static_cast<char*>(nullptr));
    ::_exit(3);
  }
  ::close(ready[1]);
  char go = 0;
  // The parent has closed its own write end by now. If the child dies before it sends the byte,
  // the read meets end of file and returns 0 instead of blocking for good. A failed fork gives -1
  // and skips the read.
  bool started = child > 0 && ::read(ready[0], &go, 1) == 1;
  ::close(ready[0]);
  return started ? child : -1;
}

// Killed anywhere in persist_storage_key, a child leaves no key file or the
// whole key, never a short or empty one beside sealed data.
TEST(StorageKeyWithoutService, KillAtRandomPointsOfPersistLeavesNoneOrTheWholeKey) {
  const auto key = vec(key_of(11));
  // Kill points spread over one persist (and the child's exit), measured here.
  long span_us = 1;
  {
    TempDir probe;
    pid_t child = start_persist_child(probe.path);
    ASSERT_GT(child, 0);
    // Timing starts after the ready byte, so process start-up is left out and the span covers the
    // persist and the exit.
    auto started = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(read_file(probe.path / "storage.key"), key);
    // One and a half times the measured run, plus the initial 1 that keeps the modulo below from
    // dividing by zero. A run of 2000 us gives 3001, hence delays from 0 to 3000 us, some of them
    // past the end of a typical persist.
    span_us += 3 * std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() / 2;
  }
  // The fixed seed repeats the sequence of random numbers, but the delays also depend on the
  // measured span, and where a kill lands depends on scheduling.
  std::mt19937 rng(12345);
  int whole = 0, none = 0;
  for (int round = 0; round < 40; ++round) {
    // A new directory each round, so a key file found in it can only come from this round's child.
    TempDir dir;
    pid_t child = start_persist_child(dir.path);
    ASSERT_GT(child, 0);
    // The delay may outlast the child. Until it is waited for, an exited child keeps its pid, so
    // the kill cannot hit another process. The wait that follows ensures that nothing is still
    // writing when the directory is examined.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto path = dir.path / "storage.key";
    if (!std::filesystem::exists(path)) {
      ++none;
      continue;
    }
    // An existing file must match in full; a short or empty one would fail here. Its mode is
    // checked too, since a kill could also fall between creating the file and restricting it.
    ASSERT_EQ(read_file(path), key) << "round " << round;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ++whole;
  }
  // Printed and not asserted, because the split between the two outcomes depends on the machine's
  // timing.
  std::cout << "rounds with no file " << none << ", with the whole key " << whole << "\n";
}

TEST(StorageKeyWithoutService, KeyFileThatIsNoKeyIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string message;  // {} stands for the path
  };
  // The length cases sit on both sides of 32 and at zero, and the messages must give the file's
  // real size. The last two cases fail in the read itself, so their messages end in the system's
  // error text.
  const std::vector<Case> cases = {
      {"31 bytes", [](auto& p) { write_file(p, std::vector<std::uint8_t>(31, 1)); },
       "storage key file {} holds 31 bytes, expected exactly 32"},
      {"33 bytes", [](auto& p) { write_file(p, std::vector<std::uint8_t>(33, 1)); },
       "storage key file {} holds 33 bytes, expected exactly 32"},
      {"empty", [](auto& p) { write_file(p, {}); }, "storage key file {} holds 0 bytes, expected exactly 32"},
      {"a directory", [](auto& p) { std::filesystem::create_directory(p); },
       "read storage key file {}: Is a directory"},
      // Would block a plain open for reading until a writer came.
      {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "read storage key file {}: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path / "storage.key";
    c.plant(path);
    auto load = load_storage_key(dir.path);
    ASSERT_FALSE(load.has_value());
    auto expected = c.message;
    // The path differs from case to case and is filled in here. A message without the placeholder
    // would make `replace` throw `std::out_of_range`.
    expected.replace(expected.find("{}"), 2, path.string());
    EXPECT_EQ(load.error().message(), expected);
  }

  // The counterpart to the table: in the same environment, with no file at all, the load succeeds
  // without a key. The errors above therefore come from the planted files and not from the missing
  // service.
  TempDir empty_dir;
  auto none = load_storage_key(empty_dir.path).value();
  EXPECT_FALSE(none.key.has_value());
  EXPECT_EQ(none.keyring, KeyringState::Unavailable);
}

}  // namespace
}  // namespace vael::core
