/*
 * Works out which attachment blobs a session still needs, fetches them over a stream of their own,
 * and serves the same kind of stream to the peer. On the fetching side the notes' references are
 * reduced to hashes the store lacks, thinned by the backoff memory and requested one at a time,
 * each answer being hashed before it is stored. The outcomes go back to the backoff, which shapes
 * the request list of later sessions. While planning, trouble with one note or reference is logged
 * and skipped; once a stream is open, a network or store failure ends the phase with an error.
 */
#include "core/sync/blobs.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/protocol/frame.hpp"
#include "core/sync/apply.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;

// For log lines only: eight hex digits, the first four bytes of the hash.
std::string short_hash(const BlobHash& h) { return h.to_hex().substr(0, 8); }

using sync_detail::net_error;

// The next request of a blob-fetch stream: none at a clean end between
// frames; a reset, a cut frame, an oversized length or a lost connection is an error.
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_request(net::RecvStream& recv) {
  using R = Result<std::optional<std::vector<std::uint8_t>>>;
  // The first length byte is read on its own because only there is an end of stream clean: zero
  // bytes read means no further request. Once one byte has come, the other three must follow, so a
  // stream that ends inside the length is an error.
  std::array<std::uint8_t, 4> len{};
  auto first = co_await recv.read_some(std::span(len).first(1));
  if (!first) co_return R(std::unexpected(net_error(first.error(), "read blob request length")));
  if (*first == 0) co_return std::optional<std::vector<std::uint8_t>>{};
  if (auto rest = co_await recv.read_exact(std::span(len).subspan(1)); !rest)
    co_return R(std::unexpected(net_error(rest.error(), "read blob request length")));
  const std::uint32_t n = load_le32(len.data());
  // Checked before the payload is read, so the length a peer claims never makes this side ask for
  // more than MAX_FRAME bytes.
  if (n > MAX_FRAME) co_return R(std::unexpected(Error(fmt::format("frame length {} exceeds MAX_FRAME {}", n, MAX_FRAME))));
  // A frame of length zero is still a request, not the end of the stream. It comes back as an
  // empty vector, which serve_blobs refuses because it is not 32 bytes.
  if (n == 0) co_return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
  auto payload = co_await recv.read_exact(std::size_t(n));
  if (!payload) co_return R(std::unexpected(net_error(payload.error(), "read blob request payload")));
  co_return std::optional<std::vector<std::uint8_t>>(std::move(*payload));
}
}  // namespace

namespace {
// The references of the stored notes of `ids`; `quiet` leaves unstored notes
// unlogged (a peer announces notes this device does not have yet).
std::vector<NoteAttachments> read_refs(const SyncContext& ctx, const std::vector<NoteId>& ids, KnownRefs* known,
                                       bool quiet) {
  std::vector<NoteAttachments> notes;
  notes.reserve(ids.size());
  // Heads are read in batches of 128, so 300 ids cost about three read transactions rather than
  // 300.
  HeadsAhead ahead(ctx.store, ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& id = ids[i];
    // Entries are matched to ids by position, and a shorter list covers just the leading ids. The
    // references are moved out, so `known` serves one call. An entry that is present but empty
    // says the note has no attachments, so the note is left out without being read.
    if (known != nullptr && i < known->size() && (*known)[i]) {
      if (!(*known)[i]->empty()) notes.push_back({id, std::move(*(*known)[i])});
      continue;
    }
    auto read = ahead.take(i);
    if (read && !*read) {
      if (!quiet) VAEL_DEBUG(kTarget, "note vanished before blob phase", {"note_id", id.to_hex()});
      continue;
    }
    if (read && (*read)->head) {
      notes.push_back({id, std::move((*read)->head->attachments)});
      continue;
    }
    // With no head to take the references from, the document has to be opened from its snapshot. A
    // failed read is carried into the same result, so both kinds of failure meet in the warning
    // below and cost only this note.
    auto doc = read ? ctx.docs->from_snapshot(id, *(*read)->snapshot)
                    : Result<std::unique_ptr<NoteDoc>>(std::unexpected(std::move(read.error())));
    if (!doc) {
      VAEL_WARN(kTarget, "failed to load note for blob phase", {"note_id", id.to_hex()},
                {"error", doc.error().message()});
      continue;
    }
    notes.push_back({id, (*doc)->attachments()});
  }
  return notes;
}
}  // namespace

