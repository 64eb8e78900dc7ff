#include <gtest/gtest.h>

#include "core/protocol/frame.hpp"
#include "core/store/notes/tables.hpp"
#include "core/sync/blob_backoff.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/sync_manifest.hpp"
#include "core/testing/sync_fixture.hpp"
#include "platform/crypto/blake3.hpp"

namespace vael::core::testing {
namespace {

class BlobsTest : public SyncTest {
 protected:
  void SetUp() override {
    fetcher_ = start();
    server_ = start();
  }
  static BlobHash hash_of(const Bytes& b) { return BlobHash{crypto::blake3(b)}; }
  // A server that answers every request with `answer`, then ends cleanly.
  static asio::awaitable<Result<void>> scripted_server(net::Connection conn, Bytes answer) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return std::unexpected(Error("accept"));
    (void)co_await read_stream_kind(s->recv);
    while (auto req = co_await read_frame(s->recv)) {
      if (auto w = co_await write_frame(s->send, answer); !w) co_return w;
    }
    (void)s->send.finish();
    co_return Result<void>{};
  }
  std::shared_ptr<SyncEngine> fetcher_, server_;
};

TEST_F(BlobsTest, FetchesWhatTheServerHoldsAndCountsTheRest) {
  const Bytes one(10, 1), two(20, 2), three(30, 3);
  ASSERT_TRUE(server_->note_store().put_blob(two).has_value());
  std::vector<BlobHash> hashes{hash_of(one), hash_of(two), hash_of(three)};
  std::sort(hashes.begin(), hashes.end());
  auto l = link();
  LogCapture logs;
  auto [fetched, served] = both(fetch_blobs(l.a, fetcher_->note_store(), hashes),
                                accept_blob_fetch_stream(l.b, server_->note_store()));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  ASSERT_TRUE(served.has_value()) << served.error().message();
  EXPECT_EQ(*fetched, (BlobFetchCounts{3, 1, 2}));
  EXPECT_EQ(*served, 3u);
  EXPECT_EQ(logs.matching({"blob fetch: peer does not have it"}).size(), 2u);
  EXPECT_TRUE(logs.has({"blob fetch phase complete", "fetched=1", "missing=2", "requested=3"}));
  EXPECT_TRUE(logs.has({"blob serve phase complete", "served=3"}));
  EXPECT_EQ(fetcher_->note_store().get_blob(hash_of(two)).value(), two);
}

TEST_F(BlobsTest, AnswersAreCheckedBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    Bytes answer;
    bool right_hash;      // the request asks for the answer's own hash
    const char* error;    // nullptr: the fetch succeeds
    std::uint64_t fetched, missing;
  };
  const Case cases[] = {
      {"wrong bytes", Bytes(100, 9), false, nullptr, 0, 1},
      {"empty, for another hash", Bytes{}, false, nullptr, 0, 1},
      {"empty, for the empty blob's own hash", Bytes{}, true, nullptr, 1, 0},
      {"exactly MAX_BLOB_BYTES", Bytes(MAX_BLOB_BYTES, 4), true, nullptr, 1, 0},
      {"one byte more", Bytes(MAX_BLOB_BYTES + 1, 4), true,
       "blob response of 33554433 bytes exceeds MAX_BLOB_BYTES 33554432", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobHash asked = c.right_hash ? hash_of(c.answer) : hash_of(Bytes(5, 5));
    auto l = link();
    auto [fetched, _] = both(fetch_blobs(l.a, fetcher_->note_store(), {asked}), scripted_server(l.b, c.answer));
    if (c.error) {
      ASSERT_FALSE(fetched.has_value());
      EXPECT_EQ(fetched.error().message(), c.error);
    } else {
      ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
      EXPECT_EQ(fetched->fetched, c.fetched);
      EXPECT_EQ(fetched->missing, c.missing);
    }
    const bool kept = fetcher_->note_store().has_blob(hash_of(c.answer)).value();
    EXPECT_EQ(kept, c.fetched == 1);
    EXPECT_FALSE(fetcher_->note_store().has_blob(asked).value() && !c.right_hash);
  }
}

TEST_F(BlobsTest, ServeFailsUnlessTheRequestsEndCleanly) {
  struct Case {
    const char* name;
    Bytes written;  // after the tag
    bool reset;     // reset instead of finishing
    const char* error;  // start of the serve's error, nullptr for success
  };
  const Case cases[] = {
      {"31-byte request", [] { Bytes b{31, 0, 0, 0}; b.resize(35, 7); return b; }(), false,
       "blob request frame must be a 32-byte hash, got 31"},
      {"33-byte request", [] { Bytes b{33, 0, 0, 0}; b.resize(37, 7); return b; }(), false,
       "blob request frame must be a 32-byte hash, got 33"},
      {"reset mid-frame", Bytes{32, 0}, true, "blob serve: read blob request length"},
      {"cut frame", Bytes{32, 0, 0, 0, 1, 2}, false, "blob serve: read blob request payload"},
      {"oversized length", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, false, "blob serve: frame length 4294967295 exceeds MAX_FRAME"},
      {"clean end", Bytes{}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = link();
    auto script = [](net::Connection conn, Bytes bytes, bool reset) -> asio::awaitable<int> {
      auto s = co_await conn.open_bi();
      if (!s) co_return 0;
      (void)co_await write_stream_kind(s->send, StreamKind::BlobFetch);
      if (!bytes.empty()) (void)co_await s->send.write_all(bytes);
      if (reset) {
        co_await rt::sleep(std::chrono::milliseconds(100));
        s->send.reset(7);
      } else {
        (void)s->send.finish();
      }
      (void)co_await s->recv.read_to_end(1 << 20);
      co_return 0;
    };
    auto [served, _] = both(accept_blob_fetch_stream(l.b, server_->note_store()), script(l.a, c.written, c.reset));
    if (c.error) {
      ASSERT_FALSE(served.has_value());
      EXPECT_EQ(served.error().message().rfind(c.error, 0), 0u) << served.error().message();
    } else {
      EXPECT_TRUE(served.has_value()) << served.error().message();
    }
  }
}

TEST_F(BlobsTest, RequestListIsDeduplicatedAndAscending) {
  const Bytes held(8, 8);
  ASSERT_TRUE(fetcher_->note_store().put_blob(held).has_value());
  const BlobHash a = hash_of(Bytes(1, 1)), b = hash_of(Bytes(2, 2));
  const auto low = std::min(a, b), high = std::max(a, b);
  auto n1 = std::make_optional(empty_note(*NoteId::generate()));
  attach(*n1, high.to_hex());
  attach(*n1, low.to_hex());
  const auto bad = attach(*n1, "abc");
  attach(*n1, hash_of(held).to_hex());
  auto n2 = std::make_optional(empty_note(*NoteId::generate()));
  attach(*n2, low.to_hex());
  const std::vector<NoteAttachments> notes{{n1->note_id(), n1->attachments()}, {n2->note_id(), n2->attachments()}};
  LogCapture logs;
  EXPECT_EQ(missing_blob_hashes(fetcher_->note_store(), notes), (std::vector<BlobHash>{low, high}));
  EXPECT_TRUE(logs.has({"attachment ref has a malformed hash; skipping", "attachment_id=" + bad}));
}

// Heads kept earlier stand in for opening a note only while it is stored
// with the bytes they were made from: a note written by a program that keeps
// no heads is read from its snapshot.
TEST_F(BlobsTest, PlanReadsNotesAsStoredNowWhateverHeadsWereKept) {
  enum class Then { Nothing, AttachedBehindTheHead, Attached, Deleted };
  const Then thens[] = {Then::Nothing, Then::AttachedBehindTheHead, Then::Attached, Then::Deleted};
  const auto& ctx = fetcher_->sync_context();
  const BlobHash added = hash_of(Bytes(3, 3));
  std::vector<NoteId> ids;
  for (std::size_t i = 0; i < std::size(thens); ++i)
    ids.push_back(put_with_attachment(*fetcher_, Bytes(4, std::uint8_t(i))));
  std::sort(ids.begin(), ids.end());
  ASSERT_TRUE(build_sync_manifest(ctx).has_value());  // keeps a head for each
  for (const auto& id : ids) EXPECT_TRUE((*ctx.store.read_head(id))->head.has_value());

  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto g = ctx.store.lock_note(ids[i]);
    if (thens[i] == Then::Nothing) continue;
    if (thens[i] == Then::Deleted) {
      ASSERT_TRUE(ctx.store.delete_note(ids[i], g, generation_reader(ctx.docs)).has_value());
      continue;
    }
    auto doc = load(*fetcher_, ids[i]);
    attach(*doc, added.to_hex());
    if (thens[i] == Then::Attached) {
      ASSERT_TRUE(ctx.store.save_note(*doc, g).has_value());
      continue;
    }
    // As a program that keeps no heads writes it.
    auto txn = ctx.store.database()->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto notes = (*txn)->open_table(store_detail::kNotesTable);
      ASSERT_TRUE(notes.has_value());
      ASSERT_TRUE(notes->insert(ids[i].bytes, doc->export_snapshot().value()).has_value());
    }
    ASSERT_TRUE((*txn)->commit().has_value());
  }

