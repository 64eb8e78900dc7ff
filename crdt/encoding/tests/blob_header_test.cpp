// The blob header: exact bytes written, and the import-side checks in
// their order.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crdt/encoding/blob_header.hpp"
#include "crdt/state/container_store/kv_locked.hpp"
#include "platform/crypto/md5.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a complete blob with a valid checksum around the given body. The writer must append,
// because the buffer it receives already holds the header. If encoding fails, the expectation is
// recorded and an empty blob returned, so the test carries on without throwing.
Bytes blob_of(EncodeMode mode, Bytes body) {
  auto blob = encode_blob_with_header(mode, [&](Bytes& out) -> std::expected<void, ExportError> {
    out.insert(out.end(), body.begin(), body.end());
    return {};
  });
  EXPECT_TRUE(blob.has_value());
  return blob.value_or(Bytes{});
}

TEST(BlobHeader, EmptyUpdatesBlobIsExact) {
  // With an empty body the checksum covers just the two mode bytes 00 04, and its four bytes stand
  // at offsets 16-19. Comparing literal bytes pins the format itself, which a round trip would not
  // do.
  const Bytes expected = {0x72, 0x75, 0x76, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xCB, 0x9B, 0x27, 0x67, 0x00, 0x04};
  EXPECT_EQ(blob_of(EncodeMode::FastUpdates, {}), expected);
  auto parsed = parse_blob_header(expected);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->mode, EncodeMode::FastUpdates);
  EXPECT_TRUE(parsed->body.empty());
  EXPECT_EQ(parsed->checksummed.size(), 2u);
}

TEST(BlobHeader, FailedWriterGivesItsError) {
  auto blob = encode_blob_with_header(EncodeMode::FastSnapshot, [](Bytes& out) -> std::expected<void, ExportError> {
    // A byte is written before the failure, so the buffer is no longer just a header when the
    // error comes back.
    out.push_back(1);
    return std::unexpected(ExportError::unknown_container());
  });
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error(), ExportError::unknown_container());
}

// Compares errors by their debug text, and gives "ok" for a blob that parses.
std::string outcome(std::span<const std::uint8_t> blob) {
  auto parsed = parse_blob_header(blob);
  return parsed ? std::string("ok") : parsed.error().debug();
}

// Rewrites the mode, high byte first, and leaves the stored checksum as it was. A mode the parser
// accepts therefore fails at the checksum, and one it refuses shows that the mode is judged
// earlier. The blob must hold a whole header.
Bytes with_mode(Bytes blob, std::uint16_t mode) {
  blob[20] = std::uint8_t(mode >> 8);
  blob[21] = std::uint8_t(mode);
  return blob;
}

TEST(BlobHeader, ChecksInOrder) {
  const Bytes good = blob_of(EncodeMode::FastSnapshot, {1, 2, 3, 4, 5});
  const std::string ok = "ok";
  const std::string mismatch = CrdtError::of(CrdtError::Kind::DecodeChecksumMismatchError).debug();
  // Flips a single bit in a fresh copy, so the cases do not affect each other.
  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x40;
    return b;
  };
  // Magic and mode are both wrong here; the magic error has to win.
  Bytes bad_magic_bad_mode = with_mode(flip(0), 0);
  struct Case {
    const char* name;
    Bytes blob;
    std::string expect;
  };
  // The blob is 27 bytes long, so byte 23 is the second of its five body bytes. Modes 0, 5, 255
  // and 256 also carry a stale checksum and must still be reported as mode errors. Mode 256 is
  // stored as 01 00, which a little-endian read would take for the valid mode 1.
  const std::vector<Case> cases = {
      {"21 bytes", Bytes(good.begin(), good.begin() + 21), CrdtError::decode_error("Invalid import data").debug()},
      {"magic before mode", bad_magic_bad_mode, CrdtError::decode_error("Invalid magic bytes").debug()},
      {"mode 0", with_mode(good, 0), CrdtError::incompatible_future_encoding(0).debug()},
      {"mode 5", with_mode(good, 5), CrdtError::incompatible_future_encoding(5).debug()},
      {"mode 256", with_mode(good, 256), CrdtError::incompatible_future_encoding(256).debug()},
      {"mode 255", with_mode(good, 255),
       CrdtError::decode_error("Invalid import mode `Auto` in encoded blob").debug()},
      {"bytes 4-15 ignored", flip(4), ok},
      {"byte 15 ignored", flip(15), ok},
      {"checksum byte 16", flip(16), mismatch},
      {"checksum byte 19", flip(19), mismatch},
      {"body byte", flip(23), mismatch},
      {"mode 3 to 4", with_mode(good, 4), mismatch},
      {"intact", good, ok},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.blob), c.expect) << c.name;
}

