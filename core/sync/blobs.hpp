#pragma once

// The attachment blob phase of a session. The side that fetches opens a
// stream of its own:
//
//   fetcher -> server   tag 03
//   fetcher -> server   frame: 32-byte blob hash          \  strictly alternating,
//   server  -> fetcher  frame: the blob's bytes, or empty /  one request outstanding
//   fetcher             finishes after the last answer (or right after the tag)
//   server              finishes once the requests have ended cleanly
//
// An empty answer means the server cannot supply the blob, except for the
// hash of the empty blob, whose bytes an empty answer is. A fetched blob is
// stored only when its BLAKE3 hash is the requested one.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/sync/sync_context.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/net/connection.hpp"
#include "platform/rt/progress.hpp"

namespace vael::core {

struct BlobFetchCounts {
  std::uint64_t requested = 0;
  std::uint64_t fetched = 0;  // verified and stored
  std::uint64_t missing = 0;  // answered empty or with bytes of another hash
  friend bool operator==(const BlobFetchCounts&, const BlobFetchCounts&) = default;
};

// The attachment references of one stored note.
struct NoteAttachments {
  NoteId note_id;
  std::vector<AttachmentRef> refs;
};

// The references of the stored notes of `ids`, in order; vanished or
// unreadable notes are logged and skipped. Each note is read as stored now:
// from its head when one is kept for its stored bytes, else by opening it.
// `known`, when given (one entry per id), holds the references already read
// from a note's head in this session where its stored bytes did not change
// since (a note the exchange brought nothing); those notes are not read again.
using KnownRefs = std::vector<std::optional<std::vector<AttachmentRef>>>;
std::vector<NoteAttachments> plan_blob_phase(const SyncContext& ctx, const std::vector<NoteId>& ids,
                                             KnownRefs* known = nullptr);
// The referenced hashes the blob table lacks, ascending, each once.
std::vector<BlobHash> missing_blob_hashes(const NoteStore& store, const std::vector<NoteAttachments>& notes);

// The notes that reference each hash asked for: (hash, note id), ascending.
using BlobWanters = std::vector<std::pair<BlobHash, NoteId>>;

// What a session over `conn` asks for after syncing `ids`: the missing
// hashes of their notes, less those the peer could not give lately.
// `wanters`, when given, gets the notes that reference each hash asked for.
std::vector<BlobHash> blob_requests(const SyncContext& ctx, const net::Connection& conn, const std::vector<NoteId>& ids,
                                    KnownRefs* known = nullptr, BlobWanters* wanters = nullptr);
// The notes of `wanters` that reference one of `stored`, ascending, each
// once: blobs fetched here are news to the other peers that lack them.
std::vector<NoteId> notes_wanting(const BlobWanters& wanters, const std::vector<BlobHash>& stored);
// `peer` announced a change to `ids`: the blobs of those notes that it
// could not give lately are asked of it again in the session that follows.
void retry_announced_blobs(const SyncContext& ctx, const net::EndpointId& peer, const std::vector<NoteId>& ids);

// `progress`, when given, is marked at every answer received or sent.

// Opens a blob-fetch stream and requests `hashes` in order. `backoff`, when
// given, learns which of them the peer could not give and which were stored;
// `stored`, when given, gets the hashes stored, in order.
asio::awaitable<Result<BlobFetchCounts>> fetch_blobs(net::Connection conn, const NoteStore& store,
                                                    const std::vector<BlobHash>& hashes,
                                                    rt::Progress* progress = nullptr, BlobBackoff* backoff = nullptr,
                                                    std::vector<BlobHash>* stored = nullptr);
// Accepts the peer's blob-fetch stream and serves it.
asio::awaitable<Result<std::uint64_t>> accept_blob_fetch_stream(net::Connection conn, const NoteStore& store,
                                                               rt::Progress* progress = nullptr);
// Serves an accepted stream whose tag was read; the number of requests
// answered. Succeeds only when the requests end cleanly between two frames.
asio::awaitable<Result<std::uint64_t>> serve_blobs(net::SendStream send, net::RecvStream recv, const NoteStore& store,
                                                  rt::Progress* progress = nullptr);

inline void mark_progress(rt::Progress* progress) {
  if (progress != nullptr) progress->mark();
}

}  // namespace vael::core
