#include "core/protocol/frame.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/base/little_endian.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {
constexpr const char* kTarget = "vael_core::protocol";
// A payload up to this size that has fully arrived is taken in one piece; a
// larger one is read a step at a time, so a hostile length costs nothing up front.
constexpr std::uint32_t kTakenAtOnce = 64 << 10;
}

asio::awaitable<Result<std::uint32_t>> read_frame_length(net::RecvStream& recv) {
  std::array<std::uint8_t, 4> head{};
  // Bytes already received are taken at once; only what is still to come is awaited.
  if (!recv.try_read_exact(head))
    if (auto r = co_await recv.read_exact(head); !r) co_return std::unexpected(error_from(r.error(), "read frame length"));
  const std::uint32_t len = load_le32(head.data());
  if (len > MAX_FRAME) co_return std::unexpected(Error(fmt::format("frame length {} exceeds MAX_FRAME {}", len, MAX_FRAME)));
  co_return len;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame_payload(net::RecvStream& recv, std::uint32_t len) {
  std::vector<std::uint8_t> payload;
  if (len > 0 && len <= kTakenAtOnce) {
    if (auto body = recv.try_read_exact(static_cast<std::size_t>(len))) {
      VAEL_DEBUG(kTarget, "read frame", {"len", len});
      co_return std::move(*body);
    }
  }
  if (len > 0) {
    // The transport's buffer grows as bytes arrive, so a hostile length costs nothing up front.
    auto body = co_await recv.read_exact(static_cast<std::size_t>(len));
    if (!body) co_return std::unexpected(error_from(body.error(), "read frame payload"));
    payload = std::move(*body);
  }
  VAEL_DEBUG(kTarget, "read frame", {"len", len});
  co_return payload;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(net::RecvStream& recv) {
  auto len = co_await read_frame_length(recv);
  if (!len) co_return std::unexpected(std::move(len.error()));
  co_return co_await read_frame_payload(recv, *len);
}

asio::awaitable<Result<void>> write_frame(net::SendStream& send, std::span<const std::uint8_t> payload) {
  const std::size_t len = payload.size();
  if (len > MAX_FRAME)
    co_return std::unexpected(Error(fmt::format("outgoing payload {} exceeds MAX_FRAME {}", len, MAX_FRAME)));
  std::array<std::uint8_t, 4> head;
  store_le32(head.data(), std::uint32_t(len));
  // Length and payload in one go when the stream takes them without a wait.
  const std::span<const std::uint8_t> pieces[] = {head, payload};
  if (send.try_write_all(pieces)) {
    VAEL_DEBUG(kTarget, "wrote frame", {"len", len});
    co_return Result<void>{};
  }
  if (auto r = co_await send.write_all(head); !r) co_return std::unexpected(error_from(r.error(), "write frame length"));
  if (len > 0) {
    if (auto r = co_await send.write_all(payload); !r)
      co_return std::unexpected(error_from(r.error(), "write frame payload"));
  }
  VAEL_DEBUG(kTarget, "wrote frame", {"len", len});
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint8_t>> read_stream_kind(net::RecvStream& recv) {
  std::array<std::uint8_t, 1> tag{};
  if (recv.try_read_exact(tag)) co_return tag[0];
  if (auto r = co_await recv.read_exact(tag); !r) co_return std::unexpected(error_from(r.error(), "read stream-kind tag"));
  co_return tag[0];
}

asio::awaitable<Result<void>> write_stream_kind(net::SendStream& send, StreamKind kind) {
  const std::array<std::uint8_t, 1> tag{static_cast<std::uint8_t>(kind)};
  const std::span<const std::uint8_t> pieces[] = {tag};
  if (send.try_write_all(pieces)) co_return Result<void>{};
  if (auto r = co_await send.write_all(tag); !r) co_return std::unexpected(error_from(r.error(), "write stream-kind tag"));
  co_return Result<void>{};
}

}  // namespace vael::core