std::vector<NoteAttachments> plan_blob_phase(const SyncContext& ctx, const std::vector<NoteId>& ids, KnownRefs* known) {
  return read_refs(ctx, ids, known, false);
}

std::vector<BlobHash> missing_blob_hashes(const NoteStore& store, const std::vector<NoteAttachments>& notes) {
  // The set drops a hash that several notes share and yields ascending order, which the binary
  // search in blob_requests relies on.
  std::set<BlobHash> missing;
  for (const auto& note : notes) {
    for (const auto& ref : note.refs) {
      auto hash = BlobHash::parse_hex(ref.hash);
      if (!hash) {
        VAEL_WARN(kTarget, "attachment ref has a malformed hash; skipping", {"note_id", note.note_id.to_hex()},
                  {"attachment_id", ref.id}, {"error", hash.error().message()});
        continue;
      }
      auto held = store.has_blob(*hash);
      // A failed check counts as not missing, so the blob is not requested this time. The list is
      // rebuilt from the notes in the next session, which checks again.
      if (!held) {
        VAEL_WARN(kTarget, "blob presence check failed", {"hash", short_hash(*hash)}, {"error", held.error().message()});
        continue;
      }
      if (!*held) missing.insert(*hash);
    }
  }
  return {missing.begin(), missing.end()};
}

std::vector<BlobHash> blob_requests(const SyncContext& ctx, const net::Connection& conn, const std::vector<NoteId>& ids,
                                    KnownRefs* known, BlobWanters* wanters) {
  const auto notes = plan_blob_phase(ctx, ids, known);
  auto wanted = missing_blob_hashes(ctx.store, notes);
  if (!wanted.empty() && ctx.blob_backoff) {
    // due() keeps the order of its input, so `wanted` is still sorted for the search below.
    auto due = ctx.blob_backoff->due(conn.remote_id(), wanted);
    if (due.size() < wanted.size())
      VAEL_DEBUG(kTarget, "blob fetch: waiting before asking again", {"waiting", wanted.size() - due.size()},
                 {"requested", due.size()});
    wanted = std::move(due);
  }
  // Done after the backoff has thinned the list, so a note is paired only with hashes that are
  // really going to be requested.
  if (wanters != nullptr && !wanted.empty()) {
    for (const auto& note : notes)
      for (const auto& ref : note.refs)
        if (auto hash = BlobHash::parse_hex(ref.hash); hash && std::binary_search(wanted.begin(), wanted.end(), *hash))
          wanters->emplace_back(*hash, note.note_id);
    // A note may reference one blob through several attachments, which gives equal pairs; sorting
    // makes them neighbours so that unique can remove them. The order by hash is also what
    // notes_wanting searches.
    std::sort(wanters->begin(), wanters->end());
    wanters->erase(std::unique(wanters->begin(), wanters->end()), wanters->end());
  }
  return wanted;
}

