/*
 * Checks the two wire formats of local peer lookup and the record of peers' addresses. The codec
 * tests share a fixture with a fixed identity and two addresses, and compare what decoding gives
 * back with what was encoded. Damaged or re-attributed input must decode to no value. The address
 * book test needs no fixture and passes its own clock values, so nothing sleeps.
 */
#include <gtest/gtest.h>

#include "platform/net/detail/core.hpp"
#include "platform/net/detail/identity.hpp"
#include "platform/net/detail/local_lookup.hpp"
#include "platform/testing/net_fixture.hpp"

namespace vael::net {
namespace {

using detail::decode_announcement;
using detail::encode_announcement;

class LookupCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = detail::Identity::from_seed(testing::seed_of(9));
    // A fatal failure here keeps the test body from running, so the tests dereference ident
    // without a check.
    ASSERT_TRUE(id.has_value());
    ident = *id;
    // One IPv4 and one IPv6 address, so entries of both lengths are encoded.
    addrs = {SocketAddr(asio::ip::make_address("127.0.0.1"), 4000),
             SocketAddr(asio::ip::make_address("fd00::7"), 65535)};
  }
  std::shared_ptr<detail::Identity> ident;
  std::vector<SocketAddr> addrs;
};

// An id returns when it is heard again after a silence at least as long as
// the limit (not when first heard); each announcement restarts the silence.
TEST(AddressBook, CountsAnIdsReturnsAfterASilence) {
  const auto id = *endpoint_id_from_seed(testing::seed_of(3));
  const auto other = *endpoint_id_from_seed(testing::seed_of(4));
  constexpr std::uint64_t silence = 10;
  struct Case {
    std::uint64_t at;       // when the announcement arrives
    std::uint64_t returns;  // the count after it
  };
  // With a limit of 10, the gap from 109 to 118 is 9 and adds nothing, while 118 to 128 is exactly
  // 10 and counts. The gap is taken from the last announcement, not from the last return.
  const Case cases[] = {{100, 0}, {105, 0}, {109, 0}, {118, 0}, {128, 1}, {129, 1}, {200, 2}, {209, 2}, {219, 3}};
  detail::AddressBook book;
  EXPECT_EQ(book.returns(id), 0u);
  book.add(id, SocketAddr(asio::ip::make_address("127.0.0.1"), 4000));  // a dial adds no return
  EXPECT_EQ(book.returns(id), 0u);
  for (const auto& c : cases) {
    book.heard(id, c.at, silence);
    EXPECT_EQ(book.returns(id), c.returns) << "at " << c.at;
  }
  EXPECT_EQ(book.returns(other), 0u);
  EXPECT_EQ(book.get(id).size(), 1u) << "the addresses stay";
}

TEST_F(LookupCodec, AnnouncementRoundTrips) {
  auto d = encode_announcement(*ident, addrs);
  // An IPv4 entry takes 7 bytes and an IPv6 entry 19, so the total is 131. The id starts at offset
  // 8 and the signature takes 64 bytes.
  ASSERT_EQ(d.size(), 8u + 32 + 1 + (1 + 4 + 2) + (1 + 16 + 2) + 64);
  auto a = decode_announcement(d);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->id, ident->id());
  EXPECT_EQ(a->addrs, addrs);
}

TEST_F(LookupCodec, RefusesEveryAlteredByteAndEveryTruncation) {
  auto d = encode_announcement(*ident, addrs);
  for (std::size_t i = 0; i < d.size(); ++i) {
    auto m = d;
    m[i] ^= 0x01;
    EXPECT_FALSE(decode_announcement(m).has_value()) << "byte " << i;
  }
  // Lengths 0 to 130, so the empty input is tried too.
  for (std::size_t n = 0; n < d.size(); ++n)
    EXPECT_FALSE(decode_announcement(std::span(d).first(n)).has_value()) << "length " << n;
  auto longer = d;
  longer.push_back(0);
  EXPECT_FALSE(decode_announcement(longer).has_value());
}

TEST_F(LookupCodec, RefusesAnAnnouncementSignedByAnotherKey) {
  auto other = detail::Identity::from_seed(testing::seed_of(10));
  ASSERT_TRUE(other.has_value());
  auto d = encode_announcement(**other, addrs);
  // Put our id in place of the signer's: the signature no longer matches.
  std::copy(ident->id().bytes().begin(), ident->id().bytes().end(), d.begin() + 8);
  EXPECT_FALSE(decode_announcement(d).has_value());
}

TEST_F(LookupCodec, QueryRoundTripsAndRefusesOtherSizes) {
  auto q = detail::encode_query(ident->id());
  auto id = detail::decode_query(q);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, ident->id());
  q.push_back(0);
  EXPECT_FALSE(detail::decode_query(q).has_value());
}

}  // namespace
}  // namespace vael::net
