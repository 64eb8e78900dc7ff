#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/protocol/frame.hpp"
#include "core/store/notes/tables.hpp"
#include "core/sync/apply.hpp"
#include "core/sync/session.hpp"
#include "core/testing/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

using namespace std::chrono_literals;

class SessionTest : public SyncTest {
 protected:
  void random_edits_and_sessions(std::uint64_t seed);
};

std::vector<NoteId> imported_ids(const std::optional<SupervisorMessage>& m) {
  if (!m || !std::holds_alternative<ImportedChanges>(*m)) return {};
  return std::get<ImportedChanges>(*m).note_ids;
}

TEST_F(SessionTest, TwoEnginesConvergeAndOnlyRealChangesAreAnnounced) {
  auto a = start(), b = start();
  pair(*a, *b);
  auto b_rx = b->take_supervisor_queue();
  ASSERT_TRUE(b_rx);
  const auto n1 = put_note(*a, {"a-1"});
  const auto n2 = put_note(*b, {"b-1"});

  auto results = sync(a);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].result.has_value()) << results[0].result.error();
  EXPECT_EQ(results[0].result->notes_synced, 2u);
  EXPECT_EQ(sorted_edits(*a, n2), std::vector<std::string>{"b-1"});
  EXPECT_EQ(sorted_edits(*b, n1), std::vector<std::string>{"a-1"});
  const auto first = next_message(*b_rx);
  EXPECT_EQ(imported_ids(first), std::vector<NoteId>{n1});
  if (first) {
    EXPECT_EQ(std::get<ImportedChanges>(*first).source, a->endpoint_id());
  }

  // Nothing new: neither side announces anything.
  LogCapture logs;
  expect_synced(sync(a));
  EXPECT_FALSE(next_message(*b_rx, std::chrono::seconds(1)).has_value());
  EXPECT_FALSE(logs.has({"live: fanout of imported changes"}));

  // One edit on the dialer: only the receiving side changed.
  edit_note(*a, n1, "a-2");
  logs.clear();
  expect_synced(sync(a));
  EXPECT_EQ(imported_ids(next_message(*b_rx)), std::vector<NoteId>{n1});
  EXPECT_FALSE(logs.has({"live: fanout of imported changes"}));
  EXPECT_EQ(sorted_edits(*b, n1), (std::vector<std::string>{"a-1", "a-2"}));
}

// Real documents, counting which notes get opened.
class CountingDocs final : public SyncNoteDocs {
 public:
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const override {
    {
      std::lock_guard g(lock_);
      ++opened_[id];
    }
    return docs_->from_snapshot(id, snapshot);
  }
  std::map<NoteId, int> take() const {
    std::lock_guard g(lock_);
    return std::exchange(opened_, {});
  }

 private:
  std::shared_ptr<const SyncNoteDocs> docs_ = note_docs();
  mutable std::mutex lock_;
  mutable std::map<NoteId, int> opened_;
};

std::map<NoteId, Bytes> snapshots_of(const SyncEngine& e) {
  std::map<NoteId, Bytes> out;
  const auto ids = e.note_store().list_note_ids().value();
  for (const auto& id : ids) out[id] = **e.note_store().load_snapshot(id);
  return out;
}

// What a peer brings by the thousand (new notes, tombstones) is counted in
// one info line a session; the line a note stays at debug.
TEST_F(SessionTest, NewNotesAndTombstonesAreSummedUpAtInfo) {
  auto a = start(), b = start();
  pair(*a, *b);
  std::vector<NoteId> doomed;
  for (int i = 0; i < 3; ++i) doomed.push_back(put_note(*a, {"a " + std::to_string(i)}));
  put_note(*b, {"b"});
  LogCapture logs("info");
  expect_synced(sync(a));
  EXPECT_EQ(logs.matching({"INFO", "notes not stored locally, started from empty docs count=3"}).size(), 1u);
  EXPECT_EQ(logs.matching({"INFO", "notes not stored locally, started from empty docs count=1"}).size(), 1u);
  EXPECT_FALSE(logs.has("note not stored locally, starting from an empty doc"));

  for (const auto& id : doomed) {
    auto g = a->note_store().lock_note(id);
    ASSERT_TRUE(a->note_store().delete_note(id, g, generation_reader(a->sync_context().docs)));
  }
  logs.clear();
  expect_synced(sync(a));
  EXPECT_EQ(logs.matching({"INFO", "applied peer tombstones applied=3 total=3"}).size(), 1u);
  EXPECT_FALSE(logs.has("applied peer tombstone "));
  EXPECT_FALSE(logs.has("notes not stored locally"));
}

