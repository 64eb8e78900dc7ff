/*
 * Brings two copies of a note document up to date over one pair of streams. Each side sends its
 * version vector and then one frame with the updates the other's vector lacks. The dialer speaks
 * first and the listener answers, and the two orders are matched so that each read has a write on
 * the other side. Incoming updates go through import_peer_updates(), which turns away blobs of
 * another mode before the document sees them. A failure ends the exchange with an error, but an
 * import already made is not undone.
 */
#include "core/src/protocol/note_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/src/protocol/frame.hpp"
#include "core/src/protocol/version_vector.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {

constexpr const char* kTarget = "vael_core::protocol";

// Document blob header: magic "ruvo" (4) | checksum field (16) | mode: u16 big-endian | body.
constexpr std::uint16_t kUpdatesMode = 4;
// The sum of 4 magic, 16 checksum and 2 mode bytes. A shorter payload counts as having no header,
// which also keeps the reads of bytes 20 and 21 in range.
constexpr std::size_t kBlobHeaderLen = 22;

// The mode of a payload that carries a blob header; none for anything else,
// which the document's own import judges and refuses.
std::optional<std::uint16_t> blob_mode(std::span<const std::uint8_t> payload) {
  static constexpr std::uint8_t kMagic[4] = {'r', 'u', 'v', 'o'};
  if (payload.size() < kBlobHeaderLen || !std::equal(kMagic, kMagic + 4, payload.begin())) return std::nullopt;
  // The high byte comes first: 00 04 at offsets 20 and 21 gives 4, the updates mode.
  return static_cast<std::uint16_t>(payload[20] << 8 | payload[21]);
}

struct PeerVector {
  crdt::VersionVector vv;
  std::size_t bytes = 0;  // the frame's length
};

asio::awaitable<Result<PeerVector>> read_peer_vector(net::RecvStream& recv) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return std::unexpected(frame.error());
  auto vv = decode_version_vector(*frame);
  if (!vv) co_return std::unexpected(vv.error());
  co_return PeerVector{std::move(*vv), frame->size()};
}

asio::awaitable<Result<void>> send_updates(const UpdateExchangeDoc& doc, net::SendStream& send,
                                           const crdt::VersionVector& peer_vv, const char* export_context,
                                           const char* sending) {
  // An empty export still goes out as a frame of its own, because the other side waits for exactly
  // one updates frame before it can finish.
  auto updates = doc.export_updates(peer_vv);
  if (!updates) co_return std::unexpected(error_from(updates.error(), export_context));
  VAEL_INFO(kTarget, sending, {"bytes", updates->size()});
  if (auto w = co_await write_frame(send, *updates); !w) co_return w;
  // A peer that has read our last frame may stop the stream before our finish
  // goes out; it has everything, so that is no failure.
  if (auto f = send.finish(); !f && f.error().kind != net::NetErrorKind::stream_stopped)
    co_return std::unexpected(error_from(f.error(), "finish send stream"));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> send_own_vector(const UpdateExchangeDoc& doc, net::SendStream& send,
                                              const char* sending) {
  // Read at the moment of sending. Both roles send it before they import anything, so it describes
  // the state the peer's updates have to build on.
  const auto own = encode_version_vector(doc.oplog_vv());
  VAEL_INFO(kTarget, sending, {"bytes", own.size()});
  co_return co_await write_frame(send, own);
}

asio::awaitable<Result<bool>> run_dialer(UpdateExchangeDoc& doc, net::SendStream& send, net::RecvStream& recv) {
  if (auto w = co_await send_own_vector(doc, send, "dialer: sending version vector"); !w)
    co_return std::unexpected(w.error());
  auto peer = co_await read_peer_vector(recv);
  if (!peer) co_return std::unexpected(peer.error());
  VAEL_INFO(kTarget, "dialer: received listener version vector", {"bytes", peer->bytes});
  auto theirs = co_await read_frame(recv);
  if (!theirs) co_return std::unexpected(theirs.error());
  VAEL_INFO(kTarget, "dialer: received listener updates", {"bytes", theirs->size()});
  if (auto imported = import_peer_updates(doc, *theirs, "listener"); !imported)
    co_return std::unexpected(imported.error());
  // What was just imported is covered by the listener's vector and is not sent back.
  if (auto s = co_await send_updates(doc, send, peer->vv, "export updates since listener vv", "dialer: sending updates");
      !s)
    co_return std::unexpected(s.error());
  // True means that the peer sent at least one byte of updates, not that the document changed
  // because of them.
  co_return !theirs->empty();
}

asio::awaitable<Result<bool>> run_listener(UpdateExchangeDoc& doc, net::SendStream& send, net::RecvStream& recv) {
  auto peer = co_await read_peer_vector(recv);
  if (!peer) co_return std::unexpected(peer.error());
  VAEL_INFO(kTarget, "listener: received dialer version vector", {"bytes", peer->bytes});
  if (auto w = co_await send_own_vector(doc, send, "listener: sending version vector"); !w)
    co_return std::unexpected(w.error());
  // The listener must send before it reads the dialer's updates. The dialer holds its own back
  // until the listener's have arrived, so reading first here would leave both sides waiting for
  // each other.
  if (auto s = co_await send_updates(doc, send, peer->vv, "export updates since dialer vv", "listener: sending updates");
      !s)
    co_return std::unexpected(s.error());
  auto theirs = co_await read_frame(recv);
  if (!theirs) co_return std::unexpected(theirs.error());
  VAEL_INFO(kTarget, "listener: received dialer updates", {"bytes", theirs->size()});
  if (auto imported = import_peer_updates(doc, *theirs, "dialer"); !imported)
    co_return std::unexpected(imported.error());
  co_return !theirs->empty();
}

}  // namespace

asio::awaitable<Result<bool>> exchange_note_updates(UpdateExchangeDoc& doc, net::SendStream& send,
                                                    net::RecvStream& recv, ExchangeRole role) {
  if (role == ExchangeRole::Dialer) co_return co_await run_dialer(doc, send, recv);
  co_return co_await run_listener(doc, send, recv);
}

Result<void> import_peer_updates(UpdateExchangeDoc& doc, std::span<const std::uint8_t> payload,
                                 std::string_view from) {
  // Zero bytes are a valid answer from a peer with nothing to add: this counts as success and the
  // document is not touched.
  if (payload.empty()) {
    VAEL_DEBUG(kTarget, "peer sent zero-byte updates, nothing to import", {"from", from});
    return {};
  }
  const auto context = fmt::format("import updates from {}", from);
  // A payload without the header has no mode and passes on to import(), which decides about it.
  // One with the header must carry mode 4; a blob with mode 3, for instance, ends here with an
  // error that names the mode.
  if (auto mode = blob_mode(payload); mode && *mode != kUpdatesMode)
    return std::unexpected(
        Error(fmt::format("peer sent a mode-{} blob; only updates are accepted", *mode)).context(context));
  if (auto imported = doc.import(payload); !imported) return std::unexpected(error_from(imported.error(), context));
  VAEL_DEBUG(kTarget, "imported peer updates", {"from", from}, {"bytes", payload.size()});
  return {};
}

}  // namespace vael::core
