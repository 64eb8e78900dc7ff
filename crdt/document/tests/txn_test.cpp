// Transactions of the document core: the transaction slot across commits,
// releases and renewals; what a commit makes of the edits; and the checks
// and bookkeeping of one local op.

#include <gtest/gtest.h>

#include "crdt/common/mergeable.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/doc_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;
using K = ContainerType::Kind;

// ---- the transaction slot ----

TEST(Transaction, WithoutAutoCommitCommitsNothingAndReturnsTheLock) {
  // Auto-commit is never started here, so the document's own slot stays empty and the transaction
  // belongs to the caller.
  RuvoDoc doc;
  Handler body = root(doc, "body", K::Text);
  auto started = doc.start_transaction("");
  ASSERT_TRUE(started);
  // Held in an optional so that the test can choose the moment of its release.
  std::optional<Transaction> t(std::move(*started));
  const std::uint32_t n = 3;
  ASSERT_TRUE(t->apply_local_op(body.idx(), RawTextInsert{"abc", n, 0}, EventHint::InsertText{0, n, n, {}}, *doc_inner(doc)));
  {
    // This commits what is in the slot, and the caller's transaction is not there. The call
    // therefore has nothing to do: it hands back the slot's guard with no options and leaves the
    // transaction open. The block ends before the state is locked below, so the guard is released
    // first.
    CommitResult r = doc_core(doc).commit_internal(CommitOptions{}, true);
    EXPECT_TRUE(r.guard.has_value());
    EXPECT_FALSE(r.options.has_value());
    EXPECT_FALSE(t->is_finished());
    EXPECT_TRUE(doc_core(doc).oplog->lock()->graph().pending_txn_node());  // still uncommitted
  }
  {
    auto st = doc_core(doc).state->lock();
    // The document state also still counts the caller's transaction as open.
    EXPECT_TRUE(st->in_txn());
  }
  // A transaction released outside the slot commits itself.
  t.reset();
  // Three characters took counters 0 to 2, and a version holds the next free counter, hence 3.
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 3);
}

TEST(Transaction, RenewalStartsWhereTheCommitEnded) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler meta = root(doc, "meta", K::Map);
  Handler body = root(doc, "body", K::Text);
  ASSERT_TRUE(map_set(doc, meta, "title", RuvoValue::from_string("hi")));
  // Text is counted in code points: the word takes five counters although it has six bytes. With
  // the one for the map entry the next counter is 6.
  ASSERT_TRUE(text_insert(doc, body, 0, "héllo"));
  EXPECT_EQ(text_of(doc, body), "héllo");  // reads see edits before the commit
  Counter next;
  Lamport next_lamport;
  {
    // The guard lives only in this block, because the commit below takes the lock of the same
    // slot.
    auto g = doc_core(doc).txn.lock();
    next = open_txn(g).next_counter();
    next_lamport = open_txn(g).next_lamport();
  }
  EXPECT_EQ(next, 6);
  doc.commit();
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 6);
  auto g = doc_core(doc).txn.lock();
  // Auto-commit has already opened the next transaction. It must begin exactly where the last one
  // ended, in counter and in lamport, or the peer's changes would overlap or leave a gap.
  EXPECT_EQ(open_txn(g).start_counter(), next);
  EXPECT_EQ(open_txn(g).start_lamport(), next_lamport);
  EXPECT_TRUE(open_txn(g).is_empty());
}