TEST_F(SessionTest, NotesBothSidesHoldAlreadyCostNoDocumentAndNoWrite) {
  auto docs_a = std::make_shared<CountingDocs>(), docs_b = std::make_shared<CountingDocs>();
  auto a = start_with(docs_a), b = start_with(docs_b);
  pair(*a, *b);
  std::vector<NoteId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(put_note(*a, {"a " + std::to_string(i)}));
  for (int i = 0; i < 4; ++i) ids.push_back(put_note(*b, {"b " + std::to_string(i)}));
  ids.push_back(put_with_attachment(*a, Bytes(100, 7)));
  expect_synced(sync(a));
  docs_a->take();
  docs_b->take();

  const auto before_a = snapshots_of(*a), before_b = snapshots_of(*b);
  auto results = sync(a);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].result.has_value()) << results[0].result.error();
  EXPECT_EQ(results[0].result->notes_synced, ids.size());
  EXPECT_TRUE(docs_a->take().empty());
  EXPECT_TRUE(docs_b->take().empty());
  EXPECT_EQ(snapshots_of(*a), before_a);
  EXPECT_EQ(snapshots_of(*b), before_b);

  // One edit: that note alone is opened, on either side.
  edit_note(*b, ids[1], "edited on b");
  docs_b->take();
  expect_synced(sync(a));
  for (auto* docs : {docs_a.get(), docs_b.get()}) {
    const auto opened = docs->take();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.begin()->first, ids[1]);
  }
  EXPECT_EQ(sorted_edits(*a, ids[1]), (std::vector<std::string>{"a 1", "edited on b"}));
}

// Notes whose heads went (a program that keeps none wrote them) are opened
// for the manifest, and their heads kept once it is out and only when no
// other write runs: a store busy writing answers a manifest all the same,
// and the next session, the write done, keeps the heads.
TEST_F(SessionTest, AManifestIsAnsweredWhileAnotherWriteHoldsTheStore) {
  auto docs_b = std::make_shared<CountingDocs>();
  auto a = start(), b = start_with(docs_b);
  pair(*a, *b);
  std::vector<NoteId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(put_note(*a, {"note " + std::to_string(i)}));
  expect_synced(sync(a));
  {
    auto w = b->note_store().database()->begin_write();
    ASSERT_TRUE(w.has_value());
    {
      auto heads = (*w)->open_table(store_detail::kHeadsTable);
      ASSERT_TRUE(heads.has_value());
      for (const auto& id : ids) ASSERT_TRUE(heads->remove(id.bytes).has_value());
    }
    ASSERT_TRUE((*w)->commit().has_value());
  }
  docs_b->take();
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "another write holds b's store" : "b's store is free");
    std::optional<std::unique_ptr<db::WriteTransaction>> busy;
    if (held) busy.emplace(b->note_store().database()->begin_write().value());
    auto results = sync(a, 10s);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].result.has_value()) << results[0].result.error();
    busy.reset();
    EXPECT_EQ(docs_b->take().size(), ids.size()) << "b opened every note without a head";
  }
  expect_synced(sync(a));
  EXPECT_TRUE(docs_b->take().empty()) << "the heads were kept";
}

// Random creations and edits on three devices with random sessions between
// them, beside a model of every note's lines: after any session its two sides
// hold the same lines for every note, and after a last round everybody holds
// the model's. By hand, VAEL_SYNC_SESSION_SEEDS=<n> runs n seeds from 44 on
// (VAEL_SYNC_SESSION_FIRST_SEED=<s> from s on, to run one again).
TEST_F(SessionTest, RandomEditsAndSessionsConvergeOnTheModel) {
  const char* seeds_env = std::getenv("VAEL_SYNC_SESSION_SEEDS");
  const char* first_env = std::getenv("VAEL_SYNC_SESSION_FIRST_SEED");
  const int seeds = seeds_env != nullptr && std::atoi(seeds_env) > 0 ? std::atoi(seeds_env) : 1;
  const int first = first_env != nullptr && std::atoi(first_env) > 0 ? std::atoi(first_env) : 44;
  for (int seed = first; seed < first + seeds && !HasFatalFailure(); ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    random_edits_and_sessions(std::uint64_t(seed));
  }
}

