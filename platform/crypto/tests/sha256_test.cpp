/*
 * Checks SHA-256, MD5, HMAC-SHA256 and HKDF-SHA256 against known answers. The two plain hashes use
 * short tables in the code, while HMAC and HKDF read JSON vectors that include cases meant to
 * fail. A last test covers the HKDF output limit and ties the separate extract and expand steps to
 * HMAC, so the pieces are checked against each other as well as against the files.
 */
#include "platform/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/md5.hpp"
#include "platform/crypto/tests/vectors.hpp"

namespace vael::crypto {
namespace {

using testing::load_vectors;
using testing::unhex;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This input is 56 bytes long, so the padding and 8-byte length no longer fit its 64-byte block
  // and a second block is hashed.
  EXPECT_EQ(to_hex(sha256(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(md5(bytes_of(c.input))), c.digest) << c.input;
}

TEST(HmacSha256, PublishedVectors) {
  auto doc = load_vectors("hmac_sha256_test.json");
  int count = 0;
  for (const auto& group : doc["testGroups"]) {
    // Tag sizes are given in bits; 128 would mean 16 bytes.
    std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      Bytes tag = unhex(t["tag"]);
      ASSERT_EQ(tag.size(), tag_bytes);
      Sha256Digest mac = hmac_sha256(unhex(t["key"]), unhex(t["msg"]));
      // Only as many bytes as the vector's tag has are compared, so a shortened tag is matched
      // against the start of the 32-byte MAC.
      bool matches = std::equal(tag.begin(), tag.end(), mac.begin());
      // For an invalid vector the computed MAC must differ from the tag, so both outcomes are
      // checked.
      EXPECT_EQ(matches, t["result"] == "valid");
      ++count;
    }
  }
  EXPECT_GT(count, 100);
}

TEST(HkdfSha256, PublishedVectors) {
  auto doc = load_vectors("hkdf_sha256_test.json");
  int count = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      std::size_t size = t["size"];
      auto okm = hkdf_sha256(unhex(t["ikm"]), unhex(t["salt"]), unhex(t["info"]), size);
      if (t["result"] == "valid") {
        ASSERT_TRUE(okm) << okm.error().message();
        EXPECT_EQ(to_hex(*okm), t["okm"].get<std::string>());
      } else {
        ASSERT_FALSE(okm);
        // Asking for too much output is the one failure expected here; a vector refused for
        // another reason fails the test.
        EXPECT_EQ(okm.error().code(), CryptoError::Code::output_too_long);
      }
      ++count;
    }
  }
  // The exact count catches a vector file that is missing or has lost cases.
  EXPECT_EQ(count, 86);
}

TEST(HkdfSha256, LimitsAndSplitSteps) {
  Bytes ikm(32, 0x11);
  // The block counter in HKDF is a single byte, so the limit is 255 blocks of 32 bytes, 8160 in
  // all; one byte more must fail.
  auto max = hkdf_sha256(ikm, {}, bytes_of("info"), kHkdfSha256MaxOutput);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 8160u);
  auto over = hkdf_sha256(ikm, {}, bytes_of("info"), kHkdfSha256MaxOutput + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "HKDF-SHA256: output of 8161 bytes exceeds 8160 bytes");
  // A request for zero bytes succeeds with empty output.
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 0)->size(), 0u);

  // One output block is HMAC(PRK, info | 0x01), the form the storage key uses.
  Sha256Digest prk = hkdf_sha256_extract(bytes_of("salt label"), ikm);
  Bytes info_one = {'i', 'n', 'f', 'o', 0x01};
  Sha256Digest block = hmac_sha256(prk, info_one);
  EXPECT_EQ(*hkdf_sha256_expand(prk, bytes_of("info"), 32), Bytes(block.begin(), block.end()));
  // An empty salt is the same as 32 zero bytes.
  EXPECT_EQ(hkdf_sha256_extract({}, ikm), hkdf_sha256_extract(Bytes(32, 0), ikm));
}

}  // namespace
}  // namespace vael::crypto
