#pragma once

// The two lowest layers of "vael/1", shared by every sync, blob and live stream.
//
//   stream:  kind:u8 (written once by the opener), then frames back to back
//   frame:   length:u32 little-endian | payload (length bytes, 0 allowed)
//
// A payload is at most MAX_FRAME bytes; both sides refuse one byte more before
// touching the payload. Frames carry no type: the stream's kind and the frame's
// place give the meaning. The operations neither open, finish nor close streams,
// and after a failure the stream's position is undefined: drop it.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/stream.hpp"

namespace vael::core {

inline constexpr std::uint32_t MAX_FRAME = 67'108'864;  // 64 MiB

enum class StreamKind : std::uint8_t { Manifest = 0, NoteSync = 1, LiveChannel = 2, BlobFetch = 3 };

// One whole frame's payload. A stream that ends early is an error, never a short payload.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(net::RecvStream& recv);
// The same in two steps, so that a reader can judge the length before any
// payload byte is read: the length (at most MAX_FRAME), then its payload.
asio::awaitable<Result<std::uint32_t>> read_frame_length(net::RecvStream& recv);
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame_payload(net::RecvStream& recv, std::uint32_t len);
// Writes length and payload; refuses a payload over MAX_FRAME before writing anything.
asio::awaitable<Result<void>> write_frame(net::SendStream& send, std::span<const std::uint8_t> payload);
// The first byte of a stream, unjudged.
asio::awaitable<Result<std::uint8_t>> read_stream_kind(net::RecvStream& recv);
// The opener's tag, one write of one byte.
asio::awaitable<Result<void>> write_stream_kind(net::SendStream& send, StreamKind kind);

}  // namespace vael::core
