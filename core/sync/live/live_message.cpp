/*
 * Turns a live message into the payload of one frame and back, with the first byte choosing the
 * kind; the frame's u32 length is not handled here.
 */
#include "core/sync/live/live_message.hpp"

#include <fmt/format.h>

#include "core/protocol/manifest.hpp"

namespace vael::core {

std::vector<std::uint8_t> encode_live_message(const LiveMessage& message) {
  // These bytes are the whole payload, so encode_notes_changed has to write the tag 01 itself.
  if (message.kind == LiveMessage::Kind::NotesChanged) return encode_notes_changed(message.ids);
  return {std::uint8_t(message.kind)};
}

Result<LiveMessage> decode_live_message(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(Error("live frame payload is empty (no tag byte)"));
  switch (payload[0]) {
    case 0: return LiveMessage{LiveMessage::Kind::Heartbeat, {}};
    case 2: return LiveMessage{LiveMessage::Kind::Bye, {}};
    case 1: {
      // The list decoder starts after the tag, at the count n.
      auto ids = decode_note_id_list(payload.subspan(1));
      if (!ids) return std::unexpected(std::move(ids.error()));
      return LiveMessage{LiveMessage::Kind::NotesChanged, std::move(*ids)};
    }
    default: break;
  }
  return std::unexpected(Error(fmt::format("unknown live frame tag {}", payload[0])));
}

}  // namespace vael::core
