// Blobs into documents loaded from a snapshot, whose causal graph is still
// unparsed: another peer's snapshot must import and converge, and a
// damaged update must be refused with the document left exactly as it was.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <initializer_list>
#include <iterator>

#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/tests/note_doc_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

Bytes test_blob(const std::string& name) {
  std::ifstream in(std::string(VAEL_SOURCE_DIR) + "/crdt/tests/data/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void append_typed(const RuvoDoc& d, std::string_view s) {
  ASSERT_TRUE(body(d).insert(body(d).len_unicode(), s, PosType::Unicode));
  d.commit();
}

// A new document of `peer` loaded from a shallow snapshot of `of`'s latest
// version.
RuvoDoc from_shallow_snapshot(const RuvoDoc& of, PeerID peer) {
  const Frontiers latest = doc_core(of).oplog->lock()->frontiers();
  RuvoDoc d = note_doc(peer);
  auto r = d.import(exported(of, ExportMode::shallow_snapshot(latest)));
  EXPECT_TRUE(r) << r.error().message();
  return d;
}

// The shallow root `d` takes for `f`: every op of f beyond it has it in its
// past, the requested ids among them. Per peer the first such op tells.
void expect_every_op_after_the_root_builds_on_it(const RuvoDoc& d, const Frontiers& f) {
  auto log = doc_core(d).oplog->lock();
  const Frontiers root = log->shallow_export_start(f);
  const VersionVector root_vv = *log->graph().frontiers_to_vv(root);
  const VersionVector f_vv = *log->graph().frontiers_to_vv(f);
  for (const IdSpan& span : f_vv.sub_spans(root_vv)) {
    const ID first{span.peer, span.counter.start};
    const VersionVector past = VersionVector::from_persistent_map(*log->graph().vv_of_id(first));
    for (const auto& [peer, counter] : root_vv)
      EXPECT_GE(past.get(peer), counter) << first.to_string() << " does not build on the root " << to_debug(root);
  }
}

// `d` reads and holds what every one of `peers` holds, merged.
void expect_holds_all_of(const RuvoDoc& d, std::initializer_list<const RuvoDoc*> peers) {
  RuvoDoc all = note_doc(99);
  for (const RuvoDoc* p : peers) ASSERT_TRUE(pull(all, *p));
  EXPECT_EQ(note_value(d), note_value(all));
  EXPECT_EQ(d.oplog_vv(), all.oplog_vv());
}

TEST(SnapshotExchange, ADamagedUpdateIntoASnapshotLoadedNoteLeavesItWhole) {
  const Bytes base = test_blob("import-base.blob");
  const Bytes damaged = test_blob("damaged-update.blob");

  // Its changes still chain to the peer's ops once the part the note
  // holds is cut away: either answer is sound, if the document stays
  // whole. Refused: exactly as it was. Taken: what its history replays.
  RuvoDoc note = note_doc(7);
  ASSERT_TRUE(note.import(base));
  const DocImage before = image_of(note);
  if (auto r = note.import(damaged); !r) {
    EXPECT_TRUE(image_of(note) == before) << r.error().message();
  } else {
    RuvoDoc replay = note_doc(8);
    ASSERT_TRUE(replay.import(exported(note, ExportMode::updates({}))));
    EXPECT_EQ(note_value(replay), note_value(note));
    EXPECT_EQ(replay.oplog_vv(), note.oplog_vv());
  }
  // It still takes edits and reloads.
  append_typed(note, "!");
  EXPECT_TRUE(exports_reload(note));
}

// B types x, R takes it and types y, B types z. R's snapshot, then B's,
// into a new document; and the other way round. The new document's own
// edit between the two puts a run of another peer where the graph looks
// for the importing peer's last run.
TEST(SnapshotExchange, AnotherPeersSnapshotIntoASnapshotLoadedDocument) {
  using Pair = std::pair<PeerID, PeerID>;
  for (const auto& [pb, pr] : {Pair{22, 33}, Pair{33, 22}}) {
    RuvoDoc b = note_doc(pb);
    ASSERT_TRUE(body(b).insert(0, "text", PosType::Unicode));
    b.commit();
    append_typed(b, "x");
    RuvoDoc r = note_doc(pr);
    ASSERT_TRUE(r.import(updates_since(b, {})));
    append_typed(r, "y");
    append_typed(b, "z");

    const Bytes r_snapshot = exported(r, ExportMode::snapshot());
    const Bytes b_snapshot = exported(b, ExportMode::snapshot());
    const Frontiers b_latest = doc_core(b).oplog->lock()->frontiers();
    const Bytes b_shallow = exported(b, ExportMode::shallow_snapshot(b_latest));
    for (const PeerID peer : {PeerID(5), PeerID(40)}) {
      for (int order = 0; order < 2; ++order) {
        for (const bool types_between : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "b " << pb << " r " << pr << " peer " << peer << " order " << order
                                            << " types " << types_between);
          RuvoDoc c = note_doc(peer);
          ASSERT_TRUE(c.import(order ? b_snapshot : r_snapshot));
          if (types_between) append_typed(c, "w");
          auto second = c.import(order ? r_snapshot : b_snapshot);
          ASSERT_TRUE(second) << second.error().message();
          // y and z both follow x; the peer ids order them.
          if (!types_between) {
            EXPECT_EQ(body(c).to_string(), pb < pr ? "textxzy" : "textxyz");
          }

          // The same as every peer's history delivered as updates.
          RuvoDoc replay = note_doc(99);
          ASSERT_TRUE(replay.import(updates_since(b, {})));
          ASSERT_TRUE(replay.import(updates_since(r, {})));
          ASSERT_TRUE(replay.import(updates_since(c, {})));
          EXPECT_EQ(note_value(c), note_value(replay));
          EXPECT_EQ(c.oplog_vv(), replay.oplog_vv());
          EXPECT_TRUE(exports_reload(c));

          // A shallow snapshot of B's latest version holds only z, which
          // builds on x: it chains onto R's copy of x.
          RuvoDoc d = note_doc(peer);
          ASSERT_TRUE(d.import(r_snapshot));
          if (types_between) append_typed(d, "w");
          auto shallow = d.import(b_shallow);
          ASSERT_TRUE(shallow) << shallow.error().message();
          RuvoDoc d_replay = note_doc(99);
          ASSERT_TRUE(d_replay.import(updates_since(b, {})));
          ASSERT_TRUE(d_replay.import(updates_since(r, {})));
          ASSERT_TRUE(d_replay.import(updates_since(d, {})));
          EXPECT_EQ(note_value(d), note_value(d_replay));
          EXPECT_EQ(d.oplog_vv(), d_replay.oplog_vv());
        }
      }
    }
  }
}

