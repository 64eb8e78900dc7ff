/*
 * Checks the pairing ticket in both directions and the exact errors for bad input. Sample tickets
 * go through the encoder and back, while hand-built address records show what the parser accepts
 * in other orders and spellings. The refusal tests start from a good ticket or a valid id and
 * spoil one thing at a time, so each failure can be traced to a single cause.
 */
#include <gtest/gtest.h>

#include "core/pairing/message.hpp"
#include "core/pairing/ticket.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/net/endpoint_id.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deriving the id from a seed gives a real curve point, which the decoder insists on; the same
// number gives the same id again.
net::EndpointId test_id(std::uint8_t n) {
  net::SecretSeed seed{};
  seed.fill(n);
  return net::endpoint_id_from_seed(seed).value();
}

// Holds each kind of entry, with both address families and both custom forms, so a round trip
// passes through each branch of the encoder and decoder.
ParsedTicket sample_ticket() {
  ParsedTicket t;
  // The bytes run from 1 to 218 without wrapping, so all differ and a swapped or shifted byte
  // would show.
  for (std::size_t i = 0; i < 32; ++i) t.secret[i] = std::uint8_t(i * 7 + 1);
  t.addr.id = test_id(3);
  t.addr.addrs.insert(net::SocketAddr(asio::ip::make_address("192.168.1.20"), 50001));
  t.addr.addrs.insert(net::SocketAddr(asio::ip::make_address("fe80::1"), 443));
  t.addr.addrs.insert(net::RelayUrl{"https://relay.example/"});
  t.addr.addrs.insert(net::CustomAddr{9, true, Bytes(31, 0xCC)});
  t.addr.addrs.insert(net::CustomAddr{9, false, Bytes{1, 2}});
  return t;
}

std::string b64(const Bytes& b) { return crypto::base64_encode(b, crypto::kBase64UrlNoPad); }

// Builds a record without the encoder. The count is written as one raw byte, which is a complete
// varint only below 128, and it need not match the entries given.
Bytes addr_record(const net::EndpointId& id, std::uint8_t count, const Bytes& entries) {
  Bytes out(id.bytes().begin(), id.bytes().end());
  out.push_back(count);
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

TEST(PairingTicket, RoundTripsBothWays) {
  const auto t = sample_ticket();
  auto text = encode_pairing_ticket(t);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const auto colon = text->find(':');
  ASSERT_NE(colon, std::string::npos);
  // 32 bytes are 256 bits, which at six bits a character need 43 characters without padding.
  EXPECT_EQ(text->size() - colon - 1, 43u);
  auto back = parse_pairing_ticket(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->secret, t.secret);
  EXPECT_EQ(back->addr, t.addr);
  EXPECT_EQ(encode_pairing_ticket(*back).value(), *text);

  // The record's order is the set order whatever order the entries arrive in.
  const auto id = test_id(4);
  // Kind 1, family 1, the sixteen bytes of fe80::1, then the port as a varint: BB 03 is 59 + 3 *
  // 128 = 443.
  const Bytes v6 = {1, 1, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBB, 0x03};
  // The port bytes B9 60 are 57 + 96 * 128 = 12'345.
  const Bytes v4 = {1, 0, 10, 0, 0, 1, 0xB9, 0x60};
  // 26 is the length of the URL below, spelled with capitals and the default port. Its serialised
  // form further down has 22 characters, so the comparison also proves that the parser rewrites
  // it.
  Bytes relay = {0, 26};
  const std::string url = "HTTPS://Relay.Example:443/";
  relay.insert(relay.end(), url.begin(), url.end());
  Bytes mixed = v6;
  mixed.insert(mixed.end(), v4.begin(), v4.end());
  mixed.insert(mixed.end(), relay.begin(), relay.end());
  mixed.insert(mixed.end(), v4.begin(), v4.end());  // a duplicate
  mixed.insert(mixed.end(), {0xEE, 0xEE});           // ignored after the record
  ParsedTicket secret_only;
  // The count of 4 includes the duplicate; the two EE bytes lie beyond it and are never read as
  // entries.
  auto parsed = parse_pairing_ticket(b64(addr_record(id, 4, mixed)) + ":" + b64(Bytes(32, 5)));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->addr.addrs.size(), 3u);
  Bytes sorted_relay = {0, 22};
  const std::string serial = "https://relay.example/";
  sorted_relay.insert(sorted_relay.end(), serial.begin(), serial.end());
  Bytes sorted = sorted_relay;
  sorted.insert(sorted.end(), v4.begin(), v4.end());
  sorted.insert(sorted.end(), v6.begin(), v6.end());
  // Writing the parsed address again gives three entries in the order relay, IPv4, IPv6, although
  // they arrived as IPv6, IPv4, relay, IPv4.
  EXPECT_EQ(encode_endpoint_addr(parsed->addr).value(), addr_record(id, 3, sorted));

  // No entries at all is a valid address.
  auto bare = parse_pairing_ticket(b64(addr_record(id, 0, {})) + ":" + b64(Bytes(32, 5)));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->addr.addrs.empty());
  EXPECT_EQ(bare->addr.id, id);
}

