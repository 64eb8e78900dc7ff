#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/secret/secret_store.hpp"
#include "platform/testing/keyring_control.hpp"

namespace vael::secret {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Runs on a private bus beside a fresh, unlocked gnome-keyring (with_bus.sh).
TEST(SecretEntryWithKeyring, BinarySecretsRoundTripPerServiceAndUser) {
  auto entry = SecretEntry::open("vael-test", "storage-key");
  ASSERT_TRUE(entry.has_value()) << entry.error().reason;
  auto none = entry->read();
  ASSERT_TRUE(none.has_value()) << none.error().reason;
  EXPECT_FALSE(none->has_value());

  // Not text: NUL bytes and bytes that are no UTF-8.
  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xFF - 8 * i);
  secret[3] = 0;
  ASSERT_TRUE(entry->write(secret).has_value());
  auto fresh = SecretEntry::open("vael-test", "storage-key");
  ASSERT_TRUE(fresh.has_value());
  auto read = fresh->read();
  ASSERT_TRUE(read.has_value()) << read.error().reason;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, secret);

  // Writing again replaces; other names are other entries.
  ASSERT_TRUE(entry->write(bytes({0xE1, 0x00, 0x80})).has_value());
  EXPECT_EQ(entry->read().value().value(), bytes({0xE1, 0x00, 0x80}));
  EXPECT_FALSE(SecretEntry::open("vael-test", "other-user")->read().value().has_value());
  EXPECT_FALSE(SecretEntry::open("other-service", "storage-key")->read().value().has_value());
}

// Last of its suite: it leaves the collection locked.
TEST(SecretEntryWithKeyring, LockedCollectionIsUnavailableNotMissing) {
  auto entry = SecretEntry::open("vael-test", "locked-entry");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->write(bytes({1, 2, 3})).has_value());
  ASSERT_EQ(testing::lock_default_collection(), "");
  auto read = entry->read();
  ASSERT_FALSE(read.has_value()) << "a locked entry read as " << (read->has_value() ? "bytes" : "no entry");
  EXPECT_NE(read.error().reason.find("locked"), std::string::npos) << read.error().reason;
}

// Runs on a private bus with no secret service on it.
TEST(SecretEntryWithoutService, OpenFailsWithAReason) {
  auto entry = SecretEntry::open("vael-test", "storage-key");
  ASSERT_FALSE(entry.has_value());
  EXPECT_FALSE(entry.error().reason.empty());
}

}  // namespace
}  // namespace vael::secret
