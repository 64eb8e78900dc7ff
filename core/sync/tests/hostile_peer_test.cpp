// A paired peer that does its worst within the protocol: tombstone floods at
// and beyond the manifest's cap, deletions dated years ahead, a note stream
// opened and left silent, a manifest trickled in. The device keeps what it
// can send, ends what stalls, and its honest peers go on syncing with it.

#include <gtest/gtest.h>

#include "core/protocol/frame.hpp"
#include "core/protocol/manifest.hpp"
#include "core/store/notes/tables.hpp"
#include "core/sync/apply.hpp"
#include "core/sync/sync_manifest.hpp"
#include "core/testing/silent_peer.hpp"
#include "core/testing/sync_fixture.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::core::testing {
namespace {

constexpr std::uint64_t kYear = 365ull * 24 * 3600;

net::EndpointAddr addr_of(const SyncEngine& e) {
  net::EndpointAddr a{e.endpoint_id(), {}};
  a.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), e.endpoint().port()));
  return a;
}

// An id of its own for every i.
NoteId nth_id(std::uint64_t i) {
  NoteId id;
  id.bytes.fill(0xa5);
  store_le64(id.bytes.data(), i);
  return id;
}

enum class Stall { SilentNoteStream, TrickledManifest };

// As a paired peer, by hand: a session that stops halfway. True once the
// device let go of the connection.
asio::awaitable<bool> stall_as(net::Endpoint ep, net::EndpointAddr to, Stall stall, NoteId note) {
  auto c = co_await ep.connect(to, kSyncAlpn);
  if (!c) co_return false;
  auto s = co_await c->open_bi();
  if (!s) co_return false;
  if (!co_await write_stream_kind(s->send, StreamKind::Manifest)) co_return false;
  if (stall == Stall::SilentNoteStream) {
    SyncManifest m;
    m.notes.push_back({note, 1});
    if (!co_await write_frame(s->send, encode_sync_manifest(m))) co_return false;
    if (!co_await read_frame(s->recv)) co_return false;
    auto n = co_await c->open_bi();
    if (!n) co_return false;
    if (!co_await write_stream_kind(n->send, StreamKind::NoteSync)) co_return false;
    if (!co_await write_frame(n->send, note.bytes)) co_return false;
    auto closed = co_await rt::timeout(std::chrono::seconds(60), c->closed());
    co_return closed.has_value();
  }
  std::vector<std::uint8_t> length(4);
  store_le32(length.data(), 1000);
  if (!co_await s->send.write_all(length)) co_return false;
  const std::vector<std::uint8_t> one(1);
  for (int i = 0; i < 600; ++i) {  // a byte every 100 ms, up to a minute
    if (!co_await s->send.write_all(one)) co_return true;
    co_await rt::sleep(std::chrono::milliseconds(100));
    if (c->close_reason()) co_return true;
  }
  co_return false;
}

class HostilePeerTest : public SyncTest {
 protected:
  net::Endpoint hostile_endpoint(const SyncEngine& at) {
    auto ep = net::Endpoint::bind(rt_.executor(), *crypto::random_array<32>(), {kSyncAlpn}, loopback());
    EXPECT_TRUE(ep.has_value());
    EXPECT_TRUE(at.peer_store().put(Peer{ep->id().to_string(), std::nullopt, true, 1}).has_value());
    return *ep;
  }
  // Sends `payload` as the dialer's manifest and reads the answer, if any; then closes.
  void offer_manifest(net::Endpoint ep, const SyncEngine& to, std::vector<std::uint8_t> payload) {
    auto r = rt_.block_on([&]() -> asio::awaitable<void> {
      auto c = co_await ep.connect(addr_of(to), kSyncAlpn);
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      auto s = co_await c->open_bi();
      if (s) {
        auto sent = co_await write_stream_kind(s->send, StreamKind::Manifest);
        if (sent) sent = co_await write_frame(s->send, payload);
        if (sent) (void)co_await rt::timeout(std::chrono::seconds(180), read_frame(s->recv));
      }
      c->close(0, "done");
    });
    EXPECT_TRUE(r.has_value());
  }
  // Waits (up to three minutes for a slow build) for a log line holding all of `parts`.
  static bool wait_for(const LogCapture& logs, std::initializer_list<std::string_view> parts) {
    return logs.wait_for(parts, std::chrono::minutes(3));
  }
  static std::vector<Tombstone> tombstones(const SyncEngine& e) { return e.note_store().list_tombstones().value(); }
  static void expect_sendable(const SyncEngine& e, std::uint64_t limit) {
    const auto t = tombstones(e);
    EXPECT_LE(t.size(), limit);
    const auto now = unix_now();
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [&](const Tombstone& x) { return x.ts <= now; })) << "none to come";
  }
};

