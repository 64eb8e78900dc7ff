/*
 * Checks AES-256-GCM-SIV sealing and opening against JSON test vectors and against altered copies
 * of one sealed message. Sealed data is the ciphertext followed by a 16-byte tag, and opening
 * gives back either the plaintext or an error. The vector test drives the detail functions, which
 * take associated data; the fixture tests use the two entry points without it. SetUp seals a fresh
 * message before each fixture test.
 */
#include "platform/crypto/aes_gcm_siv.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/tests/vectors.hpp"

namespace vael::crypto {
namespace {

using testing::load_vectors;
using testing::unhex;

TEST(AesGcmSiv, PublishedVectors256BitKeys) {
  auto doc = load_vectors("aes_gcm_siv_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["keySize"] != 256) continue;
    ASSERT_EQ(group["ivSize"], 96);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      Bytes key = unhex(t["key"]), iv = unhex(t["iv"]), aad = unhex(t["aad"]), msg = unhex(t["msg"]);
      Bytes sealed = unhex(t["ct"]);
      Bytes tag = unhex(t["tag"]);
      // The vectors keep ciphertext and tag apart, while open expects one buffer with the tag
      // last.
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      // Sizes are asserted before the fixed-extent spans are built, since those would reach past a
      // shorter buffer.
      ASSERT_EQ(key.size(), 32u);
      ASSERT_EQ(iv.size(), 12u);
      std::span<const std::uint8_t, 32> k(key.data(), 32);
      std::span<const std::uint8_t, 12> n(iv.data(), 12);

      auto opened = detail::gcm_siv_open_ad(k, n, aad, sealed);
      if (t["result"] == "valid") {
        ++valid;
        auto out = detail::gcm_siv_seal_ad(k, n, aad, msg);
        ASSERT_TRUE(out);
        // The nonce is given and sealing is deterministic, so the output can be compared byte for
        // byte.
        EXPECT_EQ(to_hex(*out), to_hex(sealed));
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, msg);
        if (aad.empty()) {  // the product's entry points agree
          EXPECT_EQ(*gcm_siv_seal(k, n, msg), sealed);
          EXPECT_EQ(*gcm_siv_open(k, n, sealed), msg);
        }
      } else {
        ++invalid;
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code(), CryptoError::Code::authentication_failed);
      }
    }
  }
  // Without these counts, a file with no 256-bit group would pass with nothing checked.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

class GcmSivTamper : public ::testing::Test {
 protected:
  AesKey key{};
  AesNonce nonce{};
  // 100 bytes is six 16-byte blocks and 4 bytes over, so a partial last block is covered.
  Bytes plain = Bytes(100, 0x5a);
  Bytes sealed;
  void SetUp() override {
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);
    nonce[0] = 9;
    sealed = *gcm_siv_seal(key, nonce, plain);
  }
};

TEST_F(GcmSivTamper, RoundTripAndLayout) {
  EXPECT_EQ(sealed.size(), plain.size() + kGcmSivTagLen);
  EXPECT_EQ(*gcm_siv_open(key, nonce, sealed), plain);
  auto empty = gcm_siv_seal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kGcmSivTagLen);
  EXPECT_EQ(gcm_siv_open(key, nonce, *empty)->size(), 0u);
}

TEST_F(GcmSivTamper, EveryAlterationFailsToOpen) {
  // With 116 sealed bytes these are offsets 0 and 50 in the ciphertext, then 100 and 115, the
  // first and last tag bytes.
  for (std::size_t i : {std::size_t{0}, std::size_t{50}, sealed.size() - kGcmSivTagLen, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    auto r = gcm_siv_open(key, nonce, bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message(), "AES-GCM-SIV: authentication failed");
  }
  AesKey other_key = key;
  other_key[31] ^= 0x80;
  EXPECT_FALSE(gcm_siv_open(other_key, nonce, sealed));
  AesNonce other_nonce = nonce;
  other_nonce[11] = 1;
  EXPECT_FALSE(gcm_siv_open(key, other_nonce, sealed));
  // Cut off: a truncated tag, and less than a tag.
  EXPECT_FALSE(gcm_siv_open(key, nonce, ByteView(sealed).first(sealed.size() - 1)));
  auto short_r = gcm_siv_open(key, nonce, ByteView(sealed).first(15));
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error().message(), "AES-GCM-SIV: sealed data of 15 bytes is shorter than the 16-byte tag");
}

}  // namespace
}  // namespace vael::crypto
