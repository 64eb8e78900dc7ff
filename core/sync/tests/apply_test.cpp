#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <numeric>
#include <random>

#include "core/sync/apply.hpp"
#include "core/testing/sync_fixture.hpp"

namespace vael::core::testing {
namespace {

class ApplyTest : public SyncTest {
 protected:
  void SetUp() override { engine_ = start(); }
  const SyncContext& ctx() const { return engine_->sync_context(); }
  Result<NoteApplyResult> apply(const NoteDoc& copy) {
    auto r = rt_.block_on(apply_synced_note(ctx(), copy));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(Error("task failed"));
  }
  void record_deleted(const NoteId& id, std::uint64_t gen) {
    auto g = ctx().store.lock_note(id);
    ASSERT_TRUE(ctx().store.apply_tombstone(id, 100, gen, g, generation_reader(ctx().docs)).has_value());
  }
  std::shared_ptr<SyncEngine> engine_;
};

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();

TEST_F(ApplyTest, GenerationAndZombieRules) {
  struct Case {
    const char* name;
    std::int64_t copy_gen;                 // 0: the peer's note has none
    std::optional<std::uint64_t> deleted;  // recorded deleted generation here
    NoteApplyOutcome outcome;
    std::int64_t stored_gen;               // 0: not stored afterwards
  };
  const Case cases[] = {
      {"gen 0, no deleted gen", 0, std::nullopt, NoteApplyOutcome::Saved, 1},
      {"gen 0, deleted 5", 0, 5, NoteApplyOutcome::Saved, 6},
      {"gen 5, deleted 5", 5, 5, NoteApplyOutcome::ZombieReDeleted, 0},
      {"gen 6, deleted 5", 6, 5, NoteApplyOutcome::Saved, 6},
      {"gen 1, no deleted gen", 1, std::nullopt, NoteApplyOutcome::Saved, 1},
      {"deleted i64::MAX, gen 0", 0, std::uint64_t(kI64Max), NoteApplyOutcome::ZombieReDeleted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = *NoteId::generate();
    if (c.deleted) record_deleted(id, *c.deleted);
    const auto before = ctx().store.get_tombstone(id);
    auto copy = empty_note(id);
    copy.set_device_peer(99);
    add_edit(copy, "from the peer");
    if (c.copy_gen != 0) copy.assign_generation(c.copy_gen);

    auto r = apply(copy);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(outcome_name(r->outcome), outcome_name(c.outcome));
    EXPECT_TRUE(r->changed);
    auto doc = load(*engine_, id);
    EXPECT_EQ(doc ? doc->generation() : 0, c.stored_gen);
    if (c.outcome == NoteApplyOutcome::ZombieReDeleted) {
      auto t = ctx().store.get_tombstone(id);
      ASSERT_TRUE(t && *t);
      EXPECT_GT((*t)->ts, (*before)->ts) << "a fresh tombstone";
    }
  }
}

TEST_F(ApplyTest, NothingGainedIsNeitherStoredNorAnnounced) {
  // A note this device stores, the copy identical: no write at all.
  const auto id = put_note(*engine_, {"mine"});
  auto copy = load(*engine_, id);
  auto r = apply(*copy);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, NoteApplyOutcome::Unchanged);
  EXPECT_FALSE(r->changed);

  // Not stored here and nothing came: stays unstored, so a note deleted
  // meanwhile never comes back blank.
  const auto absent = *NoteId::generate();
  auto empty = empty_note(absent);
  r = apply(empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, NoteApplyOutcome::Empty);
  EXPECT_FALSE(r->changed);
  EXPECT_FALSE(stored(*engine_, absent));
}

TEST_F(ApplyTest, ReloadsUnderTheLockSoALocalEditMadeMeanwhileStays) {
  const auto id = put_note(*engine_, {"first"});
  auto copy = load(*engine_, id);  // what the exchange started from
  copy->set_device_peer(77);
  add_edit(*copy, "from the peer");
  edit_note(*engine_, id, "local, during the exchange");

  auto r = apply(*copy);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, NoteApplyOutcome::Saved);
  EXPECT_EQ(sorted_edits(*engine_, id),
            (std::vector<std::string>{"first", "from the peer", "local, during the exchange"}));
}

TEST_F(ApplyTest, NoteDeletedDuringTheExchangeStaysDeleted) {
  const auto id = put_note(*engine_, {"first"});
  auto copy = load(*engine_, id);
  copy->set_device_peer(77);
  add_edit(*copy, "from the peer");
  {
    auto g = ctx().store.lock_note(id);
    ASSERT_TRUE(ctx().store.delete_note(id, g, generation_reader(ctx().docs)).has_value());
  }
  auto r = apply(*copy);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, NoteApplyOutcome::ZombieReDeleted);
  EXPECT_FALSE(stored(*engine_, id));
}