// A flood at the cap is cut to what the store keeps (its newest), one beyond
// it is refused; an honest peer syncs edits and deletions both ways after
// either, and again once the device has restarted.
TEST_F(HostilePeerTest, TombstoneFloodsAtAndBeyondTheCapLeaveTheDeviceSyncing) {
  constexpr std::uint64_t kLimit = 2000, kFuture = 500;
  const auto a_dir = new_dir();
  auto a = start_at(a_dir);
  auto c = start();
  pair(*a, *c);
  for (auto* e : {a.get(), c.get()}) e->note_store().set_tombstone_limit(kLimit);
  const auto from_a = put_note(*a, {"a1"}), from_c = put_note(*c, {"c1"}), doomed = put_note(*a, {"d1"});
  expect_synced(sync(a));
  auto hostile = hostile_endpoint(*a);

  {  // beyond the cap: refused before anything is read or stored
    LogCapture logs;
    std::vector<std::uint8_t> beyond(8, 0);
    store_le32(beyond.data() + 4, kManifestItemCap + 1);
    offer_manifest(hostile, *a, beyond);
    EXPECT_TRUE(wait_for(logs, {"connection handler failed", "manifest item count 1000001 exceeds cap 1000000"}));
    EXPECT_TRUE(tombstones(*a).empty());
  }
  {  // at the cap, a few dated years ahead, the rest in the past
    LogCapture logs;
    SyncManifest flood;
    const auto now = unix_now();
    for (std::uint64_t i = 0; i < kManifestItemCap; ++i)
      flood.tombstones.push_back({nth_id(i), i < kFuture ? now + 10 * kYear : now - 3600 - i, 1});
    flood.tombstones.push_back({doomed, now + kYear, 1});
    flood.tombstones.pop_back();  // the cap exactly: the doomed note is the honest peer's to delete
    auto payload = encode_sync_manifest(flood);
    flood = {};
    // Meanwhile the honest peer syncs.
    auto during = rt_.spawn(sync_all_peers(c, kPerPeerLimit));
    offer_manifest(hostile, *a, std::move(payload));
    ASSERT_TRUE(wait_for(logs, {"listener: computed sync union", "tombstones_applied=" + std::to_string(kLimit)}));
    auto ran = during.wait_blocking();
    ASSERT_TRUE(ran.has_value());
    expect_synced(*ran);
    EXPECT_EQ(logs.matching({"WARN", "peer tombstones beyond the store's limit refused",
                             "refused=" + std::to_string(kManifestItemCap - kLimit), "limit=2000"})
                  .size(),
              1u);
    EXPECT_EQ(logs.matching({"WARN", "peer tombstones dated in the future are kept as dated now", "count=500"}).size(),
              1u);
    expect_sendable(*a, kLimit);
    const auto kept = tombstones(*a);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const Tombstone& t) { return t.ts > unix_now() - 3600; }),
              std::ptrdiff_t(kFuture))
        << "the newest are kept, the ones to come among them";
  }

  // Done flooding; a's own runs would only wait for it, a bare endpoint, to answer.
  ASSERT_TRUE(a->peer_store().put(Peer{hostile.id().to_string(), std::nullopt, false, 1}).has_value());

  // The honest peer, both ways: an edit each and a deletion from it.
  edit_note(*a, from_a, "a2");
  edit_note(*c, from_c, "c2");
  {
    auto g = c->note_store().lock_note(doomed);
    ASSERT_TRUE(c->note_store().delete_note(doomed, g, generation_reader(c->sync_context().docs)).has_value());
  }
  expect_synced(sync(c));
  expect_synced(sync(a));
  for (auto* e : {a.get(), c.get()}) {
    EXPECT_EQ(sorted_edits(*e, from_a), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(sorted_edits(*e, from_c), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_FALSE(stored(*e, doomed));
    expect_sendable(*e, kLimit);
  }
  EXPECT_TRUE(a->note_store().get_tombstone(doomed).value().has_value()) << "the honest deletion is among the newest";

  // After a restart the store still holds only what it can send, also a
  // tombstone an earlier version kept dated ten years ahead.
  {
    Bytes value;
    store_detail::put_u64_be(value, unix_now() + 10 * kYear);
    store_detail::put_u64_be(value, 1);
    auto w = a->note_store().database()->begin_write().value();
    {
      auto t = w->open_table(store_detail::kTombstonesTable).value();
      ASSERT_TRUE(t.insert(nth_id(kManifestItemCap).bytes, store::encrypt_value(a->note_store().cipher_cell(), value))
                      .has_value());
    }
    ASSERT_TRUE(w->commit().has_value());
  }
  stop(a);
  ASSERT_TRUE(reopen(a_dir).has_value()) << "the stopped engine let go of its store";
  a = start_at(a_dir);
  ASSERT_TRUE(a);
  expect_sendable(*a, kLimit + 1);
  EXPECT_TRUE(a->note_store().get_tombstone(nth_id(kManifestItemCap)).value().has_value());
  edit_note(*a, from_a, "a3");
  edit_note(*c, from_c, "c3");
  expect_synced(sync(a));
  expect_synced(sync(c));
  for (auto* e : {a.get(), c.get()}) {
    EXPECT_EQ(sorted_edits(*e, from_a), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(sorted_edits(*e, from_c), (std::vector<std::string>{"c1", "c2", "c3"}));
  }
}

// What a store holds beyond its limit, or any tombstone an earlier version
// kept, never goes into a manifest: only the newest the limit allows.
TEST_F(HostilePeerTest, AManifestCarriesOnlyTheNewestTombstonesTheStoreKeeps) {
  auto a = start();
  const auto& store = a->note_store();
  for (std::uint64_t i = 0; i < 5; ++i) {
    auto g = store.lock_note(nth_id(i));
    ASSERT_TRUE(store.apply_tombstone(nth_id(i), 100 + i, 1, g).has_value());
  }
  store.set_tombstone_limit(3);
  LogCapture logs;
  auto m = build_sync_manifest(a->sync_context());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->tombstones, (std::vector<Tombstone>{{nth_id(2), 102, 1}, {nth_id(3), 103, 1}, {nth_id(4), 104, 1}}));
  EXPECT_TRUE(logs.has({"WARN", "oldest tombstones left out of the manifest", "left_out=2", "limit=3"}));

  // The next apply that stores anything holds the store to its limit.
  auto applied = rt_.block_on(apply_peer_tombstones(a->sync_context(), {{nth_id(9), 90, 1}}));
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(**applied, (std::vector<NoteId>{nth_id(9)}));
  EXPECT_EQ(tombstones(*a), m->tombstones) << "the oldest went, the one just applied among them";
  EXPECT_TRUE(logs.has({"WARN", "oldest tombstones dropped to stay within the limit", "dropped=3", "limit=3"}));
  EXPECT_EQ(store.deleted_generation(nth_id(9)).value(), 1u) << "its deletion is still recorded";
}

// A peer that stops halfway holds its session for the stall limit, no
// longer: the pair's turn is free again and the same peer then syncs.
TEST_F(HostilePeerTest, ASilentNoteStreamOrATrickledManifestEndsWithinTheStallLimit) {
  for (auto stall : {Stall::SilentNoteStream, Stall::TrickledManifest}) {
    SCOPED_TRACE(stall == Stall::SilentNoteStream ? "silent note stream" : "trickled manifest");
    auto a = start(), b = start();
    pair(*a, *b);
    a->sync_context().pairs->set_stall_limit(std::chrono::seconds(1));
    const auto note = put_note(*b, {"b1"});
    LogCapture logs;
    // As b, by hand: its own engine is not involved.
    auto stalled = rt_.spawn(stall_as(b->endpoint(), addr_of(*a), stall, note));
    EXPECT_TRUE(wait_for(logs, {"connection handler failed", "listener session timed out after 1s without progress"}));
    auto ended = stalled.wait_blocking();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended) << "the device let go of the connection";
    EXPECT_TRUE(until_marked(*a, [&] { return a->sync_context().pairs->running(b->endpoint_id()) == 0; }))
        << "the pair's turn is free";
    expect_synced(sync(a));
    expect_synced(sync(b));
    EXPECT_EQ(sorted_edits(*a, note), (std::vector<std::string>{"b1"}));
  }
}


