/*
 * Swaps one note's updates between two peers over a stream. Each role sends its version vector,
 * reads the other's, exports what the other lacks and imports the blob it receives; the roles
 * differ in the order of these steps, so that one side reads while the other writes. The document
 * is reached through ExchangeSide and asked for only when there is something to export or import.
 * The overload for an open document wraps it in a side and runs the same role coroutines, and the
 * first error in a role ends the exchange.
 */
#include "core/protocol/note_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/protocol/frame.hpp"
#include "core/protocol/version_vector.hpp"
#include "crdt/ruvo.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {

constexpr const char* kTarget = "vael_core::protocol";

struct PeerVector {
  crdt::VersionVector vv;
  std::size_t bytes = 0;  // the frame's length
};

// Only the decoded vector and the frame's length leave this function; the frame itself is
// released, so the length is kept for the callers' log lines.
asio::awaitable<Result<PeerVector>> read_peer_vector(net::RecvStream& recv) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return std::unexpected(frame.error());
  auto vv = decode_version_vector(*frame);
  if (!vv) co_return std::unexpected(vv.error());
  co_return PeerVector{std::move(*vv), frame->size()};
}

// What the peer lacks: the header-only blob when its vector covers ours,
// which needs no document.
Result<std::vector<std::uint8_t>> updates_for(ExchangeSide& side, const crdt::VersionVector& peer_vv,
                                              const char* export_context) {
  // The test runs one way: it asks what we have beyond the peer. With ours at {A:5} and the peer
  // at {A:5, B:2} nothing is left over, so the header-only blob is copied out, although the peer
  // is ahead of us.
  if (side.version().sub_spans(peer_vv).empty()) return empty_updates_blob();
  auto doc = side.document();
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto updates = (*doc)->export_updates(peer_vv);
  if (!updates) return std::unexpected(error_from(updates.error(), export_context));
  return std::move(*updates);
}

// The reference parameters are used across suspensions, so the caller must keep them alive until
// this completes. Both roles do so by awaiting it at once on vectors held in their own frames.
asio::awaitable<Result<void>> send_updates(ExchangeSide& side, net::SendStream& send,
                                           const crdt::VersionVector& peer_vv, const char* export_context,
                                           const char* sending) {
  auto updates = updates_for(side, peer_vv, export_context);
  if (!updates) co_return std::unexpected(std::move(updates.error()));
  VAEL_DEBUG(kTarget, sending, {"bytes", updates->size()});
  if (auto w = co_await write_frame(send, *updates); !w) co_return w;
  // A peer that has read our last frame may stop the stream before our finish
  // goes out; it has everything, so that is no failure.
  if (auto f = send.finish(); !f && f.error().kind != net::NetErrorKind::stream_stopped)
    co_return std::unexpected(error_from(f.error(), "finish send stream"));
  // Reached after a header-only blob too, and after a finish that reported a stopped stream, so a
  // side must not take this call as proof that operations were sent.
  side.exported();
  co_return Result<void>{};
}

// Encodes the vector as it stands at the call. Both roles call this before importing, so the peer
// learns what this side held before the exchange.
asio::awaitable<Result<void>> send_own_vector(const ExchangeSide& side, net::SendStream& send, const char* sending) {
  const auto own = encode_version_vector(side.version());
  VAEL_DEBUG(kTarget, sending, {"bytes", own.size()});
  co_return co_await write_frame(send, own);
}

// A header-only blob brings nothing and needs no document.
Result<void> import_into(ExchangeSide& side, std::span<const std::uint8_t> payload, std::string_view from) {
  // A plain byte comparison with our own header-only blob, which settles the common no-change case
  // without decoding. An empty blob encoded in another way misses this test and goes through the
  // normal import, opening the document.
  if (!payload.empty() && std::equal(payload.begin(), payload.end(), empty_updates_blob().begin(),
                                     empty_updates_blob().end())) {
    VAEL_DEBUG(kTarget, "imported peer updates", {"from", from}, {"bytes", payload.size()});
    return {};
  }
  // import_peer_updates has the same check, but relying on it would open the document first for
  // nothing.
  if (payload.empty()) {
    VAEL_DEBUG(kTarget, "peer sent zero-byte updates, nothing to import", {"from", from});
    return {};
  }
  auto doc = side.document();
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto imported = import_peer_updates(**doc, payload, from);
  // Told only after a successful import; the two early returns above and a refused blob do not
  // reach the side.
  if (imported) side.imported(payload.size());
  return imported;
}