// A commit with no edits files no change, so the options set on the transaction would be lost
// unless they are handed back to the caller. The cases vary whether the caller asks for them and
// whether it brings an origin of its own.
TEST(Transaction, EmptyTransactionHandsBackItsOptions) {
  struct Case {
    const char* name;
    std::optional<const char*> caller_origin;
    // Passed as the second argument of commit_internal; when false, nothing is handed back.
    bool keep;
    bool options_back;
    std::optional<std::string> origin_back;
  } cases[] = {
      {"kept", std::nullopt, true, true, "sync"},
      {"caller's origin clears it", "mine", true, true, std::nullopt},
      {"not kept", std::nullopt, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuvoDoc doc;
    doc.start_auto_commit();
    {
      auto g = doc_core(doc).txn.lock();
      // Sets options without making an edit, so the transaction stays empty.
      open_txn(g).carry_over_options(CommitOptions{}.with_origin("sync").with_message("note"));
    }
    // Without renewal the slot stays empty after the commit, which the guard shows below.
    CommitOptions asked = CommitOptions{}.with_renew(false);
    // The result is not used: the call changes the options in place.
    if (c.caller_origin) asked.with_origin(*c.caller_origin);
    CommitResult r = doc_core(doc).commit_internal(std::move(asked), c.keep);
    ASSERT_TRUE(r.guard.has_value());
    EXPECT_FALSE(r.guard->operator*().has_value());  // not renewed
    ASSERT_EQ(r.options.has_value(), c.options_back);
    if (r.options) {
      // Only the origin depends on the caller. In the second case the caller's "mine" does not
      // come back in place of "sync"; the origin is simply absent.
      EXPECT_EQ(r.options->origin ? std::optional<std::string>(std::string(r.options->origin->as_str())) : std::nullopt,
                c.origin_back);
      ASSERT_TRUE(r.options->message);
      EXPECT_EQ(*r.options->message, "note");
      EXPECT_FALSE(r.options->timestamp);
      // What comes back is the transaction's own set of options, so the caller's request not to
      // renew is not in it.
      EXPECT_TRUE(r.options->renew_immediately);
    }
    // Gives the slot's lock back before the document is used again.
    r.guard.reset();
    EXPECT_TRUE(doc.oplog_vv().empty());
  }
}

TEST(Transaction, OnlyTheLastReleaseCommitsAndItOpensNothing) {
  std::shared_ptr<DocCore> core;
  int updates = 0;
  // Declared outside the block so that it is still subscribed when the document goes.
  Subscription sub;
  {
    RuvoDoc doc;
    doc.start_auto_commit();
    // Keeps the core alive past the document, so that the result of the last release can be looked
    // at.
    core = doc_inner(doc)->core;
    sub = core->local_update_subs->insert(WholeDoc{}, [&](const std::vector<std::uint8_t>&) {
      ++updates;
      return true;
    }).first;
    Handler body = root(doc, "body", K::Text);
    ASSERT_TRUE(text_insert(doc, body, 0, "ab"));
    {
      // Copies share one record. Releasing this one leaves others holding it, so the edit must
      // stay uncommitted, as the two checks after the block show.
      RuvoDoc copy = doc;
      (void)copy;
    }
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(core->oplog->lock()->graph().pending_txn_node());
  }  // the body handle and the document go: the record's last release
  // One update was sent: the last release committed the two characters.
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(core->oplog_vv().get(core->peer_id()), 2);
  // Auto-commit was on, yet no new transaction was opened, since there is no document left to edit
  // through it.
  EXPECT_FALSE(core->txn.lock()->has_value());
}

TEST(Transaction, CommittingTwiceDoesNothing) {
  RuvoDoc doc;
  Handler body = root(doc, "body", K::Text);
  auto t = doc.start_transaction("");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->apply_local_op(body.idx(), RawTextInsert{"a", 1, 0}, EventHint::InsertText{0, 1, 1, {}}, *doc_inner(doc)));
  ASSERT_TRUE(t->commit());
  // The second call is a success with an empty result rather than an error, and the version stays
  // at 1, so the op is not filed again.
  auto again = t->commit();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 1);
}

TEST(Transaction, FirstCommitSubscriberEditsJoinTheCommit) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler body = root(doc, "body", K::Text);
  std::vector<PeerID> told;
  // Runs in the middle of the commit and edits the same document. That works only while the
  // transaction is still open, so the subscriber has to be told before the edits are closed into a
  // change.
  Subscription sub = doc_core(doc).first_commit_from_peer_subs.insert(WholeDoc{}, [&](const PeerID& p) {
    told.push_back(p);
    EXPECT_TRUE(text_insert(doc, body, 1, "b"));
    return true;
  }).first;
  ASSERT_TRUE(text_insert(doc, body, 0, "a"));
  doc.commit();
  // Told once, although the subscriber's own edit came from the same peer.
  EXPECT_EQ(told, std::vector<PeerID>{doc.peer_id()});
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 2);
  auto ol = doc_core(doc).oplog->lock();
  // Looks up the second character, counter 1. The change that holds it must start at counter 0,
  // which proves that both characters were filed together.
  auto found = ol->change_store().get_block_containing(ID{doc.peer_id(), 1});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found->first->changes())[found->second].id, (ID{doc.peer_id(), 0}));  // one change
}

