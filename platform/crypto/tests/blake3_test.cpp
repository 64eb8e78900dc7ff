/*
 * Checks BLAKE3 against two references: a JSON file of known hashes over a fixed byte pattern, and
 * the b3sum command run on files of random bytes. Each input goes through the one-shot function
 * and also through a hasher fed in pieces, because the digest must not depend on how the input is
 * split. Further tests cover finalizing midway, resetting and extended output of other lengths.
 */
#include "platform/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/tests/vectors.hpp"
#include "platform/testing/temp_dir.hpp"

namespace vael::crypto {
namespace {

using testing::load_vectors;

// The vectors' input: the bytes 0, 1, ..., 250 repeated.
Bytes pattern(std::size_t len) {
  Bytes b(len);
  // The period of 251 does not divide 1024, so successive 1024-byte chunks start differently: byte
  // 1024 is 1024 % 251 = 20, not 0.
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

TEST(Blake3, PublishedVectorsAllLengths) {
  auto doc = load_vectors("blake3_test_vectors.json");
  ASSERT_EQ(doc["cases"].size(), 35u);
  for (const auto& c : doc["cases"]) {
    std::size_t len = c["input_len"];
    std::string want = c["hash"];
    Bytes input = pattern(len);
    SCOPED_TRACE("input_len " + std::to_string(len));

    // The vector's hash is the extended output in hex; its first 64 digits are the ordinary
    // 32-byte digest.
    EXPECT_EQ(to_hex(blake3(input)), want.substr(0, 64));

    // The extended output, full length, from one hasher.
    Blake3Hasher h;
    h.update(input);
    Bytes xof(want.size() / 2);
    h.finalize_xof(xof);
    EXPECT_EQ(to_hex(xof), want);

    // Byte by byte and in odd pieces give the same digest.
    Blake3Hasher bytewise;
    for (std::uint8_t b : input) bytewise.update(ByteView(&b, 1));
    EXPECT_EQ(to_hex(bytewise.finalize()), want.substr(0, 64));
    Blake3Hasher pieces;
    for (std::size_t pos = 0; pos < len;) {
      // Piece lengths run from 1 to 3000, capped by what is left, so pos advances on each pass: 1
      // byte at 0, then 1 + 7919 % 3000 = 1920 at 1, then 2400 at 1921.
      std::size_t n = std::min<std::size_t>(len - pos, 1 + (pos * 7919) % 3000);
      pieces.update(ByteView(input).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(to_hex(pieces.finalize()), want.substr(0, 64));
  }
}

TEST(Blake3, FinalizeLeavesHasherUsable) {
  Bytes input = pattern(5000);
  Blake3Hasher h;
  h.update(ByteView(input).first(3000));
  // Finalizing must not disturb the running state, as the next update carries on from byte 3000.
  EXPECT_EQ(h.finalize(), blake3(ByteView(input).first(3000)));
  h.update(ByteView(input).subspan(3000));
  EXPECT_EQ(h.finalize(), blake3(input));
  h.reset();
  EXPECT_EQ(h.finalize(), blake3({}));
}

TEST(Blake3, ShortExtendedOutputIsPrefix) {
  Blake3Hasher h;
  h.update(pattern(100));
  std::array<std::uint8_t, 7> short_out;
  h.finalize_xof(short_out);
  Blake3Digest full = h.finalize();
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), full.begin()));
}

// Runs b3sum on `path`; returns its 64-hex digest.
std::string b3sum(const std::filesystem::path& path) {
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  // The exit status is not used: a missing tool leaves the output empty, and the caller's check
  // for 64 characters then fails.
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumOnRandomFiles) {
  std::mt19937_64 rng(20261215);
  vael::testing::TempDir dir("vael_blake3");
  // Lengths around chunk and batch boundaries, then random ones up to 4 MiB.
  std::vector<std::size_t> lengths = {0, 1, 1023, 1024, 1025, 8192, 8193, 9216, 16385};
  for (int i = 0; i < 8; ++i) lengths.push_back(rng() % (4u << 20));
  for (std::size_t len : lengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    Bytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    auto path = dir.path / "input.bin";
    {
      // The inner scope closes and flushes the file before b3sum reads it; opening truncates what
      // the previous length left.
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::string want = b3sum(path);
    ASSERT_EQ(want.size(), 64u) << want;
    EXPECT_EQ(to_hex(blake3(data)), want);

    Blake3Hasher h;
    for (std::size_t pos = 0; pos < len;) {
      // A draw of 0 makes an empty update and leaves pos where it is until a later draw.
      std::size_t n = std::min<std::size_t>(len - pos, rng() % 40000);
      h.update(ByteView(data).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(to_hex(h.finalize()), want);
  }
}

}  // namespace
}  // namespace vael::crypto
