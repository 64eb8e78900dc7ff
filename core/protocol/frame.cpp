#include "core/protocol/frame.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/log/log.hpp"

namespace vael::core {

namespace {
constexpr const char* kTarget = "vael_core::protocol";
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(net::RecvStream& recv) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await recv.read_exact(head); !r) co_return std::unexpected(error_from(r.error(), "read frame length"));
  const std::uint32_t len = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 | std::uint32_t(head[2]) << 16 |
                            std::uint32_t(head[3]) << 24;
  if (len > MAX_FRAME) co_return std::unexpected(Error(fmt::format("frame length {} exceeds MAX_FRAME {}", len, MAX_FRAME)));
  std::vector<std::uint8_t> payload;
  if (len > 0) {
    // The transport's buffer grows as bytes arrive, so a hostile length costs nothing up front.
    auto body = co_await recv.read_exact(static_cast<std::size_t>(len));
    if (!body) co_return std::unexpected(error_from(body.error(), "read frame payload"));
    payload = std::move(*body);
  }
  VAEL_DEBUG(kTarget, "read frame", {"len", len});
  co_return payload;
}

asio::awaitable<Result<void>> write_frame(net::SendStream& send, std::span<const std::uint8_t> payload) {
  const std::size_t len = payload.size();
  if (len > MAX_FRAME)
    co_return std::unexpected(Error(fmt::format("outgoing payload {} exceeds MAX_FRAME {}", len, MAX_FRAME)));
  const std::array<std::uint8_t, 4> head{std::uint8_t(len), std::uint8_t(len >> 8), std::uint8_t(len >> 16),
                                         std::uint8_t(len >> 24)};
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
  if (auto r = co_await recv.read_exact(tag); !r) co_return std::unexpected(error_from(r.error(), "read stream-kind tag"));
  co_return tag[0];
}

asio::awaitable<Result<void>> write_stream_kind(net::SendStream& send, StreamKind kind) {
  const std::array<std::uint8_t, 1> tag{static_cast<std::uint8_t>(kind)};
  if (auto r = co_await send.write_all(tag); !r) co_return std::unexpected(error_from(r.error(), "write stream-kind tag"));
  co_return Result<void>{};
}

}  // namespace vael::core