TEST(PairingTicket, RefusesMalformedTickets) {
  const auto good = encode_pairing_ticket(sample_ticket()).value();
  const auto colon = good.find(':');
  const std::string addr_half = good.substr(0, colon), secret_half = good.substr(colon + 1);
  const auto id = test_id(4);
  Bytes not_point(32, 0);
  not_point[0] = 2;  // y = 2 gives no point on the curve
  ASSERT_FALSE(net::is_valid_ed25519_point(std::span<const std::uint8_t, 32>(not_point.data(), 32)));
  Bytes not_point_record = not_point;
  not_point_record.push_back(0);

  struct Case {
    std::string text;
    std::vector<std::string> chain;  // expected error chain
  };
  // Offsets count within a half, not within the whole ticket, and symbols are character codes. The
  // address record has 126 bytes, hence 168 characters, so an added "=" opens a new group of four
  // and is a bad symbol; after the 43 characters of the secret it stands where padding could,
  // hence the other message. One more "A" makes 44 characters, or 33 bytes, while 45 is a length
  // that no input encodes to. Character 43 carries only four data bits, so "B", with its lowest
  // bit set, is refused.
  const std::vector<Case> cases = {
      {"no-colon", {"ticket must be <base64url(addr)>:<base64url(secret)>"}},
      {addr_half + "=:" + secret_half, {"decode addr half of ticket", "Invalid symbol 61, offset " + std::to_string(colon) + "."}},
      {addr_half + ":" + secret_half + "=", {"decode secret half of ticket", "Invalid padding"}},
      {"+" + addr_half.substr(1) + ":" + secret_half, {"decode addr half of ticket", "Invalid symbol 43, offset 0."}},
      {addr_half + ":/" + secret_half.substr(1), {"decode secret half of ticket", "Invalid symbol 47, offset 0."}},
      {addr_half + ": " + secret_half.substr(1), {"decode secret half of ticket", "Invalid symbol 32, offset 0."}},
      {addr_half + ":" + secret_half.substr(0, 10) + ":" + secret_half.substr(10),
       {"decode secret half of ticket", "Invalid symbol 58, offset 10."}},
      {addr_half + ":" + b64(Bytes(31, 9)), {"ticket secret must be exactly 32 bytes"}},
      {addr_half + ":" + b64(Bytes(33, 9)), {"ticket secret must be exactly 32 bytes"}},
      {addr_half + ":" + secret_half + "A", {"ticket secret must be exactly 32 bytes"}},
      {addr_half + ":" + secret_half + "AA", {"decode secret half of ticket", "Invalid input length: 45"}},
      {addr_half + ":" + secret_half.substr(0, 42) + "B",
       {"decode secret half of ticket", "Invalid last symbol 66, offset 42."}},
      {":" + secret_half, {"deserialize EndpointAddr", "Hit the end of buffer, expected more data"}},
      {addr_half + ":", {"ticket secret must be exactly 32 bytes"}},
      {" " + good, {"decode addr half of ticket", "Invalid symbol 32, offset 0."}},
      {good + "\n", {"decode secret half of ticket", "Invalid symbol 10, offset 43."}},
      {b64(not_point_record) + ":" + secret_half, {"deserialize EndpointAddr", "endpoint id is not a valid Ed25519 point"}},
  };
  for (const auto& c : cases) {
    auto r = parse_pairing_ticket(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Comparing the whole chain pins the wording and order of the contexts, not just the fact of a
    // failure.
    EXPECT_EQ(r.error().chain(), c.chain) << c.text;
  }

  // Bad records behind a valid id: each is a "deserialize EndpointAddr" failure.
  const std::vector<Bytes> bad_entries = {
      {1, 0, 10, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0x01},  // 4-byte port varint
      {1, 2, 10, 0, 0, 1, 0x01},                    // IP variant 2
      {3},                                          // entry variant 3
      {2, 7, 2},                                    // custom data variant 2
      {0, 3, 'a', 'b', 'c'},                        // relay URL that does not parse
      {0, 2, 0xC3, 0x28},                           // relay URL that is not UTF-8
      {1, 0, 10, 0},                                // cut short
  };
  // The count is 1 each time, so the entry itself must cause the failure. Only the outer context
  // is compared, because the causes beneath it differ.
  for (const auto& e : bad_entries) {
    auto r = parse_pairing_ticket(b64(addr_record(id, 1, e)) + ":" + secret_half);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain().front(), "deserialize EndpointAddr");
  }
}

}  // namespace
}  // namespace vael::core
