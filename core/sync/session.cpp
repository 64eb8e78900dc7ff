#include "core/sync/session.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/sync/apply.hpp"
#include "core/sync/note_window.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/sync_manifest.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/clock.hpp"
#include "platform/rt/memory.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;

using sync_detail::net_error;
using sync_detail::peer_id_of_remote;

// A note whose blob was fetched changed here too: the peers that asked for
// that blob and could not have it hear of it, and ask again.
void add_blob_news(std::vector<NoteId>& changed, const BlobWanters& wanters, const std::vector<BlobHash>& stored) {
  if (stored.empty()) return;
  const auto news = notes_wanting(wanters, stored);
  changed.insert(changed.end(), news.begin(), news.end());
}

void finish_changed(std::vector<NoteId>& changed) {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
}

// Applies the peer's tombstones (they start `changed`) and computes the union
// from the two manifests as exchanged.
asio::awaitable<Result<SessionOutcome>> tombstones_and_union(const SyncContext& ctx, const SyncManifest& local,
                                                             const SyncManifest& peer, rt::Progress* progress) {
  SessionOutcome out;
  auto applied = co_await apply_peer_tombstones(ctx, peer.tombstones, kTombstoneBatch, progress);
  if (!applied) co_return Result<SessionOutcome>(std::unexpected(std::move(applied.error())));
  out.changed = std::move(*applied);
  out.stats.tombstones_applied = out.changed.size();
  out.synced = union_manifests(local, peer);
  out.stats.notes_synced = out.synced.size();
  co_return out;
}

// The notes the peer's tombstones just deleted are read afresh by the note
// phase, not from the heads listed before.
void forget_listed(ListedHeads& listed, const std::vector<NoteId>& deleted) {
  for (const auto& id : deleted)
    if (auto* head = listed_head(listed, id)) head->reset();
}

// The peer's manifest; its frame is let go of once decoded.
asio::awaitable<Result<SyncManifest>> read_manifest(net::RecvStream& recv, const char* decode_context) {
  auto frame = co_await read_frame(recv);
  if (!frame) co_return Result<SyncManifest>(std::unexpected(std::move(frame.error())));
  auto manifest = decode_sync_manifest(*frame);
  if (!manifest) co_return Result<SyncManifest>(std::unexpected(std::move(manifest.error()).context(decode_context)));
  co_return std::move(*manifest);
}

}  // namespace

// Named rather than anonymous: the sessions' coroutine frames hold a phase.
namespace session_detail {
class NotePhase;

// A copy in its exchange, counted in the note window. Once the peer's version
// is known, so is about what the exchange will hold: the copy's document when
// it must be opened, the updates it exports and those it imports. The
// listener waits for that much room before it loads anything; the dialer,
// whose peer already waits on this stream, counts it at once and keeps the
// phase's guess for the streams it has still to open. A copy that will take
// in nothing lets go of its document once its updates are out; what it sent
// stays counted until the peer has acknowledged it.
class WindowedSide final : public ExchangeSide {
 public:
  WindowedSide(NotePhase& phase, SyncCopy& copy, ExchangeRole role, std::size_t known = 0)
      : phase_(phase), copy_(copy), role_(role), known_(known) {}
  crdt::VersionVector version() const override { return copy_.version(); }
  Result<UpdateExchangeDoc*> document() override { return copy_.document(); }
  void imported(std::size_t bytes) override { copy_.imported(bytes); }
  asio::awaitable<Result<void>> peer_version(const crdt::VersionVector& peer) override;
  void exported() override;
  // Once the peer has everything this side sent: what the copy still holds.
  void acknowledged() { copy_.share().set(copy_.is_open() || !copy_.settled() ? doc_ + import_ : 0); }

