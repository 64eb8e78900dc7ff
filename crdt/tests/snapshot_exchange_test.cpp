// Blobs into documents loaded from a snapshot, whose causal graph is still
// unparsed: another peer's snapshot must import and converge, and a
// damaged update must be refused with the document left exactly as it was.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vael::crdt
