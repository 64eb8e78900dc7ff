#include <gtest/gtest.h>

#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/session.hpp"
#include "core/testing/sync_fixture.hpp"
#include "core/tests/update_log_doc.hpp"

namespace vael::core::testing {
namespace {

class SessionWireTest : public SyncTest {
 protected:
  void SetUp() override { engine_ = start(); }
  std::shared_ptr<SyncEngine> engine_;
};

// What a scripted listener saw of a dialer session.
struct Seen {
  std::vector<std::uint8_t> tags;     // in the order the streams came
  std::vector<Bytes> id_frames;       // raw, length prefix included
  bool own_fetch_after_serving = false;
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
  for (std::size_t i = 0; i < dialer->notes.size(); ++i) {
    auto s = co_await conn.accept_bi();
    seen.tags.push_back(*co_await read_stream_kind(s->recv));
    seen.id_frames.push_back(*co_await s->recv.read_exact(std::size_t(20)));
    UpdateLogDoc doc;
    (void)co_await exchange_note_updates(doc, s->send, s->recv, ExchangeRole::Listener);
  }
  if (!dialer->notes.empty()) {
    auto s = co_await conn.accept_bi();
    if (s) {
      seen.tags.push_back(*co_await read_stream_kind(s->recv));
      (void)co_await serve_blobs(std::move(s->send), std::move(s->recv), store);
      seen.own_fetch_after_serving = true;
      (void)co_await fetch_blobs(conn, store, {});
    }
  }
  auto more = co_await rt::timeout(std::chrono::seconds(2), conn.accept_bi());
  seen.more_streams = more && more->has_value();
  co_return seen;
}

// GCC 12 sees an overlap in std::string's operator+ that cannot happen (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST_F(SessionWireTest, StreamsOfADialerSession) {
  for (int k : {0, 3}) {
    SCOPED_TRACE(k);
    auto other = start();
    for (int i = 0; i < k; ++i) put_note(*engine_, {"n" + std::to_string(i)});
    auto ids = engine_->note_store().list_note_ids().value();
    auto l = link();
    auto [outcome, seen] = both(run_dialer_session(l.a, engine_->sync_context(), false),
                                scripted_listener(l.b, other->note_store()));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    std::vector<std::uint8_t> tags{0};
    for (int i = 0; i < k; ++i) tags.push_back(1);
    if (k > 0) tags.push_back(3);
    EXPECT_EQ(seen.tags, tags);
    ASSERT_EQ(seen.id_frames.size(), std::size_t(k));
    for (int i = 0; i < k; ++i) {
      Bytes expected{0x10, 0, 0, 0};
      expected.insert(expected.end(), ids[std::size_t(i)].bytes.begin(), ids[std::size_t(i)].bytes.end());
      EXPECT_EQ(seen.id_frames[std::size_t(i)], expected);
    }
    EXPECT_EQ(seen.own_fetch_after_serving, k > 0);
    EXPECT_FALSE(seen.more_streams);
    EXPECT_EQ(outcome->stats.notes_synced, std::uint64_t(k));
    EXPECT_TRUE(outcome->changed.empty()) << "the listener held nothing new";
    for (const auto& id : ids) {
      auto g = engine_->note_store().lock_note(id);
      ASSERT_TRUE(engine_->note_store().delete_note(id, g, generation_reader(engine_->sync_context().docs)));
    }
  }
}
#pragma GCC diagnostic pop

// A dialer that announces `manifest` and then writes `script` on its streams.
enum class Step { NoteTag2, ShortIdFrame, OtherId, BlobTag1 };

asio::awaitable<int> scripted_dialer(net::Connection conn, SyncManifest manifest, NoteId other, Step step) {
  auto ms = co_await conn.open_bi();
  (void)co_await write_stream_kind(ms->send, StreamKind::Manifest);
  (void)co_await write_frame(ms->send, encode_sync_manifest(manifest));
  (void)co_await read_frame(ms->recv);
  auto s = co_await conn.open_bi();
  const NoteId id = manifest.notes[0].id;
  switch (step) {
    case Step::NoteTag2: (void)co_await write_stream_kind(s->send, StreamKind::LiveChannel); break;
    case Step::ShortIdFrame:
      (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
      (void)co_await write_frame(s->send, std::span(id.bytes).first(15));
      break;
    case Step::OtherId:
      (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
      (void)co_await write_frame(s->send, other.bytes);
      break;
    case Step::BlobTag1: {
      (void)co_await write_stream_kind(s->send, StreamKind::NoteSync);
      (void)co_await write_frame(s->send, id.bytes);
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
  co_return 0;
}

TEST_F(SessionWireTest, ListenerRefusesWhatTheUnionDoesNotHold) {
  const auto wanted = *NoteId::generate(), intruder = *NoteId::generate();
  const SyncManifest manifest{{{wanted, 1}}, {}};
  const std::pair<Step, std::string> cases[] = {
      {Step::NoteTag2, "expected kind 1 (note sync), got 2"},
      {Step::ShortIdFrame, "note-id frame must be 16 bytes, got 15"},
      {Step::OtherId, "note-sync stream for " + intruder.to_hex() + " where the union expects " + wanted.to_hex()},
      {Step::BlobTag1, "expected kind 3 (blob fetch) after the note phase, got 1"},
  };
  for (const auto& [step, text] : cases) {
    SCOPED_TRACE(text);
    auto l = link();
    auto listener = [](net::Connection conn, SyncContext ctx) -> asio::awaitable<Result<SessionOutcome>> {
      auto s = co_await conn.accept_bi();
      if (!s) co_return std::unexpected(Error("no stream"));
      (void)co_await read_stream_kind(s->recv);
      auto r = co_await run_listener_session(std::move(s->send), std::move(s->recv), conn, ctx, false);
      conn.close(0, "test over");
      co_return r;
    };
    auto [result, _] =
        both(listener(l.b, engine_->sync_context()), scripted_dialer(l.a, manifest, intruder, step));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), text);
    EXPECT_FALSE(stored(*engine_, intruder));
  }
}

}  // namespace
}  // namespace vael::core::testing
