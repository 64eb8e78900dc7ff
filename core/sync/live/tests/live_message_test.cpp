/*
 * Pins the live message payload format from both sides: exact bytes from the encoder, then a table
 * of payloads the decoder must accept or refuse. The two tests share only the id helper, and no
 * engine or connection is involved.
 */
#include <gtest/gtest.h>

#include "core/sync/live/live_message.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Filling all bytes alike lets a test write an id in a payload as a plain run of one value.
NoteId id_of(std::uint8_t fill) {
  NoteId id;
  id.bytes.fill(fill);
  return id;
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(LiveMessage, PayloadsAsSent) {
  EXPECT_EQ(encode_live_message({LiveMessage::Kind::Heartbeat, {}}), Bytes{0});
  EXPECT_EQ(encode_live_message({LiveMessage::Kind::Bye, {}}), Bytes{2});
  // Tag 1, then the id count as four little-endian bytes, then 16 bytes per id: 1 + 4 + 16 = 21.
  Bytes one{1, 1, 0, 0, 0};
  one.insert(one.end(), 16, 0xab);
  EXPECT_EQ(encode_live_message({LiveMessage::Kind::NotesChanged, {id_of(0xab)}}), one);
  EXPECT_EQ(one.size(), 21u) << "frame length 15 00 00 00";
}
#pragma GCC diagnostic pop

TEST(LiveMessage, DecodeAcceptsExtrasAfterHeartbeatAndByeAndRefusesTheRest) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<LiveMessage::Kind> kind;  // none: an error
    // Left empty where only the refusal matters, so the message text goes unchecked.
    std::string error;
  };
  // A count of 2 needs exactly 32 id bytes; fewer, or any left over, is an error for this tag.
  Bytes listed{1, 2, 0, 0, 0};
  listed.insert(listed.end(), 32, 7);
  const std::vector<Case> cases{
      {"heartbeat", {0}, LiveMessage::Kind::Heartbeat, ""},
      {"heartbeat with extras", {0, 9, 9, 9}, LiveMessage::Kind::Heartbeat, ""},
      {"bye with extras", {2, 0xff}, LiveMessage::Kind::Bye, ""},
      {"two ids", listed, LiveMessage::Kind::NotesChanged, ""},
      {"empty list", {1, 0, 0, 0, 0}, LiveMessage::Kind::NotesChanged, ""},
      {"empty payload", {}, std::nullopt, "live frame payload is empty (no tag byte)"},
      {"tag 3", {3}, std::nullopt, "unknown live frame tag 3"},
      {"tag 255", {255, 0}, std::nullopt, "unknown live frame tag 255"},
      {"truncated list", {1, 1, 0, 0, 0, 1, 2}, std::nullopt, ""},
      {"trailing bytes", {1, 0, 0, 0, 0, 5}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto m = decode_live_message(c.payload);
    if (c.kind) {
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
      EXPECT_EQ(m->kind, *c.kind) << c.name;
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(m.error().message(), c.error) << c.name;
      }
    }
  }
  // The table compares kinds only, so the ids are checked here; equal ids are both kept.
  auto two = decode_live_message(listed);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->ids, (std::vector<NoteId>{id_of(7), id_of(7)}));
}

}  // namespace
}  // namespace vael::core