// A document loaded from a shallow snapshot keeps its history from the root
// on: an op concurrent with the root has no place in it. A blob that brings
// only such ops (and what builds on them) is refused and changes nothing;
// of a blob that also brings ops after the root, those are taken. Started
// over from a whole document it takes everything.
TEST(SnapshotExchange, ATrimmedHistoryRefusesOpsConcurrentWithItsRoot) {
  RuvoDoc a = note_doc(1);
  append_typed(a, "root");
  RuvoDoc c = note_doc(3);
  append_typed(c, "c");
  append_typed(c, "cc");
  RuvoDoc b = from_shallow_snapshot(a, 2);
  ASSERT_TRUE(is_shallow(b));
  append_typed(b, "b");

  const DocImage before = image_of(b);
  for (const Bytes& blob : {exported(c, ExportMode::snapshot()), updates_since(c, {}), updates_since(c, b.oplog_vv())}) {
    auto r = b.import(blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::ImportUpdatesThatDependsOnOutdatedVersion) << r.error().message();
    EXPECT_TRUE(image_of(b) == before);
  }

  // C takes A's later edit: of C's blob, that edit builds on B's root.
  append_typed(a, "more");
  ASSERT_TRUE(pull(c, a));
  auto r = b.import(updates_since(c, b.oplog_vv()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::ImportUpdatesThatDependsOnOutdatedVersion) << r.error().message();
  RuvoDoc a_and_b = note_doc(9);
  ASSERT_TRUE(a_and_b.import(updates_since(a, {})));
  ASSERT_TRUE(a_and_b.import(updates_since(b, a_and_b.oplog_vv())));
  EXPECT_EQ(note_value(b), note_value(a_and_b));
  EXPECT_EQ(b.oplog_vv(), a_and_b.oplog_vv());
  EXPECT_TRUE(exports_reload(b));

  RuvoDoc fresh = note_doc(2);
  ASSERT_TRUE(fresh.import(exported(c, ExportMode::snapshot())));
  ASSERT_TRUE(pull(fresh, b));
  EXPECT_FALSE(is_shallow(fresh));
  EXPECT_TRUE(doc_core(fresh).oplog->lock()->pending_changes().empty());
  expect_holds_all_of(fresh, {&a, &c, &fresh});
}

// A shallow snapshot of a document whose latest op is its peer's first,
// with nothing before it: there is nothing to trim, so the receiver keeps
// the whole history and takes what was typed concurrently with that op.
TEST(SnapshotExchange, AShallowSnapshotOfAFirstOpTrimsNothing) {
  RuvoDoc a = note_doc(1);
  append_typed(a, "a");
  RuvoDoc c = note_doc(3);
  append_typed(c, "cc");
  RuvoDoc b = from_shallow_snapshot(a, 2);
  EXPECT_FALSE(is_shallow(b));
  append_typed(b, "b");
  auto r = b.import(exported(c, ExportMode::snapshot()));
  ASSERT_TRUE(r) << r.error().message();
  expect_holds_all_of(b, {&a, &c, &b});
  EXPECT_TRUE(exports_reload(b));
}

// A delete whose run of ids straddles the shallow root: text typed before
// the root and text typed after it, gone in one op, by the peer that typed
// both or by another. The copy from a shallow snapshot at the root must read
// as its source, reload, and merge later edits as the source does.
TEST(SnapshotExchange, ADeleteAcrossTheShallowRootReadsAsTheFullCopy) {
  struct Case {
    const char* name;
    PeerID deleter;
  };
  for (const Case& c : {Case{"the typist deletes", 11}, Case{"another peer deletes", 12}}) {
    SCOPED_TRACE(c.name);
    RuvoDoc typist = note_doc(11);
    ASSERT_TRUE(body(typist).insert(0, "ea", PosType::Unicode));
    typist.commit();
    const Frontiers root = doc_core(typist).oplog->lock()->frontiers();
    ASSERT_TRUE(body(typist).insert(2, "l", PosType::Unicode));
    typist.commit();
    RuvoDoc other = note_doc(12);
    ASSERT_TRUE(pull(other, typist));
    const RuvoDoc& src = c.deleter == 11 ? typist : other;
    ASSERT_TRUE(body(src).remove(1, 2, PosType::Unicode));
    src.commit();
    ASSERT_EQ(body(src).to_string(), "e");

    const Bytes shallow = exported(src, ExportMode::shallow_snapshot(root));
    RuvoDoc copy = note_doc(13);
    auto r = copy.import(shallow);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(is_shallow(copy));
    EXPECT_EQ(body(copy).to_string(), "e");
    EXPECT_EQ(note_value(copy), note_value(src));
    EXPECT_TRUE(exports_reload(copy));

    // The source and the copy type at once, then swap what they typed.
    append_typed(src, "x");
    append_typed(copy, "y");
    ASSERT_TRUE(pull(copy, src));
    ASSERT_TRUE(pull(src, copy));
    EXPECT_EQ(note_value(copy), note_value(src));
    EXPECT_EQ(copy.oplog_vv(), src.oplog_vv());
    // And rebuilt from its own shallow snapshot, it still reads the same.
    RuvoDoc again = from_shallow_snapshot(copy, 13);
    EXPECT_EQ(note_value(again), note_value(src));
    EXPECT_TRUE(exports_reload(again));
  }
}

// Shallow snapshots at a merge of two peers' concurrent edits, after which
// only one of them types and deletes across both peers' older text: the
// copy loads, reads as its source and takes what both type next.
TEST(SnapshotExchange, AShallowSnapshotAtAMergeOfTwoPeers) {
  RuvoDoc a = note_doc(1);
  RuvoDoc b = note_doc(2);
  append_typed(a, "base");
  ASSERT_TRUE(pull(b, a));
  append_typed(a, "aa");
  append_typed(b, "bb");
  ASSERT_TRUE(pull(a, b));
  ASSERT_TRUE(pull(b, a));
  const Frontiers root = doc_core(a).oplog->lock()->frontiers();
  ASSERT_EQ(root.size(), 2u);
  append_typed(a, "x");
  // "se" from before the root and at it, both peers' two after it, the "x".
  ASSERT_TRUE(body(a).remove(2, 7, PosType::Unicode));
  a.commit();
  ASSERT_EQ(body(a).to_string(), "ba");

  RuvoDoc copy = note_doc(3);
  auto r = copy.import(exported(a, ExportMode::shallow_snapshot(root)));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(is_shallow(copy));
  EXPECT_EQ(note_value(copy), note_value(a));
  EXPECT_TRUE(exports_reload(copy));

  append_typed(copy, "y");
  append_typed(b, "z");
  ASSERT_TRUE(pull(copy, b));
  ASSERT_TRUE(pull(b, copy));
  ASSERT_TRUE(pull(a, copy));
  EXPECT_EQ(note_value(copy), note_value(b));
  EXPECT_EQ(note_value(a), note_value(b));
  EXPECT_EQ(copy.oplog_vv(), b.oplog_vv());
}

// Three peers type at once on text one of them began, and one document
// merges it all: its latest version has three ids, and the common ancestor
// of two of them is an earlier op of the third's peer. The root must lie
// below every latest id, whichever peer began, or ops after it build on
// history the snapshot trimmed.
TEST(SnapshotExchange, TheRootOfAThreeWayMergeLiesBelowEveryLatestId) {
  for (const PeerID first : {PeerID(100), PeerID(101), PeerID(102)}) {
    SCOPED_TRACE(::testing::Message() << "begun by " << first);
    std::array<RuvoDoc, 3> peers{note_doc(100), note_doc(101), note_doc(102)};
    RuvoDoc& begun = peers[first - 100];
    append_typed(begun, "base");
    for (RuvoDoc& p : peers) ASSERT_TRUE(pull(p, begun));
    for (RuvoDoc& p : peers) append_typed(p, "x");
    RuvoDoc& all = peers[0];
    ASSERT_TRUE(pull(all, peers[1]));
    ASSERT_TRUE(pull(all, peers[2]));
    const Frontiers latest = doc_core(all).oplog->lock()->frontiers();
    ASSERT_EQ(latest.size(), 3u);
    expect_every_op_after_the_root_builds_on_it(all, latest);

    RuvoDoc copy = note_doc(103);
    auto r = copy.import(exported(all, ExportMode::shallow_snapshot(latest)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(note_value(copy), note_value(all));
    EXPECT_TRUE(exports_reload(copy));
    append_typed(copy, "y");
    append_typed(peers[1], "z");
    ASSERT_TRUE(pull(copy, peers[1]));
    ASSERT_TRUE(pull(peers[1], copy));
    EXPECT_EQ(note_value(copy), note_value(peers[1]));
  }
}

// Three peers edit and pull; B's latest ids then meet at an op of C's, but
// one of A's deletes that B holds (through C) is no descendant of it: a
// root there would cut the delete off from its past, and the copy once read
// "bxbohhobbn" for "bxbbhhboon". The root goes down to where both meet
// (here, where the history begins). The steps were found by a random search.
TEST(SnapshotExchange, AnOpBesideTheRootBringsTheRootDown) {
  struct Step {
    int peer;       // 0..2
    char what;      // 'i'nsert, 'd'elete, 'p'ull, 's'ync all
    unsigned pos;   // or the peer pulled from
    std::string_view text;
    unsigned n = 0;
  };
  const Step steps[] = {
      {1, 'i', 0, "a"},  {2, 'i', 0, "i"},  {1, 'i', 0, "ll"}, {2, 'd', 0, "", 1}, {1, 'd', 1, "", 2},
      {2, 'i', 0, "bb"}, {2, 'd', 1, "", 1}, {0, 'i', 0, "bb"}, {1, 'i', 1, "bb"}, {2, 'i', 1, "n"},
      {0, 's', 0, ""},   {0, 'd', 2, "", 2}, {2, 'i', 1, "x"},  {2, 'i', 1, "zz"}, {1, 'i', 6, "oo"},
      {1, 'p', 2, ""},   {2, 'p', 0, ""},   {2, 'd', 1, "", 2}, {1, 'i', 8, "hh"}, {0, 'i', 0, "b"},
      {1, 'p', 2, ""},
  };
  std::array<RuvoDoc, 3> d{note_doc(1), note_doc(2), note_doc(3)};
  for (const Step& s : steps) {
    const RuvoDoc& p = d[std::size_t(s.peer)];
    switch (s.what) {
      case 'i': ASSERT_TRUE(body(p).insert(s.pos, s.text, PosType::Unicode)); break;
      case 'd': ASSERT_TRUE(body(p).remove(s.pos, s.n, PosType::Unicode)); break;
      case 'p': ASSERT_TRUE(pull(p, d[s.pos])); break;
      default:
        for (int round = 0; round < 2; ++round)
          for (const RuvoDoc& to : d)
            for (const RuvoDoc& from : d)
              if (&to != &from) {
                ASSERT_TRUE(pull(to, from));
              }
    }
    p.commit();
  }
  const RuvoDoc& b = d[1];
  ASSERT_EQ(body(b).to_string(), "bxbbhhboon");
  const Frontiers latest = doc_core(b).oplog->lock()->frontiers();
  expect_every_op_after_the_root_builds_on_it(b, latest);

  RuvoDoc copy = note_doc(4);
  auto r = copy.import(exported(b, ExportMode::shallow_snapshot(latest)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(note_value(copy), note_value(b));
  EXPECT_EQ(copy.oplog_vv(), b.oplog_vv());
  EXPECT_TRUE(exports_reload(copy));
  append_typed(copy, "w");
  append_typed(d[0], "v");
  ASSERT_TRUE(pull(copy, d[0]));
  ASSERT_TRUE(pull(d[0], copy));
  EXPECT_EQ(note_value(copy), note_value(d[0]));
}

}  // namespace
}  // namespace vael::crdt
