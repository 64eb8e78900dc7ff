#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/net/error.hpp"

namespace vael::net {

namespace detail {
struct ConnHandle;
struct StreamState;
}  // namespace detail

// The sending half of a bidirectional stream. Move-only. Dropping it without
// `finish` finishes the stream, so bytes already written still arrive.
// All calls may be made from any thread, but one call at a time per half.
class SendStream {
 public:
  SendStream() = default;
  // The half moved from holds no stream: its calls fail as after a drop.
  SendStream(SendStream&& other) noexcept
      : conn_(std::move(other.conn_)), state_(std::exchange(other.state_, nullptr)) {}
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  // Queues all of `data` (copied) for sending; waits while too much is unacknowledged.
  // Fails when the connection closed, the peer stopped the stream, or after finish().
  [[nodiscard]] asio::awaitable<std::expected<void, NetError>> write_all(std::span<const std::uint8_t> data);
  // Queues all of `pieces` back to back (copied) when that needs no wait:
  // true. False, with nothing queued, whenever write_all would wait or fail;
  // write_all then says which. What a stream of small frames writes mostly
  // goes this way, with no suspension.
  [[nodiscard]] bool try_write_all(std::span<const std::span<const std::uint8_t>> pieces);
  // Ends the stream after the bytes written so far (sends FIN). Does not wait.
  [[nodiscard]] std::expected<void, NetError> finish();
  // Waits until the peer has acknowledged every byte written so far, so that
  // the stream holds none of them any more; also returns once the stream or
  // its connection ended (the bytes are dropped then). False when cancelled.
  [[nodiscard]] asio::awaitable<bool> acknowledged();
  // Abandons the stream with an application code; unsent bytes are dropped.
  void reset(std::uint64_t code);
  std::int64_t id() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct detail::ConnHandle;
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  detail::StreamState* state_ = nullptr;  // owned by the connection, kept while a half refers to it
};

// The receiving half of a bidirectional stream. Move-only. Dropping it before
// the end tells the peer to stop sending.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&& other) noexcept
      : conn_(std::move(other.conn_)), state_(std::exchange(other.state_, nullptr)) {}
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  // Fills `out` entirely; an end of stream first is a `finished_early` error
  // (the bytes read are lost). A cancelled read (time limit) leaves the stream usable;
  // bytes it had taken are lost.
  [[nodiscard]] asio::awaitable<std::expected<void, NetError>> read_exact(std::span<std::uint8_t> out);
  // As above, into a new buffer that grows as bytes arrive (never ahead of them).
  [[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> read_exact(std::size_t n);
  // Fills `out` from bytes already received: true. False, with nothing
  // taken, when fewer are there (or the stream failed): read_exact then
  // waits or says why.
  [[nodiscard]] bool try_read_exact(std::span<std::uint8_t> out);
  // As above, into a new buffer of `n` bytes; none when fewer are there.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> try_read_exact(std::size_t n);
  // Up to out.size() bytes as soon as any are there; 0 at the end of the stream.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, NetError>> read_some(std::span<std::uint8_t> out);
  // Everything up to the end; fails when more than `limit` bytes come.
  [[nodiscard]] asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> read_to_end(std::size_t limit);
  std::int64_t id() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct detail::ConnHandle;
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  detail::StreamState* state_ = nullptr;
};

// Both halves of one bidirectional stream.
struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace vael::net
