/*
 * Pins the wire bytes, limits and error texts of the sync manifest, the notes-changed id list and
 * the version vector payload. Expected bytes are built by hand, so the codecs are checked against
 * a fixed layout and not only against each other. The manifest and id list decoders must refuse
 * short, oversized or trailing input with exact messages, while the version vector decoder
 * tolerates repeated peers and trailing bytes.
 */
#include <gtest/gtest.h>

#include "core/protocol/manifest.hpp"
#include "core/protocol/version_vector.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the id with consecutive values from n, so id_of(1) is 1 to 16 and a shifted or reversed id
// fails the comparison.
NoteId id_of(std::uint8_t n) {
  NoteId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(n + i);
  return id;
}

Bytes le32(std::uint32_t v) {
  Bytes b;
  append_le32(b, v);
  return b;
}

TEST(SyncManifest, ByteLayoutAndRoundTrip) {
  EXPECT_EQ(encode_sync_manifest({}), Bytes(8, 0));
  auto empty = decode_sync_manifest(Bytes(8, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->notes.empty() && empty->tombstones.empty());

  SyncManifest m;
  m.tombstones.push_back({id_of(1), 258, 2});
  // Zero notes, one tombstone, its id, then two little-endian 64-bit numbers: 258 is 0x0102 and
  // travels as 02 01 and six zeros.
  Bytes want = le32(0);
  want.insert(want.end(), {0x01, 0, 0, 0});
  const auto id = id_of(1);
  want.insert(want.end(), id.bytes.begin(), id.bytes.end());
  want.insert(want.end(), {0x02, 0x01, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(encode_sync_manifest(m), want);

  // Order and duplicates survive.
  m.notes = {{id_of(9), 7}, {id_of(3), 0}, {id_of(9), 7}};
  m.tombstones.push_back({id_of(0), 0xFFFFFFFFFFFFFFFFull, 1});
  auto back = decode_sync_manifest(encode_sync_manifest(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(SyncManifest, StrictDecoding) {
  SyncManifest one;
  one.notes.push_back({id_of(5), 1});
  Bytes extra = encode_sync_manifest(one);
  extra.push_back(0);
  Bytes huge_n = le32(1'000'001);
  huge_n.resize(8 + 24 * 1'000'001, 0);  // long enough: the cap alone refuses it
  // Just the two counts and no tombstones. The cap message is still expected, so the count must be
  // checked before the payload length.
  Bytes huge_t = le32(0);
  auto t = le32(1'000'001);
  huge_t.insert(huge_t.end(), t.begin(), t.end());

  // Notes follow their count directly: count 1 fills offsets 0 to 3, and its id is wanted at 4.
  // The tombstone count comes after the notes.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x01, 0, 0, 0}, "manifest truncated: need 16 bytes at offset 4, payload is 4 bytes"},
      {{}, "manifest truncated: need 4 bytes at offset 0, payload is 0 bytes"},
      {extra, "manifest has 1 trailing garbage bytes"},
      {huge_n, "manifest item count 1000001 exceeds cap 1000000"},
      {huge_t, "manifest item count 1000001 exceeds cap 1000000"},
      {le32(0), "manifest truncated: need 4 bytes at offset 4, payload is 4 bytes"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = decode_sync_manifest(bytes);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST(SyncManifest, AMillionNotesAndAMillionTombstonesAreAccepted) {
  SyncManifest m;
  m.notes.resize(1'000'000);
  m.tombstones.resize(1'000'000);
  // The cap is inclusive and applies to each list. Comparing this one non-default note at the end
  // shows the decoder kept its place across a million records.
  m.notes.back() = {id_of(7), 42};
  auto bytes = encode_sync_manifest(m);
  EXPECT_EQ(bytes.size(), 8u + 24u * 1'000'000 + 32u * 1'000'000);
  auto back = decode_sync_manifest(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->notes.size(), 1'000'000u);
  EXPECT_EQ(back->notes.back(), m.notes.back());
}

TEST(NoteIdList, NotesChangedPayloadAndStrictList) {
  const std::vector<NoteId> ids = {id_of(1), id_of(200)};
  auto payload = encode_notes_changed(ids);
  // 1 tag byte + 4 count bytes + 2 x 16 id bytes. The list decoder starts after the tag.
  ASSERT_EQ(payload.size(), 37u);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 5), (Bytes{0x01, 0x02, 0, 0, 0}));
  auto back = decode_note_id_list(std::span(payload).subspan(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ids);
  EXPECT_TRUE(decode_note_id_list(le32(0)).value().empty());

  Bytes trailing(payload.begin() + 1, payload.end());
  trailing.push_back(9);
  // 4 + 32 - 1 = 35 bytes, so the second id, at offset 20, finds only 15 of its 16.
  Bytes short_ids(payload.begin() + 1, payload.end() - 1);
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0, 0, 0}, "manifest truncated: need 4 bytes at offset 0, payload is 3 bytes"},
      {le32(1'000'001), "notes_changed id count 1000001 exceeds cap 1000000"},
      {trailing, "notes_changed has 1 trailing garbage bytes"},
      {short_ids, "manifest truncated: need 16 bytes at offset 20, payload is 35 bytes"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = decode_note_id_list(bytes);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST(VersionVectorPayload, DecodesLeniently) {
  // Peer 7 appears twice, with zigzag 02 and 04, meaning counters 1 and 2; one entry with the
  // second remains.
  auto one = decode_version_vector(Bytes{0x02, 0x07, 0x02, 0x07, 0x04});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(one->get(7), 2);

  EXPECT_TRUE(decode_version_vector(Bytes{}).value().empty());
  EXPECT_EQ(encode_version_vector({}), Bytes{0x00});

  crdt::VersionVector three;
  three.set_max(1, 5);
  three.set_max(std::uint64_t(1) << 40, 1);
  three.set_max(99, -1 + 2);
  auto bytes = encode_version_vector(three);
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0x13});
  auto back = decode_version_vector(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, three);

  // Counter -1 travels as the byte 01.
  auto minus = decode_version_vector(Bytes{0x01, 0x05, 0x01});
  ASSERT_TRUE(minus.has_value());
  EXPECT_EQ(minus->get(5), -1);

  // An entry without its counter, a counter whose fifth byte overflows 32 bits, and a count that
  // ends on a continuation bit.
  for (const Bytes& bad : {Bytes{0x01, 0x05}, Bytes{0x01, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, Bytes{0x80}}) {
    auto r = decode_version_vector(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain().front(), "decode peer version vector");
  }
}

}  // namespace
}  // namespace vael::core