TEST(Transaction, ReadOnlyDetachedDocumentOpensNoTransaction) {
  RuvoDoc doc;
  // Set before auto-commit starts, so the mode is switched on without a transaction being opened.
  doc_core(doc).detached = true;
  doc.start_auto_commit();
  EXPECT_TRUE(doc_core(doc).is_auto_commit());
  EXPECT_FALSE(doc_core(doc).txn.lock()->has_value());
  auto t = doc.start_transaction("");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "Transaction error (RuvoDoc is in readonly detached mode. To make it writable in detached mode, call "
            "`set_detached_editing(true)`.)");
  // Renewal meets the same check and quietly leaves the slot empty, where an explicit start
  // returns an error.
  doc_core(doc).renew_txn_if_auto_commit(std::nullopt);
  EXPECT_FALSE(doc_core(doc).txn.lock()->has_value());
  doc.set_detached_editing(true);
  // The same call as before now opens a transaction, because detached editing has been allowed.
  doc_core(doc).renew_txn_if_auto_commit(std::nullopt);
  EXPECT_TRUE(doc_core(doc).txn.lock()->has_value());
}

TEST(Transaction, CarriedOptionsReplaceAllThree) {
  RuvoDoc doc;
  doc.start_auto_commit();
  auto g = doc_core(doc).txn.lock();
  Transaction& t = open_txn(g);
  t.carry_over_options(CommitOptions{}.with_origin("a").with_message("m").with_timestamp(5));
  // Empty options clear what was there instead of being merged into it: origin, message and
  // timestamp all go. A missing origin reads as the empty string.
  t.carry_over_options(CommitOptions{});
  EXPECT_EQ(t.origin().as_str(), "");
  EXPECT_FALSE(t.message());
  EXPECT_FALSE(t.timestamp());
}

TEST(Transaction, CommitOfAGoneDocumentChangesNothing) {
  std::optional<Transaction> t;
  {
    RuvoDoc doc;
    auto started = doc.start_transaction("");
    ASSERT_TRUE(started);
    // Moved out of the block so that the transaction outlives its document.
    t.emplace(std::move(*started));
  }
  // With the document gone there is nowhere to file the edits. The commit reports success with no
  // result and does not mark the transaction finished.
  auto r = t->commit();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(t->is_finished());
}

// ---- commit ----

std::int64_t g_clock_ms = 0;
// Reads a global, so a test can set the time before the commit that asks for it.
std::int64_t test_clock() { return g_clock_ms; }

// The timestamps of the changes the pre-commit subscribers see.
struct PreCommitLog {
  std::vector<std::int64_t> timestamps;
  Subscription sub;
  // The callback holds a pointer to this object, so the log must not be moved or copied while it
  // is subscribed. When a message is given, the callback also puts it on the change through the
  // payload's modifier.
  explicit PreCommitLog(const RuvoDoc& doc, std::optional<std::string> set_message = std::nullopt) {
    sub = doc_core(doc)
              .pre_commit_subs
              .insert(WholeDoc{},
                      [this, set_message](const PreCommitPayload& p) {
                        timestamps.push_back(p.change_meta.timestamp);
                        if (set_message) p.modifier->set_message(*set_message);
                        // Stays subscribed, so that later commits are logged too.
                        return true;
                      })
              .first;
  }
};

