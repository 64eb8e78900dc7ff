// Status, peer and settings commands on a real engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/tests/command_fixture.hpp"
#include "platform/crypto/hex.hpp"

namespace vael::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Unpadded RFC 4648 Base32 in upper case.
std::string base32(const std::array<std::uint8_t, 32>& bytes) {
  // The table has 32 characters, so a value masked with 31 can't index past its end.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Only the low bits of acc counted by bits are still to be written. Older bits are left in place
  // and shift out at the top, which is harmless for an unsigned type, and the mask with 31 hides
  // them.
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    // At most 4 bits wait from the byte before, so a new byte makes at most 12 and gives one or
    // two characters. A first byte of 0xFF writes '7' for its upper five bits and leaves three.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // 32 bytes are 256 bits: 51 full groups and one bit over. That bit is moved to the top of a last
  // group, so the text has 52 characters and ends in 'A' or 'Q'.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

class StatusCommandTest : public CommandTest {};

// The test changes the file behind the program's back between calls, so an answer kept in memory
// from an earlier call would fail here.
TEST_F(StatusCommandTest, BackgroundFlagReadsTheFileAnew) {
  Device& d = device();
  const auto flag = d.state->data_dir / "background.enabled";
  EXPECT_EQ(ok(d, "get_background_mode"), true);  // no file
  // Only a zero with optional white space around it, the no-break space included, means off. An
  // empty file, other text and a zero followed by a stray byte all mean on.
  const std::vector<std::pair<std::string, bool>> cases{
      {"0", false}, {"0\n", false}, {" 0 ", false}, {"0\u00A0", false}, {"1", true},
      {"", true},   {"00", true},   {"false", true}, {"0\xFF", true},
  };
  for (const auto& [content, on] : cases) {
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the command reads it.
    std::ofstream(flag, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(ok(d, "get_background_mode"), on) << content;
  }
  auto read = [&] {
    std::ifstream in(flag, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(ok(d, "set_background_mode", {{"enabled", false}}), nullptr);
  EXPECT_EQ(read(), "0");
  EXPECT_EQ(ok(d, "get_background_mode"), false);
  ok(d, "set_background_mode", {{"enabled", true}});
  // Enabling twice is deliberate: the repeated call must reach the autostart registration too,
  // hence the second true in the list below.
  ok(d, "set_background_mode", {{"enabled", true}});
  EXPECT_EQ(read(), "1");
  EXPECT_EQ(d.autostart, (std::vector<bool>{false, true, true}));

  // a data directory not there yet is made
  d.state->data_dir = d.state->data_dir / "new" / "dir";
  ok(d, "set_background_mode", {{"enabled", true}});
  EXPECT_TRUE(std::filesystem::exists(d.state->data_dir / "background.enabled"));

  // one that cannot be made: the error, and the registration stays
  const auto file = d.engine->data_dir() / "a-file";
  // A regular file stands where a parent directory is needed, so creating the store directory must
  // fail.
  std::ofstream(file) << "x";
  d.state->data_dir = file / "sub";
  // Emptied so that the check below sees only what the failing call registers.
  d.autostart.clear();
  EXPECT_THAT(err(d, "set_background_mode", {{"enabled", false}}),
              StartsWith("persist background mode: create store dir " + (file / "sub").string() + ": "));
  EXPECT_TRUE(d.autostart.empty());
}

TEST_F(StatusCommandTest, StatusRecord) {
  Device& d = device();
  Json s = ok(d, "get_status");
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // ElementsAre checks the order of the keys as well as their names.
  EXPECT_THAT(keys, ElementsAre("endpointId", "deviceName", "peers", "peerStates", "connections", "lastSync",
                                "lastSyncAt", "storageEncrypted", "keystoreStatus"));
  const std::string own = d.engine->endpoint_id().to_string();
  EXPECT_EQ(s, Json({{"endpointId", own}, {"deviceName", "linux-" + own.substr(0, 4)}, {"peers", Json::array()},
                     {"peerStates", Json::array()}, {"connections", Json::array()}, {"lastSync", nullptr},
                     {"lastSyncAt", nullptr}, {"storageEncrypted", false}, {"keystoreStatus", "not android"}}));

  // Taken before the sync, so that the recorded time can be checked between two clock readings
  // instead of against one exact second.
  const auto before = core::unix_now();
  EXPECT_EQ(ok(d, "sync_now"), "0/0 peers synced, 0 notes, 0 tombstones");
  s = ok(d, "get_status");
  EXPECT_EQ(s["lastSync"], "0/0 peers synced, 0 notes, 0 tombstones");
  EXPECT_GE(s["lastSyncAt"].get<std::uint64_t>(), before);
  EXPECT_LE(s["lastSyncAt"].get<std::uint64_t>(), core::unix_now());

  // a recorded connection with and without a round trip
  d.engine->record_connection({d.engine->endpoint_id(), core::kSideDialer, "direct",
                               std::chrono::seconds(1) + std::chrono::nanoseconds(2'999'999), 42});
  d.engine->record_connection({d.engine->endpoint_id(), core::kSideListener, "none yet", std::nullopt, 43});
  // 1 s and 2,999,999 ns are 1002.999999 ms and read as 1002: the round trip is cut to whole
  // milliseconds, not rounded. A missing one is null, not 0.
  EXPECT_EQ(ok(d, "get_status")["connections"],
            Json::parse(R"([{"remote":")" + own + R"(","side":"dialer","pathKind":"direct","rttMs":1002,"atUnixSecs":42},)" +
                        R"({"remote":")" + own + R"(","side":"listener","pathKind":"none yet","rttMs":null,"atUnixSecs":43}])"));
  EXPECT_EQ(ok(d, "keystore_status"), "not android");
}

TEST_F(StatusCommandTest, PeersRenameAndUnpair) {
  Device& d = device();
  Device& p = device();
  const std::string pid = p.engine->endpoint_id().to_string();
  // Put straight into the store with a pairing time of 7, which the renames below must leave
  // alone.
  ASSERT_TRUE(d.engine->peer_store().put(core::Peer{pid, std::string("old"), true, 7}).has_value());
  EXPECT_EQ(ok(d, "list_peers"),
            Json::parse(R"([{"endpointId":")" + pid + R"(","nickname":"old","authorized":true,"pairedAt":7}])"));
  auto nickname = [&] { return ok(d, "list_peers")[0]["nickname"]; };

  std::string upper = pid;
  for (auto& c : upper) c = char(std::toupper(c));
  const std::string b32 = base32(p.engine->endpoint_id().bytes());
  std::string b32_lower = b32;
  for (auto& c : b32_lower) c = char(std::tolower(c));
  struct Case {
    std::string id;
    std::string nickname;
    Json stored;
  };
  // The cases run in order on the same peer, each overwriting the last nickname. Outer blanks of
  // id and nickname are dropped, inner runs of white space become one space, a blank nickname is
  // stored as null and a long one is cut to 64 characters.
  const std::vector<Case> cases{
      {"  " + pid + "\t", "desk", "desk"},
      {pid, "   ", nullptr},
      {pid, std::string(70, 'n'), std::string(64, 'n')},
      {pid, " a\tb\n\nc  d ", "a b c d"},
      {b32, "by base32", "by base32"},
      {b32_lower, "lower base32", "lower base32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(d, "rename_peer", {{"endpointId", c.id}, {"nickname", c.nickname}}), nullptr) << c.id;
    EXPECT_EQ(nickname(), c.stored) << c.nickname;
  }
  EXPECT_EQ(ok(d, "list_peers")[0]["pairedAt"], 7);
  EXPECT_EQ(ok(d, "list_peers")[0]["authorized"], true);

  // Hex is accepted in lower case only, although Base32 passed above in both cases.
  EXPECT_THAT(err(d, "rename_peer", {{"endpointId", upper}, {"nickname", "x"}}), StartsWith("invalid endpoint id: "));
  EXPECT_THAT(err(d, "rename_peer", {{"endpointId", "0123456789"}, {"nickname", "x"}}), StartsWith("invalid endpoint id: "));
  // 32 bytes that are no usable curve point
  std::array<std::uint8_t, 32> no_point{};
  // Steps the first byte, the others staying zero, until the key check refuses the result. The
  // loop has no other end.
  for (no_point[0] = 2; net::is_usable_endpoint_key(no_point); ++no_point[0]) {
  }
  // Both spellings have the right length and alphabet, so only the check of the key itself can
  // refuse them.
  EXPECT_THAT(err(d, "unpair_peer", {{"endpointId", crypto::to_hex(no_point)}}), StartsWith("invalid endpoint id: "));
  EXPECT_THAT(err(d, "unpair_peer", {{"endpointId", base32(no_point)}}), StartsWith("invalid endpoint id: "));
  const std::string own = d.engine->endpoint_id().to_string();
  // The device's own id is well formed but not stored as a peer, so this call gets past parsing
  // and fails at the lookup.
  EXPECT_EQ(err(d, "rename_peer", {{"endpointId", own}, {"nickname", "x"}}), "rename peer: no paired peer " + own);
  // None of the refused renames touched the nickname left by the last case.
  EXPECT_EQ(nickname(), "lower base32");

  EXPECT_THAT(err(d, "unpair_peer", {{"endpointId", "0123456789"}}), StartsWith("invalid endpoint id: "));
  EXPECT_EQ(ok(d, "list_peers").size(), 1u);
  EXPECT_EQ(ok(d, "unpair_peer", {{"endpointId", own}}), nullptr);  // not stored: no error
  EXPECT_EQ(ok(d, "unpair_peer", {{"endpointId", " " + pid + " "}}), nullptr);
  EXPECT_EQ(ok(d, "list_peers"), Json::array());
}

TEST_F(StatusCommandTest, DeviceNameAndPairingStatus) {
  Device& d = device();
  EXPECT_EQ(err(d, "set_device_name", {{"name", " \t "}}),
            "set device name: a device name needs at least one non-blank character");
  EXPECT_EQ(ok(d, "set_device_name", {{"name", "my\tdesk  top"}}), "my desk top");
  EXPECT_EQ(ok(d, "set_device_name", {{"name", std::string(100, 'd')}}), std::string(64, 'd'));
  // the cut is trimmed again
  EXPECT_EQ(ok(d, "set_device_name", {{"name", std::string(63, 'e') + " f"}}), std::string(63, 'e'));
  EXPECT_EQ(ok(d, "get_status")["deviceName"], std::string(63, 'e'));

  EXPECT_EQ(ok(d, "pairing_status"), Json({{"pending", false}, {"justPaired", nullptr}}));
  // nothing pending: still both events
  LogCapture log;
  EXPECT_EQ(ok(d, "cancel_pairing"), nullptr);
  EXPECT_TRUE(log.has({"cmd: cancel_pairing"}));
  EXPECT_TRUE(log.has({"pending pairing ticket cleared (cancelled by user)"}));
}

}  // namespace
}  // namespace vael::app::testing
