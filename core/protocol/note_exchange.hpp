#pragma once

// The per-note exchange on a note-sync stream, after the session's tag 1 and
// note-id frame (-> dialer to listener, <- listener to dialer):
//
//   ->  frame: dialer's version vector
//   <-  frame: listener's version vector
//   <-  frame: listener's updates since the dialer's vector, then finish
//   ->  frame: dialer's updates since the listener's vector, then finish
//
// The dialer writes before it reads and the listener writes both of its frames
// before it reads the dialer's updates, so neither waits in a circle. Each
// export starts from the peer's vector as received, so nothing is echoed.
//
// Updates are document blobs, carried whole in one frame. Only update blobs
// (mode 4) are imported: a snapshot imported into an empty document would
// install a state that need not match its history.
//
// A side need not open its document to take part: its vector is enough to
// send, a peer's vector that covers it is answered with the header-only
// blob, and a header-only blob received imports nothing. A note both sides
// already share thus costs no document at all.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/note/doc_seams.hpp"
#include "crdt/ruvo.hpp"
#include "platform/base/error.hpp"
#include "platform/net/stream.hpp"

namespace vael::core {

// One side of a note's exchange, whose document is opened only on demand.
class ExchangeSide {
 public:
  // The version vector of the note's operations.
  virtual crdt::VersionVector version() const = 0;
  // The document, opened now unless it is open; it must hold `version()` at least.
  virtual Result<UpdateExchangeDoc*> document() = 0;
  // Told the length of every payload imported into the document.
  virtual void imported(std::size_t /*bytes*/) {}
  // Told the peer's version vector as soon as it is read, before anything is
  // exported or imported: the side may wait here, for memory to load its
  // document into, and need not (the dialer's peer already waits on it).
  virtual asio::awaitable<Result<void>> peer_version(const crdt::VersionVector& /*peer*/) {
    co_return Result<void>{};
  }
  // Told once this side's updates are written and its send half finished.
  virtual void exported() {}

 protected:
  ~ExchangeSide() = default;
};

enum class ExchangeRole { Dialer, Listener };

// Runs one role of the exchange on the stream's halves. True when the peer's
// updates payload was not empty (a header-only blob counts as not empty).
// The document then holds the peer's operations; the caller stores it.
asio::awaitable<Result<bool>> exchange_note_updates(ExchangeSide& side, net::SendStream& send, net::RecvStream& recv,
                                                    ExchangeRole role);
// The same over a document that is open already.
asio::awaitable<Result<bool>> exchange_note_updates(UpdateExchangeDoc& doc, net::SendStream& send,
                                                    net::RecvStream& recv, ExchangeRole role);

// The update blob of no operation: what a document exports for a vector that
// covers all of its own.
const std::vector<std::uint8_t>& empty_updates_blob();

// `from` is the peer's role label: "listener" when the dialer imports,
// "dialer" when the listener imports. An empty payload imports nothing; a
// blob of any mode but updates is refused and the document stays as it was.
Result<void> import_peer_updates(UpdateExchangeDoc& doc, std::span<const std::uint8_t> payload,
                                 std::string_view from);

}  // namespace vael::core