TEST(Commit, WallClockSecondsRoundHalfUp) {
  // 12,499 ms is 12 s and 12,500 ms is 13 s. Half up would make -1,500 ms into -1 s, but the
  // change is stamped 0.
  struct Case {
    std::int64_t ms;
    std::int64_t seconds;
  } cases[] = {{12'499, 12}, {12'500, 13}, {-1'500, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    RuvoDoc doc;
    // Turns on stamping from the clock; no commit in this test passes a timestamp of its own.
    doc.config().set_record_timestamp(true);
    doc.config().set_clock(&test_clock);
    g_clock_ms = c.ms;
    doc.start_auto_commit();
    PreCommitLog log(doc);
    ASSERT_TRUE(text_insert(doc, root(doc, "body", K::Text), 0, "a"));
    doc.commit();
    EXPECT_EQ(log.timestamps, std::vector<std::int64_t>{c.seconds});
  }
}

TEST(Commit, TimestampNeverFallsBelowTheVersionsChanges) {
  RuvoDoc doc;
  doc.start_auto_commit();
  PreCommitLog log(doc, "amended");
  Handler body = root(doc, "body", K::Text);
  ASSERT_TRUE(text_insert(doc, body, 0, "a"));
  (void)doc_core(doc).commit_internal(CommitOptions{}.with_timestamp(105).with_message("first"), false);
  // This edit follows a change stamped 105, while its commit asks for 100. The larger of the two
  // is recorded, so the log shows 105 twice.
  ASSERT_TRUE(text_insert(doc, body, 1, "b"));
  (void)doc_core(doc).commit_internal(CommitOptions{}.with_timestamp(100), false);
  EXPECT_EQ(log.timestamps, (std::vector<std::int64_t>{105, 105}));
  // The subscriber's message replaced the one the commit was given.
  auto ol = doc_core(doc).oplog->lock();
  // Counter 0 belongs to the first commit, the one that was given the message "first".
  auto found = ol->change_store().get_block_containing(ID{doc_core(doc).txn.lock()->value().peer(), 0});
  ASSERT_TRUE(found);
  const Change& c = (*found->first->changes())[found->second];
  ASSERT_TRUE(c.commit_msg);
  EXPECT_EQ(*c.commit_msg, "amended");
}

TEST(Commit, TypingAtTheEndIsOneOpOneHintAndOneDiff) {
  RuvoDoc doc;
  record_events(doc);
  doc.start_auto_commit();
  EventLog events(doc);
  Handler body = root(doc, "body", K::Text);
  ASSERT_TRUE(text_insert(doc, body, 0, "xy"));
  // Puts "xy" in a batch of its own, so the second batch holds only what is typed next.
  doc.commit();
  ASSERT_TRUE(text_insert(doc, body, 2, "ab"));
  // Position 4 is right where "ab" ended, so this extends the previous op and its hint instead of
  // adding new ones.
  ASSERT_TRUE(text_insert(doc, body, 4, "cd"));
  {
    auto g = doc_core(doc).txn.lock();
    EXPECT_EQ(open_txn(g).local_ops().size(), 1u);
    EXPECT_EQ(open_txn(g).hints().at(body.idx()).size(), 1u);
  }
  doc.commit();
  ASSERT_EQ(events.batches.size(), 2u);
  ASSERT_EQ(events.batches[1].size(), 1u);
  // Skips the two characters already there, then inserts all four as one piece.
  EXPECT_EQ(events.batches[1][0].second, "r2 +\"abcd\"");
}

TEST(Commit, HintsCutAnOpThatRunsOnIntoTheNextHint) {
  SharedArena arena;
  ContainerIdx list = arena.register_container(ContainerID::root("l", ContainerType(K::List)));
  // Built by hand, without a document, so that the ops and hints can be cut at different places.
  Change change;
  change.id = ID{7, 0};
  change.ops.push(arena.convert_raw_op(RawOp{0, list, RawListInsert{{RuvoValue::from_i64(1)}, 0}}));
  change.ops.push(
      arena.convert_raw_op(RawOp{1, list, RawListInsert{{RuvoValue::from_i64(2), RuvoValue::from_i64(3)}, 1}}));
  std::unordered_map<ContainerIdx, std::vector<EventHint>> hints;
  // Each hint gives a length, then a position. Together they cover three values, as the ops do,
  // but the hints split them 2 + 1 and the ops 1 + 2, so the border between the hints falls inside
  // the second op.
  hints[list] = {EventHint::InsertList{2, 0}, EventHint::InsertList{1, 2}};
  std::vector<ContainerDiffEntry> diffs = change_to_event_diffs(change, std::move(hints), StateDoc{arena, nullptr});
  std::vector<std::string> got;
  for (const ContainerDiffEntry& e : diffs) {
    EXPECT_EQ(e.route, DiffRoute::Linear);
    EXPECT_FALSE(e.brought_back);
    got.push_back(render(std::get<Diff>(e.diff.v)));
  }
  // The second op's first value closes the first hint; its second value
  // (counter 2, one past the op's own) opens the second.
  EXPECT_EQ(got, (std::vector<std::string>{"+[I64(1)]", "r1 +[I64(2)]", "r2 +[I64(3)]"}));
}

TEST(Commit, ListMoveIsOneComposedDiff) {
  SharedArena arena;
  ContainerIdx list = arena.register_container(ContainerID::root("l", ContainerType(K::MovableList)));
  Change change;
  change.id = ID{7, 0};
  change.ops.push(Op{0, list, ListOp(ListOp::Move{0, IdLp{7, 0}, 2})});
  std::unordered_map<ContainerIdx, std::vector<EventHint>> hints;
  // The op names only the places and the element's id, so the moved value has to come from the
  // hint.
  hints[list] = {EventHint::MoveList{0, 2, RuvoValue::from_i64(5)}};
  std::vector<ContainerDiffEntry> diffs = change_to_event_diffs(change, std::move(hints), StateDoc{arena, nullptr});
  ASSERT_EQ(diffs.size(), 1u);
  // Removing at 0 comes first, so the 2 to skip are counted in the list without the moved value.
  // One entry holds both halves, marked as a move.
  EXPECT_EQ(render(std::get<Diff>(diffs[0].diff.v)), "-1 r2 +[I64(5)]{move}");
}

// The number after @ is the entry's lamport. Set first it is 0; set after "abc", which takes
// three, it is 3. The change's starting lamport alone would give 0 both times.
TEST(Commit, MapEntryLamportIsItsOpsPlaceInTheChange) {
  for (bool map_first : {true, false}) {
    SCOPED_TRACE(map_first);
    RuvoDoc doc;
    record_events(doc);
    doc.start_auto_commit();
    EventLog events(doc);
    Handler meta = root(doc, "meta", K::Map);
    Handler body = root(doc, "body", K::Text);
    if (map_first) {
      ASSERT_TRUE(map_set(doc, meta, "k", RuvoValue::from_i64(1)));
    }
    ASSERT_TRUE(text_insert(doc, body, 0, "abc"));
    if (!map_first) {
      ASSERT_TRUE(map_set(doc, meta, "k", RuvoValue::from_i64(1)));
    }
    doc.commit();
    ASSERT_EQ(events.batches.size(), 1u);
    std::string map_diff;
    // The batch also holds the text's diff, so the map's is picked out by its container id.
    for (const auto& [id, d] : events.batches[0])
      if (id == meta.id()) map_diff = d;
    EXPECT_EQ(map_diff, map_first ? "k=I64(1)@0" : "k=I64(1)@3");
  }
}

TEST(Commit, MergeableMarkerIsReportedAsTheChildHandle) {
  RuvoDoc doc;
  record_events(doc);
  doc.start_auto_commit();
  EventLog events(doc);
  Handler meta = root(doc, "meta", K::Map);
  // The value stored is only a marker. The child's id is computed from the parent's id, the key
  // and the type, which is how the event can name the child with no op that created it.
  ASSERT_TRUE(map_set(doc, meta, "sub", mergeable_marker_value(meta.id(), "sub", ContainerType(K::Map))));
  doc.commit();
  ASSERT_EQ(events.batches.size(), 1u);
  ASSERT_EQ(events.batches[0].size(), 1u);
  const ContainerID child = mergeable_child_container_id(meta.id(), "sub", ContainerType(K::Map));
  EXPECT_EQ(events.batches[0][0].second, "sub=h:" + child.to_string() + "@0");
}

// No event recording is asked for here. The commit must still move the state to its last op,
// counter 2 after three characters, and must not pile up diffs that nobody will take.
TEST(Commit, WithoutRecordingTheVersionStillMoves) {
  RuvoDoc doc;
  doc.start_auto_commit();
  ASSERT_TRUE(text_insert(doc, root(doc, "body", K::Text), 0, "abc"));
  doc.commit();
  auto st = doc_core(doc).state->lock();
  EXPECT_TRUE(st->recorded_diffs().empty());
  EXPECT_EQ(st->frontiers(), Frontiers(ID{doc_core(doc).txn.lock()->value().peer(), 2}));
}

// ---- local ops ----

TEST(LocalOp, BackwardDeletionUsesOneCounterPerCharacter) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler body = root(doc, "body", K::Text);
  ASSERT_TRUE(text_insert(doc, body, 0, "abcdef"));
  doc.commit();
  // A negative length deletes backwards from the position: characters 5, 4 and 3 go and "abc"
  // remains. Counters and lamports advance by the size of the run, 3, not by the sign of the
  // length.
  ASSERT_TRUE(text_delete(doc, body, 5, -3));
  EXPECT_EQ(text_of(doc, body), "abc");
  auto g = doc_core(doc).txn.lock();
  EXPECT_EQ(open_txn(g).next_counter() - open_txn(g).start_counter(), 3);
  EXPECT_EQ(open_txn(g).next_lamport() - open_txn(g).start_lamport(), 3u);
}