// The mode as the wire reads it: magic and length only, so a blob the import
// refuses still tells its mode.
TEST(BlobHeader, ReadModeChecksMagicAndLengthOnly) {
  const Bytes good = blob_of(EncodeMode::FastSnapshot, {1, 2, 3});
  Bytes bad_checksum = good;
  bad_checksum[16] ^= 1;
  Bytes bad_magic = good;
  bad_magic[3] = 'O';
  struct Case {
    const char* name;
    Bytes blob;
    std::optional<std::uint16_t> expect;
  };
  // The mode 0x1234 has two different bytes, so swapping them would be noticed, and it is returned
  // although import would refuse it. Too few bytes and a wrong magic both give no value, not an
  // error.
  const std::vector<Case> cases = {
      {"snapshot", good, 3},
      {"header only", blob_of(EncodeMode::FastUpdates, {}), 4},
      {"checksum not checked", bad_checksum, 3},
      {"mode not judged", with_mode(good, 0x1234), 0x1234},
      {"21 bytes", Bytes(good.begin(), good.begin() + 21), std::nullopt},
      {"other magic", bad_magic, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_blob_mode(c.blob), c.expect) << c.name;
}

TEST(BlobHeader, LegacyModesCheckMd5) {
  // Three body bytes follow the header, so the digest covers five bytes: the mode 0, 1 and the
  // body 9, 0, 0.
  Bytes blob(22 + 3, 0);
  std::copy(kBlobMagic.begin(), kBlobMagic.end(), blob.begin());
  blob[21] = 1;
  blob[22] = 9;
  // The digest is taken after the mode and body are set. Copying it to bytes 4-19 does not disturb
  // it, because that range lies before the bytes it covers.
  const auto digest = vael::crypto::md5(std::span(blob).subspan(20));
  std::copy(digest.begin(), digest.end(), blob.begin() + 4);
  auto parsed = parse_blob_header(blob);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->mode, EncodeMode::LegacyUpdates);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), parsed->checksum.begin()));
  blob[5] ^= 1;  // bytes 4-15 belong to the digest here
  EXPECT_EQ(outcome(blob), CrdtError::of(CrdtError::Kind::DecodeChecksumMismatchError).debug());
}

// A short read uses up the remaining bytes, while a good read takes exactly four and leaves the
// rest.
TEST(BlobHeader, SnapshotLengthPrefix) {
  const Bytes two = {5, 0};
  std::span<const std::uint8_t> rest = two;
  auto short_read = read_snapshot_len_prefix(rest);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().text(), "decode_snapshot: unexpected end of snapshot bytes");
  EXPECT_TRUE(rest.empty());

  // Read from the low byte up, 01 02 00 80 is 0x80000201. The top bit is set, so a signed read
  // would show, and the fifth byte must be left over.
  const Bytes five = {0x01, 0x02, 0x00, 0x80, 0xAA};
  rest = five;
  auto len = read_snapshot_len_prefix(rest);
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, 0x80000201u);
  EXPECT_EQ(rest.size(), 1u);
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(BlobHeader, ContainerIdSetIsSortedByteForms) {
  using K = ContainerType::Kind;
  // The inputs are handed over with root "b" before root "a", so the result cannot depend on the
  // names being sorted already.
  const ContainerID a = ContainerID::root(InternalString("b"), K::Map);
  const ContainerID b = ContainerID::root(InternalString("a"), K::Text);
  const ContainerID c = ContainerID::normal(7, 3, K::List);
  auto set = encode_container_id_set({a, b, c});
  ASSERT_EQ(set.size(), 3u);
  // The expected order comes from sorting the encoded forms as byte strings, not from comparing
  // the ids themselves.
  std::vector<Bytes> expect = {a.encode(), b.encode(), c.encode()};
  std::sort(expect.begin(), expect.end());
  EXPECT_TRUE(std::equal(set.begin(), set.end(), expect.begin()));
  EXPECT_TRUE(encode_container_id_set({}).empty());
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace vael::crdt