void SessionTest::random_edits_and_sessions(std::uint64_t seed) {
  std::vector<std::shared_ptr<SyncEngine>> devices{start(), start(), start()};
  for (std::size_t i = 0; i < devices.size(); ++i)
    for (std::size_t j = i + 1; j < devices.size(); ++j) pair(*devices[i], *devices[j]);
  std::map<NoteId, std::set<std::string>> model;
  std::vector<std::set<NoteId>> holds(devices.size());
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
  auto lines_of = [&](const SyncEngine& e, const NoteId& id) {
    auto v = sorted_edits(e, id);
    return std::set<std::string>(v.begin(), v.end());
  };
  // One dialer session from `x` to `y` only: a run over a single paired peer.
  auto session = [&](std::size_t x, std::size_t y) {
    auto out = rt_.block_on([&, dialer = devices[x], to = devices[y]->endpoint_id()]() -> asio::awaitable<Result<void>> {
      auto ep = dialer->endpoint();
      auto conn = co_await ep.connect(net::EndpointAddr{to, {}}, kSyncAlpn);
      if (!conn) co_return std::unexpected(Error(conn.error().text));
      auto r = co_await run_dialer_session(*conn, dialer->sync_context(), false);
      conn->close(0, "done");
      if (!r) co_return std::unexpected(std::move(r.error()));
      co_return Result<void>{};
    });
    ASSERT_TRUE(out && *out) << (out && !*out ? out->error().message() : "cancelled");
    std::set<NoteId> both = holds[x];
    both.insert(holds[y].begin(), holds[y].end());
    holds[x] = holds[y] = both;
    for (const auto& id : both) ASSERT_EQ(lines_of(*devices[x], id), lines_of(*devices[y], id)) << id.to_hex();
  };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const auto d = pick(devices.size());
    const auto what = pick(4);
    if (what == 0 || holds[d].empty()) {
      const auto line = "new " + std::to_string(step);
      const auto id = put_note(*devices[d], {line});
      model[id] = {line};
      holds[d].insert(id);
    } else if (what == 1) {
      auto it = holds[d].begin();
      std::advance(it, pick(holds[d].size()));
      const auto line = "edit " + std::to_string(step);
      edit_note(*devices[d], *it, line);
      model[*it].insert(line);
    } else {
      auto other = (d + 1 + pick(devices.size() - 1)) % devices.size();
      session(d, other);
    }
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < devices.size(); ++i) session(i, (i + 1) % devices.size());
  for (auto& e : devices)
    for (const auto& [id, lines] : model) EXPECT_EQ(lines_of(*e, id), lines) << id.to_hex();
  for (auto& e : devices) stop(e);  // the next seed starts among none of them
}

// A peer that keeps one note stream at a time, as older ones do, syncs with
// one that keeps a window of them, whichever side either is on: notes held
// by one side, by the other, and by both with edits on both.
TEST_F(SessionTest, APeerKeepingOneNoteStreamAtATimeSyncsWithTheWindow) {
  struct Case {
    const char* name;
    std::size_t dialer, listener;
  };
  const Case cases[] = {{"sequential dialer", 1, kNoteWindowStreams},
                        {"sequential listener", kNoteWindowStreams, 1},
                        {"both windowed", kNoteWindowStreams, kNoteWindowStreams}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = start(), b = start();
    std::map<NoteId, std::set<std::string>> model;
    std::set<NoteId> a_brings, b_brings;
    for (int i = 0; i < 120; ++i) {
      const auto line = "a " + std::to_string(i);
      const auto id = put_note(*a, {line});
      model[id] = {line};
      a_brings.insert(id);
    }
    for (int i = 0; i < 120; ++i) {
      const auto line = "b " + std::to_string(i);
      const auto id = put_note(*b, {line});
      model[id] = {line};
      b_brings.insert(id);
    }
    for (int i = 0; i < 30; ++i) {
      const auto id = *NoteId::generate();
      const auto on_a = "both a " + std::to_string(i), on_b = "both b " + std::to_string(i);
      store_note(*a, id, {on_a}, 1);
      store_note(*b, id, {on_b}, 1);
      model[id] = {on_a, on_b};
      a_brings.insert(id);
      b_brings.insert(id);
    }
    SyncContext dialer = a->sync_context(), listener = b->sync_context();
    dialer.note_window = c.dialer;
    listener.note_window = c.listener;
    auto host = [](net::Connection conn, SyncContext ctx) -> asio::awaitable<Result<SessionOutcome>> {
      auto s = co_await conn.accept_bi();
      if (!s) co_return std::unexpected(Error("no manifest stream"));
      (void)co_await read_stream_kind(s->recv);
      co_return co_await run_listener_session(std::move(s->send), std::move(s->recv), conn, ctx, false);
    };
    auto l = link();
    auto [dialed, hosted] = both(run_dialer_session(l.a, dialer, false), host(l.b, listener));
    ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
    ASSERT_TRUE(hosted.has_value()) << hosted.error().message();
    std::vector<NoteId> all;
    for (const auto& [id, _] : model) all.push_back(id);
    EXPECT_EQ(dialed->synced, all) << "the union, in its order";
    EXPECT_EQ(hosted->synced, all);
    EXPECT_EQ(dialed->changed, std::vector<NoteId>(b_brings.begin(), b_brings.end()));
    EXPECT_EQ(hosted->changed, std::vector<NoteId>(a_brings.begin(), a_brings.end()));
    for (const auto& [id, lines] : model) {
      for (const auto* e : {a.get(), b.get()}) {
        const auto got = sorted_edits(*e, id);
        ASSERT_EQ(std::set<std::string>(got.begin(), got.end()), lines) << id.to_hex();
      }
    }
    stop(a);
    stop(b);
  }
}