TEST(LocalOp, DeletionRunsMeltIntoOneHint) {
  // After deleting at 5 the text closes up, so deleting at 5 again goes on forwards, and deleting
  // at 4 goes on backwards. Position 7 touches neither side and starts a second hint.
  struct Case {
    const char* name;
    std::int64_t first, second;
    std::size_t hints;
  } cases[] = {{"forward delete", 5, 5, 1}, {"backspace", 5, 4, 1}, {"jump", 5, 7, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuvoDoc doc;
    doc.start_auto_commit();
    Handler body = root(doc, "body", K::Text);
    ASSERT_TRUE(text_insert(doc, body, 0, "0123456789"));
    // Keeps the insertion's hint out of the count.
    doc.commit();
    ASSERT_TRUE(text_delete(doc, body, c.first, 1));
    ASSERT_TRUE(text_delete(doc, body, c.second, 1));
    auto g = doc_core(doc).txn.lock();
    EXPECT_EQ(open_txn(g).hints().at(body.idx()).size(), c.hints);
  }
}

TEST(LocalOp, EditOfARemovedMapFailsAndIsRemembered) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler meta = root(doc, "meta", K::Map);
  Counter at;
  {
    auto g = doc_core(doc).txn.lock();
    // A child container is named by the op that creates it, so the counter has to be read before
    // that op is applied.
    at = open_txn(g).next_counter();
  }
  const ContainerID child_id = ContainerID::normal(doc.peer_id(), at, ContainerType(K::Map));
  ASSERT_TRUE(map_set(doc, meta, "child", RuvoValue::from_container(child_id)));
  Handler child = Handler::attached(child_id, doc_core(doc).arena.register_container(child_id), doc_inner(doc));
  ASSERT_TRUE(map_set(doc, child, "a", RuvoValue::from_i64(1)));
  // Setting no value removes the entry and with it the child.
  ASSERT_TRUE(map_set(doc, meta, "child", std::nullopt));
  // The first refusal puts the child in the cache of dead containers; the second attempt finds it
  // there and must give the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = map_set(doc, child, "a", RuvoValue::from_i64(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::ContainerDeleted);
    EXPECT_EQ(r.error().message(),
              "The container " + child_id.to_string() + " is deleted. You cannot apply the op on a deleted container.");
    auto st = doc_core(doc).state->lock();
    EXPECT_TRUE(st->dead_containers_cache().contains(child.idx()));
  }
  // A container inside the removed map is found deleted by its own walk.
  const ContainerID grandchild_id = ContainerID::normal(doc.peer_id(), 99, ContainerType(K::Map));
  Handler grandchild =
      Handler::attached(grandchild_id, doc_core(doc).arena.register_container(grandchild_id), doc_inner(doc));
  // No op created the grandchild, so this link is what leads the check up to the removed child.
  doc_core(doc).arena.set_parent(grandchild.idx(), child.idx());
  auto r = map_set(doc, grandchild, "a", RuvoValue::from_i64(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::ContainerDeleted);
}

