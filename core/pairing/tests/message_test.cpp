/*
 * Sends pairing messages over a QUIC stream between two endpoints and checks both the bytes
 * written and how bytes are read back. A message is a four-byte big-endian length followed by a
 * payload that starts with a variant index. One test takes the writer's output raw and compares it
 * byte by byte; the next builds raw input by hand and gives it to the reader, so an error shared
 * by writer and reader would still show. The last test needs no connection and compares debug
 * text.
 */
#include <gtest/gtest.h>

#include "core/pairing/message.hpp"
#include "core/protocol/record.hpp"
#include "core/protocol/tests/quic_fixture.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first: 65'537 becomes 00 01 00 01.
Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Bytes framed(const Bytes& payload) {
  // The prefix counts the payload alone, so an empty payload gives just four zero bytes.
  Bytes out = be32(std::uint32_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
#pragma GCC diagnostic pop

class PairingMessageTest : public testing::QuicTest {};

TEST_F(PairingMessageTest, WireBytesOfEachMessage) {
  auto a = bind_ep({"notes-pair/1"}), b = bind_ep({"notes-pair/1"});
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect(a, b, "notes-pair/1");
    auto c = co_await p.client.open_bi();
    CO_ASSERT(c.has_value(), "");
    const PairingMessage accepted = PairingAccepted{"ab"};
    PairingRequest req{std::string(64, 'f'), {}};
    req.secret_hash.fill(0x5A);
    const PairingMessage request = req;
    EXPECT_TRUE((co_await write_pairing_message(c->send, accepted)).has_value());
    EXPECT_TRUE((co_await write_pairing_message(c->send, request)).has_value());
    EXPECT_TRUE(c->send.finish().has_value());
    auto s = co_await p.server.accept_bi();
    CO_ASSERT(s.has_value(), "");
    auto raw = co_await s->recv.read_to_end(1000);
    CO_ASSERT(raw.has_value(), "");
    // Accepted takes 4 + 4 bytes. Request takes 4 for its length and 98 for its payload: index,
    // text length, 64 characters and the 32-byte hash, which carries no length of its own.
    CO_ASSERT(raw->size() == 8 + 102, raw->size());
    EXPECT_EQ(Bytes(raw->begin(), raw->begin() + 8), (Bytes{0, 0, 0, 4, 0x01, 0x02, 'a', 'b'}));
    EXPECT_EQ(Bytes(raw->begin() + 8, raw->begin() + 14), (Bytes{0, 0, 0, 98, 0x00, 64}));
    // The second payload starts at byte 12: 8 bytes of the first message, then the second one's
    // length prefix.
    EXPECT_EQ(decode_pairing_message(std::span(*raw).subspan(12)).value(), request);
  }());
}

TEST_F(PairingMessageTest, ReaderCapsAndDecodingFailures) {
  auto a = bind_ep({"notes-pair/1"}), b = bind_ep({"notes-pair/1"});
  // A Hello whose payload is exactly the cap: 1 index byte, 3 length bytes, the text.
  Bytes at_cap = {0x03, 0xFC, 0xFF, 0x03};
  // FC FF 03 is the varint for 124 + 127 * 128 + 3 * 16'384 = 65'532, which with the four leading
  // bytes makes 65'536.
  at_cap.resize(65'536, 'n');
  // Two bytes follow the one-letter text; the reader is expected to ignore them.
  Bytes hello_extra = {0x03, 0x01, 'z', 0x09, 0x09};
  struct Case {
    Bytes sent;
    std::optional<PairingMessage> message;  // none: fails with the chain's first entry below
    std::string first;
  };
  const std::vector<Case> cases = {
      {framed(at_cap), PairingHello{std::string(65'532, 'n')}, ""},
      {framed(hello_extra), PairingHello{"z"}, ""},
      {be32(65'537), std::nullopt, "pairing message length 65537 exceeds cap 65536"},
      {framed({}), std::nullopt, "deserialize pairing message"},
      {framed({0x04, 0x00}), std::nullopt, "deserialize pairing message"},
      {framed({0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}), std::nullopt, "deserialize pairing message"},
      {framed({0x00, 0x01, 'a', 1, 2, 3}), std::nullopt, "deserialize pairing message"},
      {framed({0x02, 0x02, 0xC3, 0x28}), std::nullopt, "deserialize pairing message"},
      {{}, std::nullopt, "read pairing message length"},
      {{0, 0}, std::nullopt, "read pairing message length"},
      {{0, 0, 0, 5, 3, 1}, std::nullopt, "read pairing message payload"},
  };
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect(a, b, "notes-pair/1");
    for (const auto& c : cases) {
      const Bytes opener(1, 0);  // a stream is only seen once it carries a byte
      auto s = co_await open_stream(p, opener);
      Bytes skip(1);
      // The opener has to be taken off first, or it would be read as the first byte of the length.
      EXPECT_TRUE((co_await s.server.recv.read_exact(skip)).has_value());
      auto writer = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await s.client.send.write_all(c.sent)).has_value());
        EXPECT_TRUE(s.client.send.finish().has_value());
      };
      // The stream is finished before reading starts, so a case with too few bytes meets the end
      // of the stream instead of waiting for more.
      co_await writer();
      auto got = co_await read_pairing_message(s.server.recv);
      if (c.message) {
        CO_ASSERT(got.has_value(), got.error().message());
        EXPECT_EQ(*got, *c.message);
      } else {
        CO_ASSERT(!got.has_value(), c.first);
        // The front of the chain is the outermost context, which tells the stage that failed:
        // length, payload or decoding.
        EXPECT_EQ(got.error().chain().front(), c.first);
      }
      // Byte 4 is the first payload byte, so this picks out the unknown-variant case.
      if (c.sent.size() > 4 && c.sent[4] == 0x04) {  // index 4 of four variants
        EXPECT_EQ(got.error().root_cause(), RecordError(RecordError::Kind::BadVariant).message());
      }
    }
  }());
}

// The name with quotes and a line break must come out escaped, so that it stays on one line inside
// its own quotes.
TEST(PairingMessageDebug, NamesFieldsAndRedactsTheSecretHash) {
  PairingRequest req{"abc", {}};
  req.secret_hash.fill(200);
  EXPECT_EQ(debug_string(req), "Request { endpoint_id: \"abc\", secret_hash: <redacted> }");
  EXPECT_EQ(debug_string(PairingAccepted{"id"}), "Accepted { endpoint_id: \"id\" }");
  EXPECT_EQ(debug_string(PairingRejected{"secret mismatch"}), "Rejected { reason: \"secret mismatch\" }");
  EXPECT_EQ(debug_string(PairingHello{"a \"b\"\n"}), "Hello { name: \"a \\\"b\\\"\\n\" }");
}

}  // namespace
}  // namespace vael::core