// Needs `wanters` sorted by hash, as blob_requests leaves it: each stored hash is found by binary
// search, then its run of equal hashes is walked. With wanters (a,1), (a,2), (b,1) and stored b,
// a, the walk gives 1, 1, 2 and the result is 1, 2.
std::vector<NoteId> notes_wanting(const BlobWanters& wanters, const std::vector<BlobHash>& stored) {
  std::vector<NoteId> out;
  for (const auto& hash : stored)
    for (auto it = std::lower_bound(wanters.begin(), wanters.end(), std::pair{hash, NoteId{}});
         it != wanters.end() && it->first == hash; ++it)
      out.push_back(it->second);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void retry_announced_blobs(const SyncContext& ctx, const net::EndpointId& peer, const std::vector<NoteId>& ids) {
  // Most of the time no blob waits on anyone: nothing is read then.
  if (!ctx.blob_backoff || ids.empty() || !ctx.blob_backoff->waits_on(peer)) return;
  std::vector<BlobHash> hashes;
  for (const auto& note : read_refs(ctx, ids, nullptr, true))
    for (const auto& ref : note.refs)
      if (auto hash = BlobHash::parse_hex(ref.hash)) hashes.push_back(*hash);
  // The hashes are passed on without asking whether the store already holds them: retry only
  // erases waits, and erasing one that does not exist changes nothing.
  ctx.blob_backoff->retry(peer, hashes);
}

asio::awaitable<Result<BlobFetchCounts>> fetch_blobs(net::Connection conn, const NoteStore& store,
                                                    const std::vector<BlobHash>& hashes, rt::Progress* progress,
                                                    BlobBackoff* backoff, std::vector<BlobHash>* stored) {
  using R = Result<BlobFetchCounts>;
  static const BlobHash kEmptyBlob{crypto::blake3(ByteView{})};
  const auto peer = conn.remote_id();
  // Even with no hashes the stream is opened, tagged and finished, so a peer waiting in
  // accept_blob_fetch_stream gets its stream and can end its side.
  auto stream = co_await conn.open_bi();
  if (!stream) co_return R(std::unexpected(net_error(stream.error(), "open blob-fetch stream")));
  if (auto w = co_await write_stream_kind(stream->send, StreamKind::BlobFetch); !w)
    co_return R(std::unexpected(std::move(w.error())));
  // Every hash ends as fetched or missing unless an error returns first, so in returned counts
  // those two add up to `requested`.
  BlobFetchCounts counts{hashes.size(), 0, 0};
  for (const auto& hash : hashes) {
    VAEL_DEBUG(kTarget, "blob fetch: requesting", {"hash", short_hash(hash)});
    if (auto w = co_await write_frame(stream->send, hash.bytes); !w) co_return R(std::unexpected(std::move(w.error())));
    auto answer = co_await read_frame(stream->recv);
    if (!answer) co_return R(std::unexpected(std::move(answer.error())));
    // Marked before the answer is judged, so an empty or wrong answer counts as progress too.
    mark_progress(progress);
    // An empty file is a blob too; its answer looks like "not held", but its bytes are known.
    if (answer->empty() && hash != kEmptyBlob) {
      VAEL_INFO(kTarget, "blob fetch: peer does not have it", {"hash", short_hash(hash)});
      ++counts.missing;
      if (backoff) backoff->unavailable(peer, hash);
      continue;
    }
    // Unlike an empty or mismatched answer, an oversized one ends the whole fetch, and no wait is
    // recorded for it.
    if (answer->size() > MAX_BLOB_BYTES)
      co_return R(std::unexpected(
          Error(fmt::format("blob response of {} bytes exceeds MAX_BLOB_BYTES {}", answer->size(), MAX_BLOB_BYTES))));
    BlobHash actual{crypto::blake3(*answer)};
    if (actual != hash) {
      VAEL_WARN(kTarget, "blob fetch: hash mismatch \u2014 peer served wrong bytes; NOT storing",
                {"hash", short_hash(hash)}, {"actual", short_hash(actual)}, {"bytes", answer->size()});
      ++counts.missing;
      if (backoff) backoff->unavailable(peer, hash);
      continue;
    }
    // The count, the backoff and `stored` are updated only after the put succeeded. When a later
    // hash fails, `stored` therefore still lists exactly the blobs put before it.
    if (auto put = store.put_blob(*answer); !put) co_return R(std::unexpected(std::move(put.error())));
    VAEL_INFO(kTarget, "blob fetch: stored", {"hash", short_hash(hash)}, {"bytes", answer->size()});
    ++counts.fetched;
    if (backoff) backoff->obtained(hash);
    if (stored) stored->push_back(hash);
  }
  // Tells the server that no request follows: its read_request then sees an end between two
  // frames, and serve_blobs can finish.
  if (auto f = stream->send.finish(); !f) co_return R(std::unexpected(net_error(f.error(), "finish blob-fetch stream")));
  // Wait for the server's own end: dropping the receiving half first would
  // stop its stream and fail its finish. Its answers are all in already.
  (void)co_await stream->recv.read_to_end(0);
  VAEL_INFO(kTarget, "blob fetch phase complete", {"fetched", counts.fetched}, {"missing", counts.missing},
            {"requested", counts.requested});
  co_return counts;
}

asio::awaitable<Result<std::uint64_t>> accept_blob_fetch_stream(net::Connection conn, const NoteStore& store,
                                                               rt::Progress* progress) {
  using R = Result<std::uint64_t>;
  // Takes whichever stream the peer opens next, so this must be called when the blob-fetch stream
  // is the one expected; any other tag is an error.
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return R(std::unexpected(net_error(stream.error(), "accept blob-fetch stream")));
  auto tag = co_await read_stream_kind(stream->recv);
  if (!tag) co_return R(std::unexpected(std::move(tag.error())));
  if (*tag != std::uint8_t(StreamKind::BlobFetch))
    co_return R(std::unexpected(Error(fmt::format("expected kind 3 (blob fetch) after the note phase, got {}", *tag))));
  VAEL_DEBUG(kTarget, "serving peer blob fetch stream");
  co_return co_await serve_blobs(std::move(stream->send), std::move(stream->recv), store, progress);
}

asio::awaitable<Result<std::uint64_t>> serve_blobs(net::SendStream send, net::RecvStream recv, const NoteStore& store,
                                                  rt::Progress* progress) {
  using R = Result<std::uint64_t>;
  std::uint64_t served = 0;
  for (;;) {
    auto request = co_await read_request(recv);
    if (!request) co_return R(std::unexpected(std::move(request.error()).context("blob serve")));
    if (!*request) {
      VAEL_DEBUG(kTarget, "blob serve: request stream ended", {"error", "end of stream"}, {"served", served});
      break;
    }
    const auto& payload = **request;
    // The protocol has no error answer, so a malformed request ends the serving. The check also
    // keeps the copy below within the hash.
    if (payload.size() != 32)
      co_return R(std::unexpected(Error(fmt::format("blob request frame must be a 32-byte hash, got {}", payload.size()))));
    BlobHash hash;
    std::copy(payload.begin(), payload.end(), hash.bytes.begin());
    auto blob = store.get_blob(hash);
    // A store failure ends the stream instead of being answered empty, since the fetcher would
    // take an empty answer for a blob this side lacks and start a wait on it.
    if (!blob) co_return R(std::unexpected(std::move(blob.error())));
    // Stays empty for a blob that is absent or over the cap. Sending an oversized blob would make
    // fetch_blobs give up on all its remaining hashes, while an empty answer costs it only this
    // one.
    std::vector<std::uint8_t> answer;
    if (!*blob) {
      VAEL_DEBUG(kTarget, "blob serve: not found, answering empty", {"hash", short_hash(hash)});
    } else if ((*blob)->size() > MAX_BLOB_BYTES) {
      VAEL_WARN(kTarget, "blob serve: stored blob exceeds cap; answering empty", {"hash", short_hash(hash)},
                {"bytes", (*blob)->size()});
    } else {
      VAEL_DEBUG(kTarget, "blob serve: found", {"hash", short_hash(hash)}, {"bytes", (*blob)->size()});
      answer = std::move(**blob);
    }
    if (auto w = co_await write_frame(send, answer); !w) co_return R(std::unexpected(std::move(w.error())));
    mark_progress(progress);
    // Counts requests answered, not blobs sent: three requests of which one was answered empty
    // return 3.
    ++served;
  }
  // The fetcher waits for this end after its last answer, so it comes before the summary and the
  // return.
  if (auto f = send.finish(); !f) co_return R(std::unexpected(net_error(f.error(), "finish blob-serve stream")));
  VAEL_INFO(kTarget, "blob serve phase complete", {"served", served});
  co_return served;
}

}  // namespace vael::core