// Through the session's own load: the reload under the lock may be skipped
// only while the store holds what the copy was opened from.
TEST_F(ApplyTest, CopyOpenedFromTheStoreSeesWhatHappenedMeanwhile) {
  // NewerGeneration: replaced meanwhile by another history of the note whose
  // generation 3 is written later (so wins the merge), then a peer's
  // tombstone of generation 2 that the note outlives.
  enum class Meanwhile { Nothing, LocalEdit, Deleted, NewerGeneration };
  struct Case {
    const char* name;
    bool peer_edit;  // the exchange brought an operation
    Meanwhile meanwhile;
    NoteApplyOutcome outcome;
    bool changed;
    std::vector<std::string> edits;  // stored afterwards; empty: not stored
  };
  const Case cases[] = {
      {"nothing gained, nothing meanwhile", false, Meanwhile::Nothing, NoteApplyOutcome::Unchanged, false, {"first"}},
      {"nothing gained, local edit meanwhile", false, Meanwhile::LocalEdit, NoteApplyOutcome::Unchanged, false,
       {"first", "local"}},
      {"nothing gained, deleted meanwhile", false, Meanwhile::Deleted, NoteApplyOutcome::ZombieReDeleted, true, {}},
      {"nothing gained, newer generation meanwhile", false, Meanwhile::NewerGeneration, NoteApplyOutcome::Saved, true,
       {"a longer, newer history", "first"}},
      {"peer edit, nothing meanwhile", true, Meanwhile::Nothing, NoteApplyOutcome::Saved, true, {"first", "peer"}},
      {"peer edit, local edit meanwhile", true, Meanwhile::LocalEdit, NoteApplyOutcome::Saved, true,
       {"first", "local", "peer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = put_note(*engine_, {"first"});
    auto copy = load_note_for_sync(ctx(), id);
    ASSERT_TRUE(copy.has_value()) << copy.error().message();
    auto opened = copy->open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_NE(copy->opened(), nullptr);
    auto& doc = dynamic_cast<NoteDoc&>(**opened);
    if (c.peer_edit) {
      doc.set_device_peer(77);
      add_edit(doc, "peer");
    }
    if (c.meanwhile == Meanwhile::LocalEdit) edit_note(*engine_, id, "local");
    if (c.meanwhile == Meanwhile::NewerGeneration) {
      auto other = empty_note(id);
      other.set_device_peer(55);
      add_edit(other, "a longer, newer history");
      other.assign_generation(3);
      ASSERT_TRUE(raw_save(ctx().store, other).has_value());
      record_deleted(id, 2);
    }
    if (c.meanwhile == Meanwhile::Deleted) {
      auto g = ctx().store.lock_note(id);
      ASSERT_TRUE(ctx().store.delete_note(id, g, generation_reader(ctx().docs)).has_value());
    }
    const auto before = ctx().store.load_snapshot(id);

    auto r = rt_.block_on(apply_synced_note(ctx(), doc, copy->opened()));
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message() : "task failed");
    EXPECT_EQ(outcome_name((*r)->outcome), outcome_name(c.outcome));
    EXPECT_EQ((*r)->changed, c.changed);
    if (c.edits.empty()) {
      EXPECT_FALSE(stored(*engine_, id));
    } else {
      EXPECT_EQ(sorted_edits(*engine_, id), c.edits);
    }
    if (!c.changed) {
      EXPECT_EQ(ctx().store.load_snapshot(id), before) << "not written";
    }
  }
}


// Counts the durable commits of a database in memory.
class CountingMemory final : public db::MemoryBackend {
 public:
  explicit CountingMemory(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  std::expected<void, db::IoError> sync_data(bool) override {
    n_->fetch_add(1);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// A note store in memory and the number of its durable commits.
struct Counted {
  std::shared_ptr<std::atomic<int>> commits = std::make_shared<std::atomic<int>>(0);
  NoteStore store = NoteStore::over(
      std::shared_ptr<db::Database>(db::Database::open(std::make_unique<CountingMemory>(commits)).value()),
      CipherCell());
};

// A peer's tombstones over a store that already knows some of them, with
// repeated ids, notes older and newer than the deletions: applied by the
// session in a few write transactions they leave what applying them one by
// one leaves, and report the same ids.
TEST_F(ApplyTest, PeerTombstonesApplyAsOneByOneInFewTransactions) {
  Counted batched, model;
  auto has_note = [](const NoteStore& store, const NoteId& id) { return store.load_snapshot(id).value().has_value(); };
  const auto gen_of = generation_reader(docs_);
  std::mt19937_64 rng(43);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };

  constexpr std::size_t kBatch = 64;
  std::vector<NoteId> ids(600);
  for (auto& id : ids) id = *NoteId::generate();
  for (const auto& id : ids) {
    const auto what = pick(0, 7);  // a note now and then, a deletion half the time
    if (what < 3) {
      auto doc = empty_note(id);
      add_edit(doc, "kept?");
      doc.assign_generation(std::int64_t(pick(1, 5)));
      for (auto* c : {&batched, &model}) ASSERT_TRUE(raw_save(c->store, doc).has_value());
    }
    if (what & 2) {
      const auto ts = pick(1, 40), gen = pick(0, 5);
      for (auto* c : {&batched, &model}) {
        auto g = c->store.lock_note(id);
        ASSERT_TRUE(c->store.apply_tombstone(id, ts, gen, g, gen_of).has_value());
      }
    }
  }
  std::vector<Tombstone> peer;
  for (int i = 0; i < 1000; ++i) {
    const auto gen = pick(0, 20) == 0 ? std::numeric_limits<std::uint64_t>::max() : pick(0, 6);
    peer.push_back({ids[pick(0, ids.size() - 1)], pick(1, 60), gen});
  }

  std::vector<NoteId> expected;
  for (const auto& t : peer) {
    auto g = model.store.lock_note(t.note_id);
    auto r = model.store.apply_tombstone(t.note_id, t.ts, t.gen, g, gen_of);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (*r) expected.push_back(t.note_id);
  }
  ASSERT_GT(expected.size(), 3 * kBatch) << "several batches";

  batched.commits->store(0);
  auto applied = rt_.block_on(apply_peer_tombstones(SyncContext{batched.store, docs_, 1}, peer, kBatch));
  ASSERT_TRUE(applied && *applied) << (applied && !*applied ? applied->error().message() : "task failed");
  EXPECT_EQ(**applied, expected);
  EXPECT_LE(batched.commits->load(), int((peer.size() + kBatch - 1) / kBatch));
  for (const auto& id : ids) {
    EXPECT_EQ(batched.store.get_tombstone(id).value(), model.store.get_tombstone(id).value());
    EXPECT_EQ(batched.store.deleted_generation(id).value(), model.store.deleted_generation(id).value());
    EXPECT_EQ(has_note(batched.store, id), has_note(model.store, id));
  }

  // Sent again, none of them is news: nothing is written.
  batched.commits->store(0);
  applied = rt_.block_on(apply_peer_tombstones(SyncContext{batched.store, docs_, 1}, peer, kBatch));
  ASSERT_TRUE(applied && *applied);
  EXPECT_TRUE((*applied)->empty());
  EXPECT_EQ(batched.commits->load(), 0);
}

// Copies of notes in every state a session meets (stored or not, a deletion
// recorded or not, the peer's edit or none, a local edit or a deletion made
// during the exchange), stored by batches of a few: each outcome and each
// note left is what applying the copies one by one leaves, and a batch costs
// one commit beside the zombies' own.
// Heads listed earlier in a session stand in for reading a note again; what
// each note gives is what a read of it now gives (head, snapshot, deleted
// generation), whatever the order the notes are taken in, for notes listed
// with a head, listed without one, not listed, deleted and revived, or never
// stored. Seeded, against read_heads as the model.
TEST_F(ApplyTest, ListedHeadsGiveWhatReadingTheNotesGives) {
  const auto& store = ctx().store;
  std::mt19937 rng(6868);
  std::vector<NoteId> ids;
  for (int i = 0; i < 40; ++i) {
    switch (rng() % 4) {
      case 0: ids.push_back(*NoteId::generate()); break;  // never stored
      case 1: {  // deleted at generation 3, then stored again above it
        const auto id = put_note(*engine_, {"before"}, 2);
        {
          auto g = store.lock_note(id);
          ASSERT_TRUE(store.apply_tombstone(id, 100, 3, g, generation_reader(ctx().docs)).has_value());
        }
        auto doc = empty_note(id);
        doc.set_device_peer(7);
        add_edit(doc, "revived");
        doc.assign_generation(4);
        ASSERT_TRUE(raw_save(store, doc).has_value());
        ids.push_back(id);
        break;
      }
      default: ids.push_back(put_note(*engine_, {"note " + std::to_string(i)}, 1 + int(rng() % 3))); break;
    }
  }
  std::sort(ids.begin(), ids.end());
  auto listed = store.list_heads();
  ASSERT_TRUE(listed.has_value());
  // Some listed entries lose their head, as one without a head kept or one a tombstone just deleted.
  for (auto& entry : *listed)
    if (rng() % 5 == 0) entry.second.reset();
  auto model = store.read_heads(ids);
  ASSERT_TRUE(model.has_value());

  for (const std::size_t batch : {std::size_t(1), std::size_t(7), kHeadBatch}) {
    SCOPED_TRACE(batch);
    auto copy = *listed;
    HeadsAhead ahead(store, ids, batch, &copy);
    std::vector<std::size_t> order(ids.size());
    std::iota(order.begin(), order.end(), 0);
    // Mostly ascending, a few taken out of turn, as streams served as they come.
    for (std::size_t k = 0; k + 1 < order.size(); ++k)
      if (rng() % 6 == 0) std::swap(order[k], order[k + 1 + rng() % std::min<std::size_t>(3, order.size() - k - 1)]);
    for (const auto i : order) {
      auto got = ahead.take(i);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      const auto& want = (*model)[i];
      ASSERT_EQ(got->has_value(), want.has_value()) << ids[i].to_hex();
      if (!want) continue;
      EXPECT_EQ((*got)->head, want->head) << ids[i].to_hex();
      EXPECT_EQ((*got)->deleted_generation, want->deleted_generation) << ids[i].to_hex();
      if (!want->head) {
        EXPECT_EQ((*got)->snapshot, want->snapshot) << ids[i].to_hex();
      }
    }
  }
}

// A batch stores a copy that gained as it is while the note is stored as
// the copy was opened: the note is not opened a second time; stored anew
// meanwhile, it is.
TEST_F(ApplyTest, ABatchOpensANoteAgainOnlyWhenItWasStoredMeanwhile) {
  auto docs = std::make_shared<CountingDocs>();
  const SyncContext counted{ctx().store, docs, ctx().peer_id};
  for (const bool meanwhile : {false, true}) {
    SCOPED_TRACE(meanwhile ? "stored meanwhile" : "as opened");
    const auto id = put_note(*engine_, {"first"});
    auto copy = load_note_for_sync(counted, id).value();
    auto* doc = copy.open().value();
    doc->set_device_peer(77);
    add_edit(*doc, "peer");
    if (meanwhile) edit_note(*engine_, id, "local");
    const auto opened = docs->opened.load();
    ApplyBatch batch(counted);
    (void)batch.add(std::move(copy));
    auto r = rt_.block_on(batch.flush());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(outcome_name((**r)[0].second.outcome), "Saved");
    EXPECT_EQ(docs->opened.load() - opened, meanwhile ? 1u : 0u);
    auto want = meanwhile ? std::vector<std::string>{"first", "local", "peer"} : std::vector<std::string>{"first", "peer"};
    EXPECT_EQ(sorted_edits(*engine_, id), want);
  }
}

TEST_F(ApplyTest, CopiesStoredABatchAtATimeLeaveWhatApplyingThemOneByOneLeaves) {
  Counted batched, model;
  const SyncContext bctx{batched.store, docs_, 1}, mctx{model.store, docs_, 1};
  const auto gen_of = generation_reader(docs_);
  std::mt19937 rng(5858);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto local_edit = [](const NoteStore& store, const NoteId& id, const std::string& text) {
    auto g = store.lock_note(id);
    auto doc = store.load_note(id).value();
    if (!doc) return;
    doc->set_device_peer(5);
    add_edit(*doc, text);
    ASSERT_TRUE(store.save_note(*doc, g).has_value());
  };

  constexpr std::size_t kBatch = 8;
  ApplyBatch batch(bctx, kBatch);
  std::vector<NoteId> ids;
  std::vector<NoteApplyResult> expected;
  std::vector<std::pair<NoteId, NoteApplyResult>> got;
  int flushes = 0, zombies = 0, flush_commits = 0;
  auto flush = [&] {
    ++flushes;
    const int before = batched.commits->load();
    auto r = rt_.block_on(batch.flush());
    flush_commits += batched.commits->load() - before;
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().message() : "task failed");
    got.insert(got.end(), (*r)->begin(), (*r)->end());
  };
  for (int i = 0; i < 70; ++i) {
    const auto id = *NoteId::generate();
    ids.push_back(id);
    const bool stored_here = pick(0, 2) > 0;
    if (stored_here) {
      auto doc = empty_note(id);
      doc.set_device_peer(3);
      add_edit(doc, "first " + std::to_string(i));
      if (pick(0, 3) > 0) doc.assign_generation(pick(1, 4));
      for (auto* c : {&batched, &model}) ASSERT_TRUE(raw_save(c->store, doc).has_value());
    }
    if (pick(0, 3) == 0) {
      const auto tomb_gen = std::uint64_t(pick(1, 5));
      for (auto* c : {&batched, &model}) {
        auto g = c->store.lock_note(id);
        ASSERT_TRUE(c->store.apply_tombstone(id, 10, tomb_gen, g, gen_of).has_value());
      }
    }
    const bool peer_edit = !stored_here || pick(0, 1) == 1;
    const int peer_gen = pick(0, 6);
    const int meanwhile = pick(0, 3);  // 0, 1: nothing; 2: a local edit; 3: deleted here
    auto copy_for = [&](const SyncContext& ctx) {
      auto copy = load_note_for_sync(ctx, id).value();
      auto* doc = copy.open().value();
      if (peer_edit) {
        doc->set_device_peer(77);
        add_edit(*doc, "peer " + std::to_string(i));
        if (peer_gen > 0 && doc->generation() < 1) doc->assign_generation(peer_gen);
      }
      return copy;
    };
    auto bcopy = copy_for(bctx);
    auto mcopy = copy_for(mctx);
    for (auto* c : {&batched, &model}) {
      if (meanwhile == 2) local_edit(c->store, id, "local " + std::to_string(i));
      if (meanwhile == 3) {
        auto g = c->store.lock_note(id);
        ASSERT_TRUE(c->store.delete_note(id, g, gen_of).has_value());
      }
    }
    auto one = rt_.block_on(apply_synced_note(mctx, *mcopy.doc(), mcopy.opened()));
    ASSERT_TRUE(one && *one) << (one && !*one ? one->error().message() : "task failed");
    expected.push_back(**one);
    zombies += (*one)->outcome == NoteApplyOutcome::ZombieReDeleted;
    if (batch.add(std::move(bcopy))) flush();
  }
  if (!batch.empty()) flush();

  EXPECT_LE(flush_commits, flushes + zombies);
  ASSERT_EQ(got.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "note " << i);
    EXPECT_EQ(got[i].first, ids[i]);
    EXPECT_EQ(outcome_name(got[i].second.outcome), outcome_name(expected[i].outcome));
    EXPECT_EQ(got[i].second.changed, expected[i].changed);
    auto b = batched.store.load_note(ids[i]).value(), m = model.store.load_note(ids[i]).value();
    ASSERT_EQ(b.has_value(), m.has_value());
    if (b) {
      EXPECT_EQ(b->generation(), m->generation());
      auto bl = edits_of(*b), ml = edits_of(*m);
      std::sort(bl.begin(), bl.end());
      std::sort(ml.begin(), ml.end());
      EXPECT_EQ(bl, ml);
    }
    EXPECT_EQ(batched.store.deleted_generation(ids[i]).value(), model.store.deleted_generation(ids[i]).value());
    auto bt = batched.store.get_tombstone(ids[i]).value(), mt = model.store.get_tombstone(ids[i]).value();
    ASSERT_EQ(bt.has_value(), mt.has_value());
    if (bt) {
      EXPECT_EQ(bt->gen, mt->gen);
    }
  }
  EXPECT_GT(zombies, 0);
  EXPECT_GT(std::count_if(expected.begin(), expected.end(),
                          [](const auto& r) { return r.outcome == NoteApplyOutcome::Saved; }),
            int(kBatch)) << "several batches saved something";
}

}  // namespace
}  // namespace vael::core::testing