  const auto planned = plan_blob_phase(ctx, ids);
  ASSERT_EQ(planned.size(), 3u) << "the deleted note is skipped";
  for (const auto& note : planned) {
    auto doc = load(*fetcher_, note.note_id);
    ASSERT_TRUE(doc);
    EXPECT_EQ(note.refs, doc->attachments()) << note.note_id.to_hex();
  }
  EXPECT_EQ(planned[1].refs.size(), 2u) << "the attachment added behind the head is seen";
  EXPECT_EQ(planned[2].refs.size(), 2u);
  EXPECT_EQ(missing_blob_hashes(ctx.store, planned), (std::vector<BlobHash>{added}));
}

// A blob a peer could not give waits before it is asked of that peer again,
// longer each time up to a bound; another peer is asked at once, and a blob
// stored here is waited on by nobody.
// The notes to announce after a fetch: those referencing a blob it stored, each once.
TEST(BlobWanters, TheNotesOfTheBlobsStored) {
  const NoteId n1{{1}}, n2{{2}}, n3{{3}};
  const BlobHash h1{crypto::blake3(Bytes(1, 1))}, h2{crypto::blake3(Bytes(1, 2))}, h3{crypto::blake3(Bytes(1, 3))},
      none{crypto::blake3(Bytes(1, 4))};
  BlobWanters wanters{{h1, n2}, {h2, n2}, {h1, n1}, {h3, n3}};
  std::sort(wanters.begin(), wanters.end());
  const std::vector<std::pair<std::vector<BlobHash>, std::vector<NoteId>>> cases{
      {{}, {}}, {{h1}, {n1, n2}}, {{h2, h1}, {n1, n2}}, {{none, h3}, {n3}}, {{h1, h2, h3}, {n1, n2, n3}}};
  for (const auto& [stored, notes] : cases) EXPECT_EQ(notes_wanting(wanters, stored), notes) << stored.size();
}

