#pragma once

// A paired peer at its worst within the protocol, for the tests and the
// memory bench: it takes the device's manifest, opens a note stream for
// every note of it (tag, id, an empty version vector) and reads nothing more.
// Past the streams the device allows at once, its next open waits for credit
// until the device cuts the session.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/protocol/version_vector.hpp"
#include "core/sync/engine.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core::testing {

// An open that waits this long has no credit: the device allows no more now.
inline constexpr std::chrono::seconds kSilentPeerCreditWait{2};

// `opened` is set once every note's stream is open, or every stream the
// device allows while an open waits for more. True once the device let go of
// the connection (within two minutes).
inline asio::awaitable<bool> open_every_note_and_read_nothing(net::Endpoint ep, net::EndpointAddr to,
                                                              std::atomic<bool>& opened) {
  auto c = co_await ep.connect(to, kSyncAlpn);
  if (!c) co_return false;
  // Each step that waits is a statement of its own: GCC 12 runs a co_await
  // operand of a chain of || even when an operand before it decided the chain.
  auto s = co_await c->open_bi();
  if (!s) co_return false;
  if (!co_await write_stream_kind(s->send, StreamKind::Manifest)) co_return false;
  if (!co_await write_frame(s->send, encode_sync_manifest({}))) co_return false;
  auto theirs = co_await read_frame(s->recv);
  if (!theirs) co_return false;
  auto manifest = decode_sync_manifest(*theirs);
  if (!manifest) co_return false;
  std::vector<net::BiStream> streams;
  for (const auto& [id, gen] : manifest->notes) {
    auto waited = co_await rt::timeout(kSilentPeerCreditWait, c->open_bi());
    if (!waited) {
      opened = true;
      waited = co_await c->open_bi();
    }
    auto& n = *waited;
    // A refused open or write here is the device cutting the session.
    if (!n) break;
    if (!co_await write_stream_kind(n->send, StreamKind::NoteSync)) break;
    if (!co_await write_frame(n->send, id.bytes)) break;
    if (!co_await write_frame(n->send, encode_version_vector({}))) break;
    streams.push_back(std::move(*n));
  }
  opened = true;
  auto closed = co_await rt::timeout(std::chrono::seconds(120), c->closed());
  co_return closed.has_value();
}

}  // namespace vael::core::testing