// Real documents; at the k-th new one (a note this device did not hold) a
// hook runs and may fail the opening.
class HookDocs final : public SyncNoteDocs {
 public:
  HookDocs(int k, std::function<std::optional<Error>()> hook) : k_(k), hook_(std::move(hook)) {}
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const override {
    if (snapshot.empty() && ++opened_ == k_)
      if (auto e = hook_()) return std::unexpected(std::move(*e));
    return docs_->from_snapshot(id, snapshot);
  }

 private:
  int k_;
  std::function<std::optional<Error>()> hook_;
  std::shared_ptr<const SyncNoteDocs> docs_ = note_docs();
  mutable std::atomic<int> opened_{0};
};

// A session that brings many notes stops part of the way: cut (the session
// fails) or crashed (the process dies: the store is as its files were). An
// edit saved on the receiving side meanwhile is never lost. A cut session
// still stores every note it exchanged; a crash loses at most the batch in
// memory. The next session brings everything. The clock stands still, so
// batches are cut by their size alone.
TEST_F(SessionTest, ACutOrCrashMidBatchLosesNothingSavedAndTheNextSessionBringsTheRest) {
  constexpr int kNotes = 100, kStopAt = 80;  // past the first batch
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "cut");
    rt::ManualClock clock;
    auto a = start();
    std::vector<NoteId> from_a;
    for (int i = 0; i < kNotes; ++i) from_a.push_back(put_note(*a, {"a " + std::to_string(i)}));
    const auto b_dir = new_dir(), crashed_dir = new_dir();
    std::shared_ptr<SyncEngine> b;
    NoteId own;
    auto hook = [&]() -> std::optional<Error> {
      edit_note(*b, own, "saved during the session");
      if (!crash) return Error("the link went down");
      // What a crash leaves: the files as they are now, no write being under way.
      using std::filesystem::copy_options;
      for (const auto& f : std::filesystem::directory_iterator(b_dir))
        std::filesystem::copy(f.path(), crashed_dir / f.path().filename(),
                              copy_options::recursive | copy_options::overwrite_existing);
      return std::nullopt;
    };
    b = start_at(b_dir, kHandshakeLimit, std::make_shared<HookDocs>(kStopAt, hook));
    own = put_note(*b, {"b's own"});
    pair(*a, *b);
    auto count_from_a = [&](const SyncEngine& e) {
      return std::count_if(from_a.begin(), from_a.end(), [&](const NoteId& id) { return stored(e, id); });
    };

    auto first = sync(a);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].result.has_value(), crash);
    std::shared_ptr<SyncEngine> after = b;
    if (crash) {
      stop(b);
      after = start_at(crashed_dir);
      const auto kept = count_from_a(*after);
      EXPECT_GE(kept, kStopAt - 1 - std::int64_t(kApplyBatch)) << "at most the batch in memory is lost";
      EXPECT_LT(kept, kStopAt - 1) << "the crash came with a batch in memory";
    } else {
      // Notes in flight beside the failing one may have completed before it.
      EXPECT_GE(count_from_a(*b), kStopAt - 1) << "every note exchanged in full is stored";
      EXPECT_LT(count_from_a(*b), kNotes);
    }
    EXPECT_EQ(sorted_edits(*after, own), (std::vector<std::string>{"b's own", "saved during the session"}));

    expect_synced(sync(a));
    EXPECT_EQ(count_from_a(*after), kNotes);
    EXPECT_EQ(sorted_edits(*a, own), (std::vector<std::string>{"b's own", "saved during the session"}));
    for (const auto& id : from_a) EXPECT_EQ(sorted_edits(*after, id), sorted_edits(*a, id));
  }
}

}  // namespace
}  // namespace vael::core::testing