TEST(LocalOp, RemovedMergeableChildIsNotRemembered) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler meta = root(doc, "meta", K::Map);
  const RuvoValue marker = mergeable_marker_value(meta.id(), "sub", ContainerType(K::Map));
  // The same map, key and type give the same id every time. Putting the marker back therefore
  // revives this very child, and an entry in the dead cache would go on refusing its edits.
  const ContainerID child_id = mergeable_child_container_id(meta.id(), "sub", ContainerType(K::Map));
  Handler child = Handler::attached(child_id, doc_core(doc).arena.register_container(child_id), doc_inner(doc));
  ASSERT_TRUE(map_set(doc, meta, "sub", marker));
  ASSERT_TRUE(map_set(doc, child, "a", RuvoValue::from_i64(1)));
  ASSERT_TRUE(map_set(doc, meta, "sub", std::nullopt));
  auto r = map_set(doc, child, "a", RuvoValue::from_i64(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::ContainerDeleted);
  // The edit is refused, but unlike an ordinary removed child this one is left out of the cache.
  EXPECT_FALSE(doc_core(doc).state->lock()->dead_containers_cache().contains(child.idx()));
  // Reachable again once the marker is back.
  ASSERT_TRUE(map_set(doc, meta, "sub", marker));
  EXPECT_TRUE(map_set(doc, child, "a", RuvoValue::from_i64(3)));
}

