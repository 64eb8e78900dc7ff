#pragma once

// The messages of a live channel. After the dialer's stream tag 02, each
// direction of the live stream carries frames (u32 LE length | payload) whose
// payload is one message, first byte the tag:
//
//   00                                 heartbeat   (sent as 1 byte; the rest is ignored)
//   01 | n:u32 LE | n x note id (16)   notes_changed
//   02                                 bye         (sent as 1 byte; the rest is ignored)
//
// Whole frames, for instance: heartbeat 01 00 00 00 00, bye 01 00 00 00 02.

#include <cstdint>
#include <span>
#include <vector>

#include "core/note/note_id.hpp"
#include "platform/base/error.hpp"

namespace vael::core {

struct LiveMessage {
  enum class Kind : std::uint8_t { Heartbeat = 0, NotesChanged = 1, Bye = 2 };
  Kind kind = Kind::Heartbeat;
  std::vector<NoteId> ids;  // notes_changed only
  friend bool operator==(const LiveMessage&, const LiveMessage&) = default;
};

// The frame payload of `message`.
std::vector<std::uint8_t> encode_live_message(const LiveMessage& message);
// Errors: "live frame payload is empty (no tag byte)", "unknown live frame tag {}",
// or the note-id list's own error.
Result<LiveMessage> decode_live_message(std::span<const std::uint8_t> payload);

}  // namespace vael::core
