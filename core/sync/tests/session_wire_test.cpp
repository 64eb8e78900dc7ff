/*
 * Sets real sync session code against hand-written coroutine peers over loopback QUIC, and checks
 * both what crosses the wire and what reaches the note store. The peers follow the session's
 * order, or break it on purpose: a manifest stream opened by the dialer, one stream for each note
 * in the union, then a blob-fetch stream in each direction. link() supplies the connection, whose
 * end a dialled end b, so dialer code runs on a and listener code on b. both() blocks until the
 * two sides have ended, so a side that waits for the connection to close relies on the other to
 * close it.
 */
#include <gtest/gtest.h>

#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/session.hpp"
#include "core/testing/sync_fixture.hpp"
#include "core/tests/update_log_doc.hpp"
#include "platform/rt/notify.hpp"

#include <algorithm>
#include <thread>

namespace vael::core::testing {
namespace {

// Each test gets an engine of its own in a new temporary directory, so its store starts without
// notes.
class SessionWireTest : public SyncTest {
 protected:
  void SetUp() override { engine_ = start(); }
  std::shared_ptr<SyncEngine> engine_;
};

// What a scripted listener saw of a dialer session.
struct Seen {
  std::vector<std::uint8_t> tags;     // in the order the streams came
  std::vector<Bytes> id_frames;       // raw, length prefix included
  // Stays false when the dialer announced no notes, since the listener then expects no blob phase.
  bool own_fetch_after_serving = false;
  // True if yet another stream came within two seconds of the last expected step.
  bool more_streams = false;
};

// Answers with an empty manifest, syncs each note against an empty log and
// runs both blob-fetch streams, recording the wire.
asio::awaitable<Seen> scripted_listener(net::Connection conn, NoteStore store) {
  Seen seen;
  auto ms = co_await conn.accept_bi();
  if (!ms) co_return seen;
  seen.tags.push_back(*co_await read_stream_kind(ms->recv));
  auto dialer = decode_sync_manifest(*co_await read_frame(ms->recv));
  (void)co_await write_frame(ms->send, encode_sync_manifest({}));
  // The listener's own manifest is empty, so the union is just the dialer's notes and one stream
  // is due for each.
  for (std::size_t i = 0; i < dialer->notes.size(); ++i) {
    auto s = co_await conn.accept_bi();
    seen.tags.push_back(*co_await read_stream_kind(s->recv));
    // Read raw instead of through read_frame so that the length prefix is recorded too: 4 bytes of
    // length and 16 of id make 20.
    seen.id_frames.push_back(*co_await s->recv.read_exact(std::size_t(20)));
    // An empty log gives the dialer nothing to merge, which is why the test can expect its list of
    // changed notes to be empty.
    UpdateLogDoc doc;
    (void)co_await exchange_note_updates(doc, s->send, s->recv, ExchangeRole::Listener);
  }
  // Without notes no blob stream is due, and this accept has no time limit, so it must be skipped
  // for an empty manifest.
  if (!dialer->notes.empty()) {
    auto s = co_await conn.accept_bi();
    if (s) {
      seen.tags.push_back(*co_await read_stream_kind(s->recv));
      (void)co_await serve_blobs(std::move(s->send), std::move(s->recv), store);
      seen.own_fetch_after_serving = true;
      (void)co_await fetch_blobs(conn, store, {});
    }
  }
  // There are two ways to see no stream: the outer result is empty when the time runs out, the
  // inner one when the connection has ended. Both count as no more streams.
  auto more = co_await rt::timeout(std::chrono::seconds(2), conn.accept_bi());
  seen.more_streams = more && more->has_value();
  co_return seen;
}

TEST_F(SessionWireTest, StreamsOfADialerSession) {
  for (int k : {0, 3}) {
    SCOPED_TRACE(k);
    auto other = start();
    for (int i = 0; i < k; ++i) put_note(*engine_, {"n" + std::to_string(i)});
    // The id frames are compared with this list position by position, so the dialer has to open
    // its note streams in the order the store lists the ids.
    auto ids = engine_->note_store().list_note_ids().value();
    auto l = link();
    auto [outcome, seen] = both(run_dialer_session(l.a, engine_->sync_context(), false),
                                scripted_listener(l.b, other->note_store()));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // Builds the expected tags: manifest 0, note sync 1 for each note, blob fetch 3. For k = 0
    // that is {0}, for k = 3 it is {0, 1, 1, 1, 3}.
    std::vector<std::uint8_t> tags{0};
    for (int i = 0; i < k; ++i) tags.push_back(1);
    if (k > 0) tags.push_back(3);
    EXPECT_EQ(seen.tags, tags);
    ASSERT_EQ(seen.id_frames.size(), std::size_t(k));
    for (int i = 0; i < k; ++i) {
      // The prefix is the length 16 as four little-endian bytes, 10 00 00 00, followed directly by
      // the raw id.
      Bytes expected{0x10, 0, 0, 0};
      expected.insert(expected.end(), ids[std::size_t(i)].bytes.begin(), ids[std::size_t(i)].bytes.end());
      EXPECT_EQ(seen.id_frames[std::size_t(i)], expected);
    }
    EXPECT_EQ(seen.own_fetch_after_serving, k > 0);
    EXPECT_FALSE(seen.more_streams);
    EXPECT_EQ(outcome->stats.notes_synced, std::uint64_t(k));
    EXPECT_TRUE(outcome->changed.empty()) << "the listener held nothing new";
    // The engine is shared by the rounds, so its notes are deleted here; left in place they would
    // add streams and ids to a later round. delete_note takes the note's lock guard, hence the
    // lock first.
    for (const auto& id : ids) {
      auto g = engine_->note_store().lock_note(id);
      ASSERT_TRUE(engine_->note_store().delete_note(id, g, generation_reader(engine_->sync_context().docs)));
    }
  }
}

// A dialer that announces `manifest` and then writes `script` on its streams.
enum class Step { NoteTag2, ShortIdFrame, OtherId, BlobTag1, SameIdTwice };

// Goes through the manifest exchange correctly and then makes the one mistake that `step` names.
// Afterwards it keeps its connection and first stream until the close, for at most five seconds.
// The manifest must hold at least one note, as notes[0] is read unconditionally.
asio::awaitable<int> scripted_dialer(net::Connection conn, SyncManifest manifest, NoteId other, Step step) {
  auto ms = co_await conn.open_bi();
  (void)co_await write_stream_kind(ms->send, StreamKind::Manifest);
  (void)co_await write_frame(ms->send, encode_sync_manifest(manifest));
  (void)co_await read_frame(ms->recv);
  auto s = co_await conn.open_bi();
  const NoteId id = manifest.notes[0].id;
  switch (step) {
    case Step::NoteTag2: (void)co_await write_stream_kind(s->send, StreamKind::LiveChannel); break;
    // The frame itself is well formed: its prefix says 15 and 15 bytes follow. Just the length is
    // wrong for an id, so the refusal has to come from the id check.
    case Step::ShortIdFrame:
      (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
      (void)co_await write_frame(s->send, std::span(id.bytes).first(15));
      break;
    case Step::OtherId:
      (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
      (void)co_await write_frame(s->send, other.bytes);
      break;
    case Step::SameIdTwice: {
      (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
      (void)co_await write_frame(s->send, id.bytes);
      // This stream lives in the case's own scope, so the case waits for the close itself before
      // the stream is destroyed.
      auto again = co_await conn.open_bi();
      (void)co_await write_stream_kind(again->send, StreamKind::NoteSync);
      (void)co_await write_frame(again->send, id.bytes);
      (void)co_await rt::timeout(std::chrono::seconds(5), conn.closed());
      break;
    }
    case Step::BlobTag1: {
      (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
      (void)co_await write_frame(s->send, id.bytes);
      // The manifest's single note is synced in full, so that the next stream is the one after the
      // note phase. A note-sync tag there is wrong, though the same tag was right one stream
      // earlier.
      auto doc = empty_note(id);
      doc.set_device_peer(5);
      add_edit(doc, "x");
      (void)co_await exchange_note_updates(doc, s->send, s->recv, ExchangeRole::Dialer);
      auto b = co_await conn.open_bi();
      (void)co_await write_stream_kind(b->send, StreamKind::NoteSync);
      break;
    }
  }
  (void)co_await rt::timeout(std::chrono::seconds(5), conn.closed());
  // The value carries nothing; both() puts the two results in a pair, which cannot hold void.
  co_return 0;
}

TEST_F(SessionWireTest, ListenerRefusesWhatTheUnionDoesNotHold) {
  const auto wanted = *NoteId::generate(), intruder = *NoteId::generate();
  const auto second = *NoteId::generate();
  // Each manifest is a list of notes, as id and generation, and an empty tombstone list. `two`
  // names a second note, so the listener still has a note stream to expect when SameIdTwice
  // repeats the first.
  const SyncManifest manifest{{{wanted, 1}}, {}}, two{{{wanted, 1}, {second, 1}}, {}};
  const std::pair<Step, std::string> cases[] = {
      {Step::NoteTag2, "expected kind 1 (note sync), got 2"},
      {Step::ShortIdFrame, "note-id frame must be 16 bytes, got 15"},
      {Step::OtherId, "note-sync stream for " + intruder.to_hex() + ", which the sync union does not hold"},
      {Step::BlobTag1, "expected kind 3 (blob fetch) after the note phase, got 1"},
      {Step::SameIdTwice, "a second note-sync stream for " + wanted.to_hex()},
  };
  for (const auto& [step, text] : cases) {
    SCOPED_TRACE(text);
    auto l = link();
    // Takes the manifest stream and reads its tag before the call, because run_listener_session is
    // handed the stream with the tag already consumed.
    auto listener = [](net::Connection conn, SyncContext ctx) -> asio::awaitable<Result<SessionOutcome>> {
      auto s = co_await conn.accept_bi();
      if (!s) co_return std::unexpected(Error("no stream"));
      (void)co_await read_stream_kind(s->recv);
      auto r = co_await run_listener_session(std::move(s->send), std::move(s->recv), conn, ctx, false);
      // Releases the scripted dialer from its wait on closed(), which could otherwise last the
      // full five seconds in each case.
      conn.close(0, "test over");
      co_return r;
    };
    auto [result, _] =
        both(listener(l.b, engine_->sync_context()), scripted_dialer(l.a, step == Step::SameIdTwice ? two : manifest, intruder, step));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), text);
    // OtherId is the step that sends this id; its refused stream must leave no note behind.
    EXPECT_FALSE(stored(*engine_, intruder));
  }
}

// A dialer that brings ids[0] in full and then holds the stream of ids[1]
// until `go` is notified: a session that waits on one note.
asio::awaitable<Result<void>> holding_dialer(net::Connection conn, SyncManifest manifest, std::vector<NoteId> ids,
                                             NoteStore store, std::shared_ptr<rt::Notify> go) {
  auto ms = co_await conn.open_bi();
  if (!ms) co_return std::unexpected(Error("no manifest stream"));
  (void)co_await write_stream_kind(ms->send, StreamKind::Manifest);
  (void)co_await write_frame(ms->send, encode_sync_manifest(manifest));
  if (auto r = co_await read_frame(ms->recv); !r) co_return std::unexpected(r.error());
  // All note streams are opened and identified before the first exchange, so the listener already
  // has the second one open, silent after its id, while the first is synced.
  std::vector<net::BiStream> streams;
  for (const auto& id : ids) {
    auto s = co_await conn.open_bi();
    if (!s) co_return std::unexpected(Error("no note stream"));
    (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
    (void)co_await write_frame(s->send, id.bytes);
    streams.push_back(std::move(*s));
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (i == 1) co_await go->notified();
    auto doc = empty_note(ids[i]);
    doc.set_device_peer(5);
    add_edit(doc, i == 0 ? "early" : "late");
    auto r = co_await exchange_note_updates(doc, streams[i].send, streams[i].recv, ExchangeRole::Dialer);
    if (!r) co_return std::unexpected(r.error());
  }
  // The dialer fetches first and serves second, the mirror image of scripted_listener; if both
  // sides began by fetching, neither would be serving.
  if (auto f = co_await fetch_blobs(conn, store, {}); !f) co_return std::unexpected(f.error());
  if (auto a = co_await accept_blob_fetch_stream(conn, store); !a) co_return std::unexpected(a.error());
  co_return Result<void>{};
}

// A copy received is written once its batch's time is up, while the session
// still waits on a later note, not only when the session ends.
TEST_F(SessionWireTest, AReceivedNoteIsStoredOnceItsBatchIsDueWhileTheSessionGoesOn) {
  auto ids = std::vector<NoteId>{*NoteId::generate(), *NoteId::generate()};
  // The last checks compare the session's changed list with ids element by element, so the ids are
  // put in ascending order first.
  std::sort(ids.begin(), ids.end());
  // Lends its note store to the blob phase; the two notes exist just in the handmade manifest and
  // in holding_dialer.
  auto dialer_side = start();
  auto l = link();
  auto go = std::make_shared<rt::Notify>();
  const SyncManifest manifest{{{ids[0], 1}, {ids[1], 1}}, {}};
  // Both sides are spawned because the test has to look at the store while they run; both() would
  // block until the session was over.
  auto dialer = rt_.spawn(holding_dialer(l.a, manifest, ids, dialer_side->note_store(), go));
  auto listener = rt_.spawn([conn = l.b, ctx = engine_->sync_context()]() mutable -> asio::awaitable<Result<SessionOutcome>> {
    auto s = co_await conn.accept_bi();
    if (!s) co_return std::unexpected(Error("no stream"));
    (void)co_await read_stream_kind(s->recv);
    co_return co_await run_listener_session(std::move(s->send), std::move(s->recv), conn, ctx, false);
  });
  bool early_stored = false;
  // Polls for up to about 30 seconds, 600 looks 50 ms apart.
  for (int i = 0; i < 600 && !early_stored; ++i) {
    early_stored = stored(*engine_, ids[0]);
    if (!early_stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(early_stored) << "the first note waited for the session's end";
  // Must come before notify_one: until then the dialer has sent no content for the second note.
  EXPECT_FALSE(stored(*engine_, ids[1]));
  go->notify_one();
  auto hosted = listener.wait_blocking();
  auto dialed = dialer.wait_blocking();
  // The outer result is empty if the task was cancelled, the inner one holds the session's own
  // error.
  ASSERT_TRUE(dialed && *dialed) << (dialed && !*dialed ? dialed->error().message() : "cancelled");
  ASSERT_TRUE(hosted && *hosted) << (hosted && !*hosted ? hosted->error().message() : "cancelled");
  EXPECT_EQ((*hosted)->changed, ids);
  EXPECT_EQ(sorted_edits(*engine_, ids[0]), std::vector<std::string>{"early"});
  EXPECT_EQ(sorted_edits(*engine_, ids[1]), std::vector<std::string>{"late"});
}

// A listener that answers the manifest and then takes note streams without
// ever answering one, until the connection closes.
asio::awaitable<int> silent_listener(net::Connection conn) {
  auto ms = co_await conn.accept_bi();
  if (!ms) co_return 0;
  (void)co_await read_stream_kind(ms->recv);
  (void)co_await read_frame(ms->recv);
  (void)co_await write_frame(ms->send, encode_sync_manifest({}));
  // Keeps every accepted stream alive, so the dialer is left waiting on open streams.
  std::vector<net::BiStream> held;
  for (;;) {
    auto s = co_await conn.accept_bi();
    // A failed accept is the loop's way out, so the other side must close the connection for this
    // coroutine to end.
    if (!s) break;
    held.push_back(std::move(*s));
  }
  co_return int(held.size());
}

// A dialer session cancelled with its window full unwinds every note stream
// in flight before it ends, and the engine's next session runs as usual.
TEST_F(SessionWireTest, ACancelledDialerUnwindsItsNoteStreamsInFlight) {
  for (int i = 0; i < 40; ++i) put_note(*engine_, {"n" + std::to_string(i)});
  auto l = link();
  auto dialer = [](net::Connection conn, SyncContext ctx) -> asio::awaitable<bool> {
    // An empty result means the limit ran out and the session was cancelled. A session that failed
    // by itself would still give a value, holding its error, and the lambda would return false.
    auto r = co_await rt::timeout(std::chrono::milliseconds(500), run_dialer_session(conn, ctx, false));
    // Ends the accept loop of silent_listener, without which both() would not return.
    conn.close(0, "test over");
    co_return !r.has_value();
  };
  auto [elapsed, held] = both(dialer(l.a, engine_->sync_context()), silent_listener(l.b));
  EXPECT_TRUE(elapsed) << "the listener never answers";
  EXPECT_GT(held, 1) << "many note streams were in flight";
  // The same engine now syncs with a fresh peer. Anything the cancelled session still held on to
  // could show here as a failed sync or as fewer than 40 notes.
  auto other = start();
  pair(*engine_, *other);
  expect_synced(sync(engine_));
  EXPECT_EQ(other->note_store().list_note_ids().value().size(), 40u);
}

}  // namespace
}  // namespace vael::core::testing