TEST(LocalOp, HandleOfAnotherDocumentIsRefused) {
  RuvoDoc a, b;
  a.start_auto_commit();
  b.start_auto_commit();
  Handler meta_a = root(a, "meta", K::Map);
  // The handle belongs to one document and the transaction to the other; container indexes mean
  // something only within their own document.
  auto r = apply(b, meta_a, MapSet{"k", RuvoValue::from_i64(1)}, EventHint::SetMap{"k", RuvoValue::from_i64(1)}, &a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CrdtError::unmatched_context(b.peer_id(), a.peer_id()));
  EXPECT_EQ(r.error().message(), "Context's client_id(" + std::to_string(a.peer_id()) +
                                     ") does not match Container's client_id(" + std::to_string(b.peer_id()) + ")");
  auto g = doc_core(b).txn.lock();
  // The refusal comes before any bookkeeping, so the transaction stays empty and no counter is
  // used.
  EXPECT_TRUE(open_txn(g).is_empty());
  EXPECT_EQ(open_txn(g).next_counter(), 0);
}

TEST(LocalOp, FailedOpLeavesTheCountersAsTheyWere) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler list = root(doc, "list", K::List);
  ASSERT_TRUE(list_insert(doc, list, 0, {RuvoValue::from_i64(1), RuvoValue::from_i64(2)}));
  Counter next;
  {
    auto g = doc_core(doc).txn.lock();
    next = open_txn(g).next_counter();
  }
  // Position 5 lies past the end of a list of two values.
  auto r = list_delete(doc, list, 5, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::OutOfBound);
  auto g = doc_core(doc).txn.lock();
  EXPECT_EQ(open_txn(g).next_counter(), next);
  // This peer is the only one that has edited, so lamport and counter run together.
  EXPECT_EQ(open_txn(g).next_lamport(), Lamport(next));
  // The one hint is that of the earlier insertion; the failed deletion left none.
  EXPECT_EQ(open_txn(g).hints().at(list.idx()).size(), 1u);
  // The op log's version counts uncommitted ops as well, so it too must still stand at the old
  // counter.
  EXPECT_EQ(doc_core(doc).oplog->lock()->vv().get(open_txn(g).peer()), next);
}

TEST(LocalOp, FirstAndSecondOpsShareOnePendingNode) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler meta = root(doc, "meta", K::Map);
  Handler body = root(doc, "body", K::Text);
  ASSERT_TRUE(map_set(doc, meta, "k", RuvoValue::from_i64(1)));
  ASSERT_TRUE(text_insert(doc, body, 0, "abc"));
  auto ol = doc_core(doc).oplog->lock();
  SharedGraphNode node = ol->graph().pending_txn_node();
  ASSERT_TRUE(node);
  // One counter for the map entry and three for the text: the second op lengthened the node of the
  // first instead of adding its own.
  EXPECT_EQ(node->len, 4u);
  // These are the document's first edits, so the node has nothing to depend on.
  EXPECT_TRUE(node->deps.is_empty());
  // Nothing has been committed, yet the log's frontier is already at the last pending op, counter
  // 3, and the op count includes all four.
  EXPECT_EQ(ol->frontiers(), Frontiers(ID{doc.peer_id(), 3}));
  EXPECT_EQ(ol->op_count()->load(), 4);
}

}  // namespace
}  // namespace vael::crdt