// Imports before it exports, the reverse of run_listener. A failure while sending therefore
// returns an error although the document may already hold the listener's operations.
asio::awaitable<Result<bool>> run_dialer(ExchangeSide& side, net::SendStream& send, net::RecvStream& recv) {
  if (auto w = co_await send_own_vector(side, send, "dialer: sending version vector"); !w)
    co_return std::unexpected(w.error());
  auto peer = co_await read_peer_vector(recv);
  if (!peer) co_return std::unexpected(peer.error());
  VAEL_DEBUG(kTarget, "dialer: received listener version vector", {"bytes", peer->bytes});
  // Awaited before the updates frame is read, so a side that waits here does so without the
  // incoming blob held in memory.
  if (auto told = co_await side.peer_version(peer->vv); !told) co_return std::unexpected(told.error());
  auto theirs = co_await read_frame(recv);
  if (!theirs) co_return std::unexpected(theirs.error());
  VAEL_DEBUG(kTarget, "dialer: received listener updates", {"bytes", theirs->size()});
  // Importing raises the side's version, yet the export below still starts at the listener's
  // vector. With ours at {A:5} and the listener's at {A:3, B:4}, the import gives {A:5, B:4} and
  // only A's operations from 3 to 5 go back.
  if (auto imported = import_into(side, *theirs, "listener"); !imported) co_return std::unexpected(imported.error());
  // What was just imported is covered by the listener's vector and is not sent back.
  if (auto s = co_await send_updates(side, send, peer->vv, "export updates since listener vv", "dialer: sending updates");
      !s)
    co_return std::unexpected(s.error());
  co_return !theirs->empty();
}

// Exports before it imports, so a side hears exported() ahead of any imported() here, while under
// run_dialer the order is reversed. An ExchangeSide must cope with both.
asio::awaitable<Result<bool>> run_listener(ExchangeSide& side, net::SendStream& send, net::RecvStream& recv) {
  auto peer = co_await read_peer_vector(recv);
  if (!peer) co_return std::unexpected(peer.error());
  VAEL_DEBUG(kTarget, "listener: received dialer version vector", {"bytes", peer->bytes});
  if (auto told = co_await side.peer_version(peer->vv); !told) co_return std::unexpected(told.error());
  if (auto w = co_await send_own_vector(side, send, "listener: sending version vector"); !w)
    co_return std::unexpected(w.error());
  if (auto s = co_await send_updates(side, send, peer->vv, "export updates since dialer vv", "listener: sending updates");
      !s)
    co_return std::unexpected(s.error());
  auto theirs = co_await read_frame(recv);
  if (!theirs) co_return std::unexpected(theirs.error());
  VAEL_DEBUG(kTarget, "listener: received dialer updates", {"bytes", theirs->size()});
  if (auto imported = import_into(side, *theirs, "dialer"); !imported) co_return std::unexpected(imported.error());
  co_return !theirs->empty();
}

// A document that is open already, as a side.
class OpenSide final : public ExchangeSide {
 public:
  explicit OpenSide(UpdateExchangeDoc& doc) : doc_(doc) {}
  // Read from the document at each call, so after an import it includes the peer's operations.
  crdt::VersionVector version() const override { return doc_.oplog_vv(); }
  Result<UpdateExchangeDoc*> document() override { return &doc_; }

 private:
  // Borrowed: the document must outlive the side, and so the whole exchange.
  UpdateExchangeDoc& doc_;
};

}  // namespace

asio::awaitable<Result<bool>> exchange_note_updates(ExchangeSide& side, net::SendStream& send, net::RecvStream& recv,
                                                    ExchangeRole role) {
  if (role == ExchangeRole::Dialer) co_return co_await run_dialer(side, send, recv);
  co_return co_await run_listener(side, send, recv);
}

asio::awaitable<Result<bool>> exchange_note_updates(UpdateExchangeDoc& doc, net::SendStream& send,
                                                    net::RecvStream& recv, ExchangeRole role) {
  // The side lives in this coroutine's frame and is passed on by reference, so the inner exchange
  // has to be awaited here; returning its awaitable would leave it with a dead side.
  OpenSide side(doc);
  co_return co_await exchange_note_updates(side, send, recv, role);
}

const std::vector<std::uint8_t>& empty_updates_blob() {
  // Exported once from an empty document rather than written out as bytes, so it matches what the
  // linked engine produces. The static lives until the program exits, which keeps the returned
  // reference valid.
  static const std::vector<std::uint8_t> blob = [] {
    crdt::RuvoDoc doc;
    auto b = doc.export_blob(crdt::ExportMode::updates(crdt::VersionVector{}));
    if (!b) fatal("the empty update blob cannot be made");
    return std::move(*b);
  }();
  return blob;
}

Result<void> import_peer_updates(UpdateExchangeDoc& doc, std::span<const std::uint8_t> payload,
                                 std::string_view from) {
  if (payload.empty()) {
    VAEL_DEBUG(kTarget, "peer sent zero-byte updates, nothing to import", {"from", from});
    return {};
  }
  // Shared by both refusals below, for example "import updates from listener".
  const auto context = fmt::format("import updates from {}", from);
  // A payload without a blob header is left to the document's import, which
  // refuses it.
  if (auto mode = crdt::read_blob_mode(payload); mode && *mode != std::uint16_t(crdt::EncodeMode::FastUpdates))
    return std::unexpected(
        Error(fmt::format("peer sent a mode-{} blob; only updates are accepted", *mode)).context(context));
  if (auto imported = doc.import(payload); !imported) return std::unexpected(error_from(imported.error(), context));
  VAEL_DEBUG(kTarget, "imported peer updates", {"from", from}, {"bytes", payload.size()});
  return {};
}

}  // namespace vael::core