 private:
  NotePhase& phase_;
  SyncCopy& copy_;
  ExchangeRole role_;
  std::size_t known_;  // the dialer's share for what it knew before the stream opened
  std::uint64_t doc_ = 0, import_ = 0, sent_ = 0;  // parts of the share
  bool takes_in_ = true;  // the peer holds operations this side lacks
};

// The store side of a note phase. Each note of the union is exchanged on a
// copy, many at once in the window; a copy that never opened brought nothing
// and the note stays as it is stored, any other goes into a batch stored a
// batch at a time, one batch after another, when it is full or its time is
// up. Results go into `out` as they are known; a phase that fails still
// stores the copies whose exchange completed. Runs on its task's strand.
class NotePhase {
 public:
  // `listed`: the heads the manifest read (see HeadsAhead); it must outlive
  // the phase. `loaded`, when given, is told what the documents the phase
  // opened and the updates it imported came to, as the window counts them.
  NotePhase(const SyncContext& ctx, SessionOutcome& out, const char* synced_event, asio::any_io_executor ex,
            ListedHeads* listed, std::uint64_t* loaded = nullptr)
      : loaded_out_(loaded),
        ctx_(ctx),
        out_(out),
        ahead_(ctx.store, out.synced, kHeadBatch, listed),
        window_(std::move(ex), ctx.note_window, ctx.note_memory->max_bytes.load(), &ctx.note_memory->peak),
        batch_(ctx),
        synced_event_(synced_event),
        served_(out.synced.size(), false),
        known_(out.synced.size()) {}

  ~NotePhase() {
    if (loaded_out_ != nullptr) *loaded_out_ = loaded_;
  }
  NotePhase(const NotePhase&) = delete;
  NotePhase& operator=(const NotePhase&) = delete;

  // The references of the notes whose exchange brought nothing, read from
  // their heads with their stored bytes: the blob phase need not read them again.
  KnownRefs take_known_refs() { return std::move(known_); }

  NoteWindow& window() { return window_; }

  // What the dialer counts for a copy before its stream opens: what it knows
  // (the document it must open anyway), and what it knows only once the
  // peer's version is there, guessed from the notes exchanged so far in this
  // phase; before the first, a sixteenth of the window.
  std::size_t known_cost(const SyncCopy& copy) const {
    return copy.is_open() || !copy.settled() ? cost_of(kOpenedBytesPerOp, ops_of(copy.version()), kDocBytes) : 0;
  }
  std::size_t guessed_cost() const {
    return learned_ == 0 ? window_.max_bytes() / 16 : std::size_t(beyond_known_ / learned_);
  }
  void learn(std::uint64_t beyond_known) {
    beyond_known_ += beyond_known;
    ++learned_;
  }
  // Counts what a stream's document and imports came to.
  void loaded(std::uint64_t bytes) { loaded_ += bytes; }

  // The copy of union note `i`.
  Result<SyncCopy> load(std::size_t i) {
    auto read = take_read(i);
    if (!read) return std::unexpected(std::move(read.error()));
    return load_note_for_sync(ctx_, out_.synced[i], std::move(*read));
  }

  // Union note `i` on its stream, after the tag and id frame. `known`: what
  // the dialer's share counted before the stream opened.
  asio::awaitable<Result<void>> exchange(std::size_t i, SyncCopy copy, net::BiStream s, ExchangeRole role,
                                         rt::Progress* progress, std::size_t known = 0) {
    WindowedSide side(*this, copy, role, known);
    auto exchanged = co_await exchange_note_updates(side, s.send, s.recv, role);
    if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
    mark_progress(progress);
    (void)co_await s.send.acknowledged();
    side.acknowledged();
    if (copy.brought_nothing()) {
      known_[i] = copy.take_stored_attachments();
      record(out_.synced[i], {copy.was_stored() ? NoteApplyOutcome::Unchanged : NoteApplyOutcome::Empty, false});
      co_return Result<void>{};
    }
    if (!copy.is_open())  // not settled: the store step has work to do
      if (auto opened = copy.open(); !opened) co_return std::unexpected(std::move(opened.error()));
    const bool was_empty = batch_.empty();
    if (batch_.add(std::move(copy))) co_return co_await flush();
    if (was_empty) arm();
    co_return Result<void>{};
  }

