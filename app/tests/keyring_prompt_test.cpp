// Pairing beside a secret store that prompts: gnome-keyring without a login
// password on a desktop with a prompter, which shows a dialogue nobody
// answers, so every write of a secret waits on it. The pairing command still
// answers within its time limit, and the storage key is kept (in the key
// file) on both devices.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/tests/command_fixture.hpp"
#include "core/crypto/storage_key.hpp"
#include "platform/secret/secret_store.hpp"
#include "platform/testing/harness/harness.hpp"

namespace vael::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::Desktop;
using shell::testing::Process;
using shell::testing::Session;

class PromptingKeyring : public CommandTest {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    desktop_ = Desktop::start(&why).release();
    if (desktop_ == nullptr) {
      skip_ = "no private desktop (Xvfb, dbus-daemon, openbox): " + why;
      return;
    }
    session_ = desktop_->open_session("keyring", &why).release();
    if (session_ == nullptr) {
      skip_ = why;
      return;
    }
    // No password on stdin: no login collection, and the daemon asks for one
    // through the desktop's prompter.
    keyring_ = Process::start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              session_->env(), session_->dir() / "keyring.log")
                   .release();
    if (!keyring_ || !shell::testing::wait_until([] { return session_->owns_name("org.freedesktop.secrets"); }, 60s)) {
      skip_ = "gnome-keyring-daemon did not start: " + shell::testing::read_file(session_->dir() / "keyring.log");
      return;
    }
    // Every engine of this program reaches that secret store.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->bus_address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete session_;
    delete desktop_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Drops the device's application state and stops its engine, so that its
  // data directory can be opened again.
  void quit(Device& d) {
    std::shared_ptr<core::SyncEngine> engine = d.engine;
    std::erase_if(devices_, [&](const auto& p) { return p.get() == &d; });
    stop(engine);
  }

  static inline Desktop* desktop_ = nullptr;
  static inline Session* session_ = nullptr;
  static inline Process* keyring_ = nullptr;
  static inline std::string skip_;
};

TEST_F(PromptingKeyring, AWriteEndsAtItsDeadline) {
  auto entry = secret::SecretEntry::open("vael-test", "prompted");
  ASSERT_TRUE(entry.has_value()) << entry.error().reason;
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto written = entry->write(bytes, deadline);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "the store answered: it did not prompt";
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().reason, "secret service did not store the secret before its deadline");
}

TEST_F(PromptingKeyring, PairingAnswersInTimeAndKeepsTheKey) {
  Device& a = device();
  Device& b = device();
  const std::string a_id = a.engine->endpoint_id().to_string(), b_id = b.engine->endpoint_id().to_string();
  const fs::path b_dir = b.engine->data_dir();
  const Json ticket = ok(a, "generate_pairing_ticket");
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = call_env(env_of(&b), "accept_pairing_ticket", {{"ticket", ticket["ticket"]}}, 90s);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Once the secret store has had all it can get, the key goes to the key file and the pairing holds.
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, a_id);
  EXPECT_LT(took, 30s) << "the answer came after the pairing's time limit";
  EXPECT_TRUE(log.has({"WARN", "failed to persist storage key to OS keyring; falling back to key file",
                       "secret service did not store the secret before its deadline"}));
  EXPECT_TRUE(b.engine->storage_encrypted());
  EXPECT_EQ(fs::file_size(b_dir / core::kStorageKeyFile), 32u);
  EXPECT_EQ(ok(b, "list_peers")[0]["endpointId"], a_id);

  // The showing device's exchange ends the same way.
  const Json paired = Json({{"pending", false}, {"justPaired", b_id}});
  ASSERT_TRUE(shell::testing::wait_until([&] { return ok(a, "pairing_status") == paired; }, 60s));
  EXPECT_TRUE(a.engine->storage_encrypted());
  EXPECT_EQ(fs::file_size(a.engine->data_dir() / core::kStorageKeyFile), 32u);

  // Nothing is left half done: the next pairing goes through.
  const Json again = ok(a, "generate_pairing_ticket");
  auto second = call_env(env_of(&b), "accept_pairing_ticket", {{"ticket", again["ticket"]}}, 90s);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, a_id);

  // And the key opens B's store again after a restart.
  ASSERT_NO_FATAL_FAILURE(quit(b));
  auto reopened = reopen(b_dir);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_TRUE(reopened->storage_key.has_value());
}

}  // namespace
}  // namespace vael::app::testing