TEST(BlobBackoff, WaitsLongerEachTimePerPeer) {
  using namespace std::chrono_literals;
  BlobBackoff b;
  const auto t0 = BlobBackoff::Clock::time_point{} + 1000h;
  const net::EndpointId p{std::array<std::uint8_t, 32>{1}}, q{std::array<std::uint8_t, 32>{2}};
  const BlobHash h{crypto::blake3(Bytes(1, 1))}, other{crypto::blake3(Bytes(1, 2))};
  const std::vector<BlobHash> both_hashes{h, other};
  EXPECT_EQ(b.due(p, both_hashes, t0), both_hashes);

  // Answered empty again as soon as each wait ends: 1, 2, 4, ... minutes, then half an hour each time.
  const std::chrono::minutes waits[] = {1min, 2min, 4min, 8min, 16min, 30min, 30min};
  auto now = t0;
  for (auto wait : waits) {
    SCOPED_TRACE(wait.count());
    b.unavailable(p, h, now);
    EXPECT_EQ(b.due(p, both_hashes, now + wait - 1s), std::vector<BlobHash>{other});
    EXPECT_EQ(b.due(q, both_hashes, now), both_hashes) << "another peer may have it";
    now += wait;
    EXPECT_EQ(b.due(p, both_hashes, now), both_hashes);
  }
  b.unavailable(q, h, now);
  b.obtained(h);
  EXPECT_EQ(b.remembered(), 0u);
  EXPECT_EQ(b.due(p, both_hashes, now), both_hashes);

  // A peer that announces a note of these blobs is asked again at once, for those only.
  EXPECT_FALSE(b.waits_on(p));
  b.unavailable(p, h, now);
  b.unavailable(p, other, now);
  b.unavailable(q, h, now);
  EXPECT_TRUE(b.waits_on(p));
  b.retry(p, {h});
  EXPECT_EQ(b.due(p, both_hashes, now), std::vector<BlobHash>{h});
  EXPECT_EQ(b.due(q, both_hashes, now), std::vector<BlobHash>{other}) << "the other peer still waits";
  b.retry(p, {other});
  EXPECT_FALSE(b.waits_on(p));
  EXPECT_TRUE(b.waits_on(q));
  b.obtained(h);

  // The memory stays bounded; the waits that end soonest go first.
  for (std::size_t i = 0; i <= BlobBackoff::kMostRemembered; ++i) {
    BlobHash k{};
    k.bytes[0] = std::uint8_t(i);
    k.bytes[1] = std::uint8_t(i >> 8);
    b.unavailable(p, k, t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(b.remembered(), BlobBackoff::kMostRemembered);
  EXPECT_EQ(b.due(p, {BlobHash{}}, t0).size(), 1u) << "the first wait was let go of";
}

// Over real sessions: an empty attachment reaches the other side and opens
// there; a blob the peer lacks is asked for once, not again in the next
// session (by either side), while an old-style fetcher that asks every time
// is still served.
TEST_F(BlobsTest, EmptyAttachmentSyncsAndAMissingBlobIsNotAskedForEverySession) {
  pair(*fetcher_, *server_);
  const auto empty_file = put_with_attachment(*server_, Bytes{});
  const BlobHash lost = hash_of(Bytes(7, 7));
  const auto dangling = *NoteId::generate();
  {
    auto doc = empty_note(dangling);
    doc.set_device_peer(server_->peer_id());
    add_edit(doc, "its file never came");
    attach(doc, lost.to_hex());
    doc.assign_generation(1);
    ASSERT_TRUE(raw_save(server_->note_store(), doc).has_value());
  }
  const BlobHash empty = hash_of(Bytes{});
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    LogCapture logs;
    expect_synced(sync(fetcher_));
    ASSERT_TRUE(stored(*fetcher_, empty_file));
    ASSERT_TRUE(stored(*fetcher_, dangling));
    EXPECT_EQ(fetcher_->note_store().get_blob(empty).value(), std::optional<Bytes>(Bytes{}));
    // Neither side holds the lost blob: in the first session each asks the other once.
    EXPECT_EQ(logs.matching({"blob fetch: peer does not have it"}).size(), session == 0 ? 2u : 0u);
    EXPECT_TRUE(logs.has({"blob fetch phase complete", session == 0 ? "requested=2" : "requested=0"}));
  }
  EXPECT_FALSE(fetcher_->note_store().has_blob(lost).value());

  // The server serves the empty blob to a fetcher that knows no back-off.
  auto l = link();
  auto [fetched, served] = both(fetch_blobs(l.a, fetcher_->note_store(), {empty, lost}),
                                accept_blob_fetch_stream(l.b, server_->note_store()));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(*fetched, (BlobFetchCounts{2, 1, 1}));
  EXPECT_EQ(served.value_or(0), 2u);
}

// A session that changes no note still plans the blobs of every note of
// the union: one lost here after its note came is fetched again, on the
// dialer's side and on the listener's, though the note's exchange brought
// nothing and its references come from the head the note phase read.
TEST_F(BlobsTest, ABlobLostHereIsFetchedAgainBySessionsThatChangeNoNote) {
  pair(*fetcher_, *server_);
  const Bytes bytes(5, 9);
  const BlobHash hash = hash_of(bytes);
  const auto id = put_with_attachment(*server_, bytes);
  expect_synced(sync(fetcher_));
  ASSERT_TRUE(stored(*fetcher_, id));
  for (SyncEngine* side : {fetcher_.get(), server_.get()}) {
    SCOPED_TRACE(side == fetcher_.get() ? "lost on the dialer" : "lost on the listener");
    ASSERT_TRUE(side->note_store().has_blob(hash).value());
    {
      auto txn = side->note_store().database()->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto blobs = (*txn)->open_table(store_detail::kBlobsTable);
        ASSERT_TRUE(blobs.has_value());
        ASSERT_TRUE(blobs->remove(hash.bytes).has_value());
      }
      ASSERT_TRUE((*txn)->commit().has_value());
    }
    ASSERT_FALSE(side->note_store().has_blob(hash).value());
    LogCapture logs;
    expect_synced(sync(fetcher_));
    // The listener may log its fetch after the dialer's session returned; its blob is stored before.
    if (side == fetcher_.get()) {
      EXPECT_TRUE(logs.has({"blob fetch phase complete", "requested=1"}));
    }
    EXPECT_EQ(side->note_store().get_blob(hash).value(), std::optional<Bytes>(bytes));
  }
}

}  // namespace
}  // namespace vael::core::testing