  // A stream the dialer opened, from its tag on. Only the union's ids, each
  // once: anything else would let a dialer store blank notes under any id or
  // revive deleted ones.
  asio::awaitable<Result<void>> serve(net::BiStream s, rt::Progress* progress) {
    auto tag = co_await read_stream_kind(s.recv);
    if (!tag) co_return std::unexpected(std::move(tag.error()));
    if (*tag != std::uint8_t(StreamKind::NoteSync))
      co_return std::unexpected(Error(fmt::format("expected kind 1 (note sync), got {}", *tag)));
    // Judged by its length before a byte of it is read.
    auto id_length = co_await read_frame_length(s.recv);
    if (!id_length) co_return std::unexpected(std::move(id_length.error()));
    if (*id_length != 16)
      co_return std::unexpected(Error(fmt::format("note-id frame must be 16 bytes, got {}", *id_length)));
    auto id_frame = co_await read_frame_payload(s.recv, *id_length);
    if (!id_frame) co_return std::unexpected(std::move(id_frame.error()));
    NoteId id;
    std::copy(id_frame->begin(), id_frame->end(), id.bytes.begin());
    const auto& ids = out_.synced;
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id)
      co_return std::unexpected(Error(fmt::format("note-sync stream for {}, which the sync union does not hold", id.to_hex())));
    const auto i = std::size_t(at - ids.begin());
    if (served_[i]) co_return std::unexpected(Error(fmt::format("a second note-sync stream for {}", id.to_hex())));
    served_[i] = true;
    VAEL_DEBUG(kTarget, "listener: syncing note", {"note_id", id.to_hex()});
    auto read = take_read(i);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // A note kept without a head opens at once; its snapshot tells about what
    // it will hold.
    NoteWindow::Share share;
    if (*read && !(*read)->head && (*read)->snapshot)
      co_await window_.grow(share, cost_of(kOpenedBytesPerOp, cost_of(kOpsPerSnapshotByte, (*read)->snapshot->size()),
                                           kDocBytes));
    auto copy = load_note_for_sync(ctx_, ids[i], std::move(*read));
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    copy->share() = std::move(share);
    co_return co_await exchange(i, std::move(*copy), std::move(s), ExchangeRole::Listener, progress);
  }

  // Runs `opener`, which starts the streams, then waits for them all and
  // stores what is left. The first error of the opener or of a stream fails
  // the phase: the streams still in flight are cut short, and every copy
  // whose exchange completed is stored.
  asio::awaitable<Result<void>> run(asio::awaitable<Result<void>> opener) {
    Result<void> opened;
    std::exception_ptr thrown;
    bool cut = false;
    try {
      opened = co_await std::move(opener);
      if (opened) co_await window_.wait_streams();
      cut = !opened || window_.failed();
      // A flush under way stores the copies it took before anything is cut.
      while (cut && flushing_) co_await window_.changed();
      stop_timer();
      if (!cut) co_await window_.wait();
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown || cut) {
      stop_timer();
      // Cleared first: awaiting anything in a cancelled coroutine throws at once.
      co_await asio::this_coro::reset_cancellation_state();
      co_await window_.settle();
    } else {
      thrown = window_.thrown();
    }
    if (thrown) std::rethrow_exception(thrown);  // cancelled: what the batch holds is lost, as at a crash
    // A line a note would flood the log when a peer brings thousands.
    if (not_stored_ > 0)
      VAEL_INFO(kTarget, "notes not stored locally, started from empty docs", {"count", not_stored_});
    std::optional<Error> error;
    if (!opened) error = std::move(opened.error());
    if (auto e = window_.take_error(); e && !error) error = std::move(e);
    if (error) co_return std::unexpected(co_await fail(std::move(*error)));
    co_return co_await flush();
  }

 private:
  // The head read of union note `i`; a note this store lacks is counted.
  Result<std::optional<NoteHeadRead>> take_read(std::size_t i) {
    auto read = ahead_.take(i);
    if (read && !*read) ++not_stored_;
    return read;
  }

  // Stores the batch, and again while what came meanwhile is full or due.
  // One flush at a time: a stream that finds one under way leaves its copy
  // to it.
  asio::awaitable<Result<void>> flush() {
    if (flushing_) co_return Result<void>{};
    flushing_ = true;
    Result<void> r;
    while (!batch_.empty()) {
      auto stored = co_await batch_.flush();
      if (!stored) {
        r = std::unexpected(std::move(stored.error()));
        break;
      }
      for (const auto& [id, result] : *stored) record(id, result);
      if (!batch_.full() && rt::Clock::now() < batch_.due()) break;
    }
    flushing_ = false;
    window_.poke();
    arm();
    co_return r;
  }

  // Ends a phase that failed with `error`: what was exchanged in full is stored.
  asio::awaitable<Error> fail(Error error) {
    if (auto f = co_await flush(); !f)
      VAEL_WARN(kTarget, "failed to store the notes exchanged before the session failed",
                {"error", f.error().message()});
    co_return error;
  }

  // Starts the batch's timer unless it runs: one timer a batch, none a note.
  void arm() {
    if (timing_ || stopping_ || batch_.empty()) return;
    timing_ = true;
    window_.start(age_watch(), false);
  }

