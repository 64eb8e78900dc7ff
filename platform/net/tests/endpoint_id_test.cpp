/*
 * Checks the text form, key derivation and ordering that endpoint ids and addresses rely on. Two
 * tests read JSON vectors through `load` and turn their hex fields into bytes with `unhex`: one
 * derives an identity from a seed and compares its key and signatures, the other feeds public keys
 * to `EndpointId::from_bytes`. The parsing tests use fixed texts instead, and pin the error
 * wording as well as the outcome. The last test covers how an address set sorts and drops
 * duplicates. The tests share no state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/net/detail/identity.hpp"
#include "platform/net/endpoint_addr.hpp"
#include "platform/net/endpoint_id.hpp"

namespace vael::net {
namespace {

// Takes two digits at a time, so "0102" gives the bytes 1 and 2; an empty string gives no bytes,
// and an odd last digit is ignored.
std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The crypto layer's copy of the published Ed25519 vectors.
nlohmann::json load(const char* name) {
  const std::string path = std::string(VAEL_SOURCE_DIR) + "/platform/crypto/tests/vectors/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

TEST(EndpointId, SeedGivesTheRfc8032PublicKeyAndSignature) {
  const auto vectors = load("ed25519_sign_vectors.json");
  for (const auto& c : vectors["cases"]) {
    SecretSeed seed{};
    auto s = unhex(c["seed"].get<std::string>());
    std::copy(s.begin(), s.end(), seed.begin());
    auto ident = detail::Identity::from_seed(seed);
    ASSERT_TRUE(ident.has_value()) << ident.error().text;
    EXPECT_EQ((*ident)->id().to_string(), c["public_key"].get<std::string>());
    auto msg = unhex(c["message"].get<std::string>());
    auto sig = (*ident)->sign(msg);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(*sig, unhex(c["signature"].get<std::string>()));
    EXPECT_TRUE(detail::verify_signature((*ident)->id(), msg, *sig));
    // One more zero byte makes it a different message, even where the vector's message is empty,
    // so the signature that just verified must now fail.
    msg.push_back(0);
    EXPECT_FALSE(detail::verify_signature((*ident)->id(), msg, *sig));
  }
}

TEST(EndpointId, TextRoundTripsAndAcceptsUpperCase) {
  const std::string text = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  auto id = parse_endpoint_id(text);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), text);
  std::string upper = text;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto id2 = parse_endpoint_id(upper);
  ASSERT_TRUE(id2.has_value());
  EXPECT_EQ(*id2, *id);
}

// The cases fail in stages: first the length, counted in characters, then the digits, then the
// curve point. The "g" case keeps 64 characters so that it gets past the length check.
TEST(EndpointId, RefusesTextThatIsNotAKey) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string valid = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string not_point = "02" + std::string(62, '0');  // y = 2 has no x on the curve
  // The bytes are little-endian, so the final 7f is the top byte with the sign bit clear: y is
  // 2^255 - 1, above p = 2^255 - 19.
  std::string y_too_big = std::string(62, 'f') + "7f";  // y >= p
  // On the curve, but with a coordinate too small for the crypto library to
  // verify with: no seed gives such a key, so no id may name one.
  std::string y_three = "03" + std::string(62, '0');
  // y = 1 with x = 0 is the curve's neutral element: a point on the curve, yet refused with the
  // same message as a text that names no point.
  std::string identity = "01" + std::string(62, '0');
  const Case cases[] = {
      {"", "invalid endpoint id: expected 64 hex characters (32 bytes), got 0 characters"},
      {valid.substr(0, 62), "invalid endpoint id: expected 64 hex characters (32 bytes), got 62 characters"},
      {valid + "00", "invalid endpoint id: expected 64 hex characters (32 bytes), got 66 characters"},
      {"g" + valid.substr(1), "invalid endpoint id: not a hexadecimal text"},
      {not_point, "invalid endpoint id: endpoint id is not a valid Ed25519 public key"},
      {y_too_big, "invalid endpoint id: endpoint id is not a valid Ed25519 public key"},
      {y_three, "invalid endpoint id: endpoint id is not a valid Ed25519 public key"},
      {identity, "invalid endpoint id: endpoint id is not a valid Ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto r = parse_endpoint_id(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, NetErrorKind::invalid_input);
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
}

TEST(EndpointId, EveryPublicKeyOfTheVerifyVectorsIsAPoint) {
  // The verify vectors' keys are all real keys: none may be refused.
  const auto vectors = load("ed25519_test.json");
  for (const auto& g : vectors["testGroups"]) {
    auto pk = unhex(g["publicKey"]["pk"].get<std::string>());
    // Checked first, so that a key of the wrong length in the vectors is not mistaken for a
    // refused point.
    ASSERT_EQ(pk.size(), 32u);
    EXPECT_TRUE(EndpointId::from_bytes(pk).has_value()) << g["publicKey"]["pk"];
  }
}

// Relays sort before socket addresses and those before custom ones, whatever the order of
// insertion. Among sockets IPv4 precedes IPv6, and ports compare as numbers within one address.
TEST(EndpointAddr, EntriesFormAnOrderedSet) {
  EndpointAddr a;
  a.addrs.insert(CustomAddr{5, false, {1, 2}});
  a.addrs.insert(SocketAddr(asio::ip::make_address("::1"), 1));
  a.addrs.insert(SocketAddr(asio::ip::make_address("10.0.0.1"), 9));
  a.addrs.insert(SocketAddr(asio::ip::make_address("10.0.0.1"), 2));
  a.addrs.insert(SocketAddr(asio::ip::make_address("10.0.0.1"), 2));  // duplicate
  a.addrs.insert(RelayUrl{"https://b.example/"});
  a.addrs.insert(RelayUrl{"https://a.example/"});
  std::vector<std::string> order;
  for (const auto& e : a.addrs) order.push_back(to_debug_string(e));
  EXPECT_EQ(order, (std::vector<std::string>{"relay:https://a.example/", "relay:https://b.example/", "10.0.0.1:2",
                                             "10.0.0.1:9", "[::1]:1", "custom:5:0102"}));
  EXPECT_EQ(a.direct_addresses().size(), 3u);
  EXPECT_EQ(a.relay_urls().size(), 2u);
}

}  // namespace
}  // namespace vael::net