// A peer that opens a stream for every note and reads none holds the
// device's note window at its bound: a few notes are loaded at a time, and
// only what was sent stays counted while it waits. The session ends at the
// stall limit, and an honest peer syncs meanwhile.
TEST_F(HostilePeerTest, APeerThatOpensEveryNoteAndReadsNoneHoldsTheWindowAtItsBound) {
  constexpr std::size_t kNotes = 48, kBody = 64 << 10, kBound = 4 << 20;
  auto docs = std::make_shared<CountingDocs>();
  auto a = start_with(docs), c = start();
  pair(*a, *c);
  a->sync_context().note_memory->max_bytes = kBound;
  a->sync_context().pairs->set_stall_limit(std::chrono::seconds(3));
  std::vector<NoteId> notes;
  for (std::size_t i = 0; i < kNotes; ++i) notes.push_back(put_note(*a, {std::to_string(i) + std::string(kBody, 'x')}));
  const auto shared = put_note(*c, {"c1"});
  expect_synced(sync(c));
  ASSERT_EQ(sorted_edits(*c, notes[0]).size(), 1u);
  edit_note(*c, shared, "c2");
  a->sync_context().note_memory->peak = 0;

  LogCapture logs;
  auto hostile = hostile_endpoint(*a);
  std::atomic<bool> opened{false};
  const auto opened_before = docs->opened.load();
  auto held = rt_.spawn(open_every_note_and_read_nothing(hostile, addr_of(*a), opened));
  for (int i = 0; i < 600 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(opened);
  // The honest peer, while the streams are held open.
  expect_synced(sync(c));
  EXPECT_EQ(sorted_edits(*a, shared), (std::vector<std::string>{"c1", "c2"}));

  EXPECT_TRUE(wait_for(logs, {"connection handler failed", "listener session timed out after 3s without progress"}));
  auto ended = held.wait_blocking();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "the device let go of the connection";

  // What the bound allows: every note loaded costs its document and its
  // export, and once sent, until the peer acknowledges it, its updates.
  const std::size_t ops = kBody;  // at least one operation a character
  EXPECT_LE(a->sync_context().note_memory->peak.load(), kBound);
  EXPECT_GE(a->sync_context().note_memory->peak.load(), kBound / 2) << "the window was full";
  const auto loaded = docs->opened.load() - opened_before;
  EXPECT_LE(loaded, kBound / (kSentBytesPerOp * ops) + 2) << "documents loaded for the held streams";
  EXPECT_LT(loaded, kNotes) << "not every note was loaded";
}

// A peer that opens a stream for every note, more than the device allows at
// once: its open that waits for stream credit fails when the device cuts the
// session at the stall limit, the peer sees the device let go, and the
// device still syncs with an honest peer.
TEST_F(HostilePeerTest, APeerOpeningPastTheStreamCreditMeetsTheCutUnharmed) {
  constexpr std::size_t kNotes = 1100;
  auto a = start(), c = start();
  pair(*a, *c);
  a->sync_context().pairs->set_stall_limit(std::chrono::seconds(3));
  for (std::size_t i = 0; i < kNotes; ++i) put_note(*a, {std::to_string(i)});
  expect_synced(sync(c));

  auto hostile = hostile_endpoint(*a);
  std::atomic<bool> opened{false};
  auto held = rt_.spawn(open_every_note_and_read_nothing(hostile, addr_of(*a), opened));
  for (int i = 0; i < 1200 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(opened);
  auto ended = held.wait_blocking();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "the device let go of the connection";

  const auto late = put_note(*a, {"late"});
  expect_synced(sync(c));
  EXPECT_EQ(sorted_edits(*c, late), (std::vector<std::string>{"late"}));
}

}  // namespace
}  // namespace vael::core::testing