  void stop_timer() {
    stopping_ = true;
    if (timer_ != nullptr) timer_->cancel();
  }

  // Writes the batch once its time is up, while it holds copies.
  asio::awaitable<Result<void>> age_watch() {
    rt::detail::Timer timer(co_await asio::this_coro::executor);
    timer_ = &timer;
    Result<void> r;
    while (r && !stopping_ && !flushing_ && !batch_.empty()) {
      if (rt::Clock::now() >= batch_.due()) {
        r = co_await flush();
        continue;
      }
      timer.expires_at(batch_.due());
      rt::detail::ParkedWait parked(timer.expiry());
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    timer_ = nullptr;
    timing_ = false;
    co_return r;
  }

  void record(const NoteId& id, const NoteApplyResult& result) {
    if (result.changed) out_.changed.push_back(id);
    VAEL_DEBUG(kTarget, synced_event_, {"note_id", id.to_hex()}, {"outcome", outcome_name(result.outcome)});
  }

  std::uint64_t* loaded_out_;
  std::uint64_t loaded_ = 0;  // see loaded()
  const SyncContext& ctx_;
  SessionOutcome& out_;
  HeadsAhead ahead_;
  NoteWindow window_;  // before the batch, whose copies hold shares of it
  ApplyBatch batch_;
  const char* synced_event_;
  std::uint64_t beyond_known_ = 0, learned_ = 0;  // see guessed_cost
  std::vector<bool> served_;        // union notes whose stream came (listener)
  KnownRefs known_;                 // by union index: see take_known_refs
  std::size_t not_stored_ = 0;      // union notes this store did not hold
  bool flushing_ = false;           // a flush is under way
  bool timing_ = false;             // the batch's timer runs
  bool stopping_ = false;           // no stream is left: the final flush stores the rest
  rt::detail::Timer* timer_ = nullptr;  // the running timer, to stop it
};

// Opens the union's note streams in its order, as the window has room.
asio::awaitable<Result<void>> open_note_streams(net::Connection& conn, NotePhase& phase,
                                                const std::vector<NoteId>& ids, rt::Progress* progress) {
  auto& window = phase.window();
  for (std::size_t i = 0; i < ids.size() && !window.failed(); ++i) {
    auto copy = phase.load(i);
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    const std::size_t known = phase.known_cost(*copy);
    copy->share() = co_await window.room(known + phase.guessed_cost());
    if (window.failed()) break;
    auto stream = co_await conn.open_bi();
    if (!stream) co_return std::unexpected(net_error(stream.error(), "open note-sync stream"));
    if (auto w = co_await write_stream_kind(stream->send, StreamKind::NoteSync); !w) co_return w;
    if (auto w = co_await write_frame(stream->send, ids[i].bytes); !w) co_return w;
    window.start(phase.exchange(i, std::move(*copy), std::move(*stream), ExchangeRole::Dialer, progress, known));
  }
  co_return Result<void>{};
}

// Accepts exactly as many note streams as the union has ids, as the window
// has room; each is served as it comes. The peer's stream limit holds down
// how many are open at once.
asio::awaitable<Result<void>> accept_note_streams(net::Connection& conn, NotePhase& phase, std::size_t count,
                                                  rt::Progress* progress) {
  auto& window = phase.window();
  for (std::size_t i = 0; i < count && !window.failed(); ++i) {
    (void)co_await window.room(0);  // a stream's own bytes: what serve() counts comes later
    if (window.failed()) break;
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return std::unexpected(net_error(stream.error(), "accept note-sync stream"));
    window.start(phase.serve(std::move(*stream), progress));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> dial_notes(net::Connection& conn, NotePhase& phase, const std::vector<NoteId>& ids,
                                         rt::Progress* progress) {
  co_return co_await phase.run(open_note_streams(conn, phase, ids, progress));
}

asio::awaitable<Result<void>> host_notes(net::Connection& conn, NotePhase& phase, const std::vector<NoteId>& ids,
                                         rt::Progress* progress) {
  co_return co_await phase.run(accept_note_streams(conn, phase, ids.size(), progress));
}
}  // namespace session_detail

namespace session_detail {
asio::awaitable<Result<void>> WindowedSide::peer_version(const crdt::VersionVector& peer) {
  const auto own = copy_.version();
  const auto out = ops_beyond(own, peer);
  // What the peer claims beyond ours comes in one frame at most.
  const auto in = std::min<std::uint64_t>(ops_beyond(peer, own), MAX_FRAME);
  takes_in_ = in > 0;
  const bool opens = copy_.is_open() || !copy_.settled() || out > 0 || in > 0;
  doc_ = opens ? cost_of(kOpenedBytesPerOp, ops_of(own), kDocBytes) : 0;
  import_ = cost_of(kImportedBytesPerOp, in);
  sent_ = cost_of(kSentBytesPerOp, out);
  const std::size_t cost = std::size_t(std::min<std::uint64_t>(cost_of(kExportBytesPerOp, out, doc_ + import_), SIZE_MAX));
  phase_.loaded(doc_ + import_);
  auto& share = copy_.share();
  if (role_ == ExchangeRole::Listener && cost > share.bytes()) {
    co_await phase_.window().grow(share, cost);
  } else {
    if (role_ == ExchangeRole::Dialer) phase_.learn(cost > known_ ? cost - known_ : 0);
    share.set(cost);
  }
  co_return Result<void>{};
}

void WindowedSide::exported() {
  // The listener exports before it imports: it knows by the versions whether
  // anything will come. The dialer has imported already.
  const bool done = role_ == ExchangeRole::Listener ? !takes_in_ : true;
  if (done && copy_.is_open() && copy_.brought_nothing()) {
    copy_.close();
    copy_.share().set(sent_);
  }
}
}  // namespace session_detail

// Declared before its phase: once the phase and every copy it held are
// gone, a phase that loaded much gives the allocator's free memory back, on
// success, failure or cancellation alike.
struct GiveBack {
  std::uint64_t loaded = 0;  // told by the phase
  ~GiveBack() {
    if (loaded >= kGiveBackAfter) rt::give_back_memory();
  }
};

using session_detail::dial_notes;
using session_detail::host_notes;
using session_detail::NotePhase;

std::string debug_text(const SyncStats& stats) {
  return fmt::format("SyncStats {{ notes_synced: {}, tombstones_applied: {} }}", stats.notes_synced,
                     stats.tombstones_applied);
}

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<SessionOutcome>> run_dialer_session(net::Connection conn, const SyncContext& ctx,
                                                           bool on_live_connection, rt::Progress* progress) {
  using R = Result<SessionOutcome>;
  const auto pair_progress = ctx.pairs->progress(conn.remote_id());
  if (progress == nullptr) progress = pair_progress.get();
  auto manifest_stream = co_await conn.open_bi();
  if (!manifest_stream) co_return R(std::unexpected(net_error(manifest_stream.error(), "open manifest stream")));
  auto& ms = *manifest_stream;
  if (auto w = co_await write_stream_kind(ms.send, StreamKind::Manifest); !w)
    co_return R(std::unexpected(std::move(w.error())));

  SessionOutcome out;
  ListedHeads listed;  // read for the manifest, taken again by the note phase
  {  // the manifests are let go of once the union is known
    std::vector<KeptHead> made;
    auto local = build_sync_manifest(ctx, &listed, &made);
    if (!local) co_return R(std::unexpected(std::move(local.error())));
    VAEL_INFO(kTarget, "dialer: sending sync manifest", {"notes", local->notes.size()},
              {"tombstones", local->tombstones.size()});
    if (auto w = co_await write_frame(ms.send, encode_sync_manifest(*local)); !w)
      co_return R(std::unexpected(std::move(w.error())));
    keep_made_heads(ctx, made);  // while the peer builds its own

    auto peer = co_await read_manifest(ms.recv, "decode peer sync manifest");
    if (!peer) co_return R(std::unexpected(std::move(peer.error())));
    mark_progress(progress);
    VAEL_INFO(kTarget, "dialer: received sync manifest", {"notes", peer->notes.size()},
              {"tombstones", peer->tombstones.size()});

    auto started = co_await tombstones_and_union(ctx, *local, *peer, progress);
    if (!started) co_return R(std::unexpected(std::move(started.error())));
    out = std::move(*started);
    forget_listed(listed, out.changed);
  }
  VAEL_INFO(kTarget, "dialer: computed sync union", {"notes", out.synced.size()});
  const auto exchange = co_await ctx.pairs->dialled_exchange(conn.remote_id());

  KnownRefs known;
  {
    GiveBack give_back;
    NotePhase phase(ctx, out, "dialer: note synced", co_await asio::this_coro::executor, &listed, &give_back.loaded);
    if (auto notes = co_await dial_notes(conn, phase, out.synced, progress); !notes)
      co_return R(std::unexpected(std::move(notes.error())));
    known = phase.take_known_refs();
  }

  if (!out.synced.empty()) {
    BlobWanters wanters;
    std::vector<BlobHash> stored;
    auto hashes = blob_requests(ctx, conn, out.synced, &known, &wanters);
    // Over a live connection there is no blob phase to serve, and no fetch without a hash.
    if (!on_live_connection || !hashes.empty()) {
      if (auto f = co_await fetch_blobs(conn, ctx.store, hashes, progress, ctx.blob_backoff.get(), &stored); !f)
        co_return R(std::unexpected(std::move(f.error())));
    }
    if (!on_live_connection) {
      if (auto s = co_await accept_blob_fetch_stream(conn, ctx.store, progress); !s)
        co_return R(std::unexpected(std::move(s.error())));
    }
    add_blob_news(out.changed, wanters, stored);
  }
  finish_changed(out.changed);
  co_return out;
}
#pragma GCC diagnostic pop

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<SessionOutcome>> run_listener_session(net::SendStream send, net::RecvStream recv,
                                                             net::Connection conn, const SyncContext& ctx,
                                                             bool on_live_connection, rt::Progress* progress) {
  using R = Result<SessionOutcome>;
  const auto remote = conn.remote_id();
  // Counted from its first byte, so that our own dialers wait for it; the
  // smaller id lets its own dialled session finish first.
  auto turn = co_await ctx.pairs->host(remote, ctx.peer_id < peer_id_of_remote(remote), on_live_connection);
  const auto pair_progress = ctx.pairs->progress(remote);
  if (progress == nullptr) progress = pair_progress.get();
  SessionOutcome out;
  ListedHeads listed;  // read for the manifest, taken again by the note phase
  {  // the manifests are let go of once the union is known
    auto dialer = co_await read_manifest(recv, "decode dialer sync manifest");
    if (!dialer) co_return R(std::unexpected(std::move(dialer.error())));
    mark_progress(progress);
    VAEL_INFO(kTarget, "listener: received sync manifest", {"notes", dialer->notes.size()},
              {"tombstones", dialer->tombstones.size()});

    std::vector<KeptHead> made;
    auto local = build_sync_manifest(ctx, &listed, &made);
    if (!local) co_return R(std::unexpected(std::move(local.error())));
    if (auto w = co_await write_frame(send, encode_sync_manifest(*local)); !w)
      co_return R(std::unexpected(std::move(w.error())));
    VAEL_INFO(kTarget, "listener: sent sync manifest", {"notes", local->notes.size()},
              {"tombstones", local->tombstones.size()});
    keep_made_heads(ctx, made);

    auto started = co_await tombstones_and_union(ctx, *local, *dialer, progress);
    if (!started) co_return R(std::unexpected(std::move(started.error())));
    out = std::move(*started);
    forget_listed(listed, out.changed);
  }
  VAEL_INFO(kTarget, "listener: computed sync union", {"notes", out.synced.size()},
            {"tombstones_applied", out.stats.tombstones_applied});
  const auto exchange = ctx.pairs->exchanging(remote);

  KnownRefs known;
  {
    GiveBack give_back;
    NotePhase phase(ctx, out, "listener: note synced", co_await asio::this_coro::executor, &listed, &give_back.loaded);
    if (auto notes = co_await host_notes(conn, phase, out.synced, progress); !notes)
      co_return R(std::unexpected(std::move(notes.error())));
    known = phase.take_known_refs();
  }

  if (!out.synced.empty() && !on_live_connection) {
    if (auto s = co_await accept_blob_fetch_stream(conn, ctx.store, progress); !s)
      co_return R(std::unexpected(std::move(s.error())));
    BlobWanters wanters;
    std::vector<BlobHash> stored;
    auto hashes = blob_requests(ctx, conn, out.synced, &known, &wanters);
    if (auto f = co_await fetch_blobs(conn, ctx.store, hashes, progress, ctx.blob_backoff.get(), &stored); !f)
      co_return R(std::unexpected(std::move(f.error())));
    add_blob_news(out.changed, wanters, stored);
  }
  finish_changed(out.changed);
  turn.succeeded(out.stats);  // it carried what this side held when it began
  co_return out;
}
#pragma GCC diagnostic pop

}  // namespace vael::core
