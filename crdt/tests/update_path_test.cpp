// The update path that sync takes: a peer's update into a document loaded
// from its snapshot, and histories whose deletions reach from text the
// change's version already held into text the same change typed. Every
// export a test makes is reloaded into an empty document.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "crdt/tests/note_doc_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

Bytes data_file(const std::string& name) {
  std::ifstream in(std::string(VAEL_SOURCE_DIR) + "/crdt/tests/data/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void type_at_end(const RuvoDoc& d, std::string_view s) {
  ASSERT_TRUE(body(d).insert(body(d).len_unicode(), s, PosType::Unicode));
  d.commit();
}

void backspace(const RuvoDoc& d) {
  ASSERT_TRUE(body(d).remove(body(d).len_unicode() - 1, 1, PosType::Unicode));
  d.commit();
}

// Blobs of a randomized three-peer exchange: the receiver's snapshot, then
// another peer's update. Loading the snapshot leaves the graph unparsed;
// computing the update's versions parses blocks while nodes of the walk
// are held, and those parses cut nodes the walk already visited.
TEST(UpdatePath, APeersUpdateIntoASnapshotLoadedDocument) {
  for (const std::string pair : {"a", "b"}) {
    SCOPED_TRACE(pair);
    const Bytes snapshot = data_file(pair + "-receiver-snapshot.bin");
    const Bytes update = data_file(pair + "-update.bin");

    RuvoDoc from_snapshot;
    ASSERT_TRUE(from_snapshot.import(snapshot));
    auto r = from_snapshot.import(update);
    ASSERT_TRUE(r) << r.error().message();

    // The same history delivered as updates reads the same.
    RuvoDoc from_updates;
    ASSERT_TRUE(from_updates.import(exported(from_snapshot, ExportMode::updates({}))));
    EXPECT_EQ(note_value(from_updates), note_value(from_snapshot));
    EXPECT_EQ(from_updates.oplog_vv(), from_snapshot.oplog_vv());
    EXPECT_TRUE(exports_reload(from_snapshot));
  }
}

// A types "hello world\n", B types "B" at the front after reading it; A
// appends x, y, z, takes B's edit, types a space and backspaces. The
// backspaces delete the space (typed after the merge) and then text the
// merge's version held.
TEST(UpdatePath, BackspacesAfterAMergeReload) {
  for (int backspaces : {1, 2, 3, 5}) {
    SCOPED_TRACE(backspaces);
    RuvoDoc a = note_doc(1), b = note_doc(2);
    type_at_end(a, "hello world\n");
    ASSERT_TRUE(pull(b, a));
    ASSERT_TRUE(body(b).insert(0, "B", PosType::Unicode));
    b.commit();
    for (const char* c : {"x", "y", "z"}) type_at_end(a, c);
    ASSERT_TRUE(pull(a, b));
    type_at_end(a, " ");
    for (int i = 0; i < backspaces; ++i) backspace(a);

    const std::string want = std::string("Bhello world\nxyz ").substr(0, 17 - backspaces);
    EXPECT_EQ(body(a).to_string(), want);
    EXPECT_TRUE(exports_reload(a));
    ASSERT_TRUE(pull(b, a));
    EXPECT_EQ(body(b).to_string(), want);
    // Later edits keep syncing.
    type_at_end(a, "!");
    ASSERT_TRUE(pull(b, a));
    EXPECT_EQ(note_value(b), note_value(a));
  }
}

// One commit types the text, the next deletes its front. The change store
// keeps a long insertion in pieces; the deletion joins the last piece, so
// the change that holds it deletes text of the piece before as well.
TEST(UpdatePath, OneLargeDeleteReloads) {
  struct Case {
    std::size_t typed;
    std::size_t deleted;
    bool insert_in_same_commit;
  };
  const Case cases[] = {{4103, 4092, false}, {4103, 4093, false}, {4103, 4093, true}, {8300, 8192, false},
                        {8300, 8193, true},  {65600, 65536, false}, {65600, 65536, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.typed << " typed, " << c.deleted << " deleted, insert " << c.insert_in_same_commit);
    RuvoDoc a = note_doc(1), peer = note_doc(2);
    std::string typed;
    for (std::size_t i = 0; i < c.typed; ++i) typed += char('a' + i % 26);
    type_at_end(a, typed);
    ASSERT_TRUE(pull(peer, a));
    ASSERT_TRUE(body(a).remove(0, c.deleted, PosType::Unicode));
    std::string want = typed.substr(c.deleted);
    if (c.insert_in_same_commit) {
      ASSERT_TRUE(body(a).insert(1, "new", PosType::Unicode));
      want.insert(1, "new");
    }
    a.commit();
    ASSERT_EQ(body(a).to_string(), want);
    EXPECT_TRUE(exports_reload(a));
    ASSERT_TRUE(pull(peer, a));
    EXPECT_EQ(body(peer).to_string(), want);
  }
}

// The note path: a long body replaced by a short one through the text diff.
TEST(UpdatePath, ALongBodyReplacedByAShortOneReachesPeers) {
  for (std::size_t len : {4092u, 4093u, 10000u}) {
    SCOPED_TRACE(len);
    RuvoDoc a = note_doc(1), peer = note_doc(2);
    std::string long_body;
    for (std::size_t i = 0; i < len; ++i) long_body += char('a' + i * 7 % 26);
    ASSERT_TRUE(body(a).update(long_body));
    a.commit();
    ASSERT_TRUE(pull(peer, a));
    ASSERT_TRUE(body(a).update("short"));
    a.commit();
    EXPECT_TRUE(exports_reload(a));
    ASSERT_TRUE(pull(peer, a));
    EXPECT_EQ(body(peer).to_string(), "short");
  }
}

// A value is nested `levels` lists and maps deep (alternating when mixed).
RuvoValue nested(int levels, bool mixed) {
  RuvoValue v = RuvoValue::from_string("leaf");
  for (int i = 0; i < levels; ++i)
    v = mixed && i % 2 ? RuvoValue::from_map(ValueMap{{"k", v}}) : RuvoValue::from_list({RuvoValue::from_i64(i), v});
  return v;
}

// The decoders read values nested up to 128 levels; a deeper one is refused
// when it is set, so no document holds what its own export cannot carry.
TEST(UpdatePath, OnlyValuesTheDecodersReadAreStored) {
  struct Case {
    int levels;
    bool mixed;
    bool stored;
  };
  const Case cases[] = {{1, false, true},    {128, false, true}, {128, true, true},  {129, false, false},
                        {129, true, false}, {200, false, false}, {5000, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.levels << " levels, mixed " << c.mixed);
    RuvoDoc a = note_doc(1), peer = note_doc(2);
    ASSERT_TRUE(meta(a).insert("title", RuvoValue::from_string("t")));
    a.commit();
    const RuvoValue before = note_value(a);
    auto r = meta(a).insert("deep", nested(c.levels, c.mixed));
    a.commit();
    if (!c.stored) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CrdtError::Kind::ArgErr);
      EXPECT_EQ(r.error().message(),
                "Invalid argument (Cannot store a value whose lists and maps nest more than 128 levels deep)");
      EXPECT_EQ(note_value(a), before);
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_TRUE(exports_reload(a));
    ASSERT_TRUE(pull(peer, a));
    EXPECT_EQ(note_value(peer), note_value(a));
  }
  EXPECT_FALSE(MapHandler::new_detached().insert("deep", nested(129, false)));
}

// Peers that each typed before they ever synced: the merged version has no
// common ancestor among its ids, so a trimmed history must start at the
// beginning. Every snapshot kind of it reloads.
TEST(UpdatePath, SnapshotsOfHistoriesThatShareNothingReload) {
  struct Case {
    int peers;
    bool first_two_share_a_base;
  };
  for (const Case c : {Case{2, false}, Case{3, false}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(::testing::Message() << c.peers << " peers, shared base " << c.first_two_share_a_base);
    std::vector<RuvoDoc> docs;
    for (int i = 0; i < c.peers; ++i) docs.push_back(note_doc(PeerID(1 + i)));
    type_at_end(docs[0], "base ");
    if (c.first_two_share_a_base) {
      ASSERT_TRUE(pull(docs[1], docs[0]));
    }
    for (int i = 0; i < c.peers; ++i) type_at_end(docs[std::size_t(i)], std::string(1, char('A' + i)));
    for (int i = 1; i < c.peers; ++i) ASSERT_TRUE(pull(docs[0], docs[std::size_t(i)]));
    EXPECT_EQ(body(docs[0]).len_unicode(), 5u + std::size_t(c.peers));
    EXPECT_TRUE(exports_reload(docs[0]));
  }
}

// Two concurrent writes that leave a key as it was (both remove it, or both
// write the same value): the later one wins, and the state must keep its
// stamp although nothing is seen to change. A write between the two stamps
// that arrives after both then loses everywhere, also on a peer rebuilt from
// its snapshot in between.
TEST(UpdatePath, AWinnerThatKeepsTheValueStillMovesItsStamp) {
  for (const bool removal : {true, false})
    for (const bool rebuilt : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (removal ? "removals" : "equal values") << (rebuilt ? ", rebuilt" : ""));
      RuvoDoc a = note_doc(1), b = note_doc(2), c = note_doc(3);
      const RuvoValue same = RuvoValue::from_string("same");
      auto write = [&](const RuvoDoc& d) {
        ASSERT_TRUE(removal ? meta(d).remove("k") : meta(d).insert("k", same));
        d.commit();
      };
      ASSERT_TRUE(meta(b).insert("k", RuvoValue::from_string("start")));
      b.commit();
      ASSERT_TRUE(pull(a, b));
      ASSERT_TRUE(pull(c, b));
      // b's write has a low stamp; c's, made after much typing, a high one.
      ASSERT_NO_FATAL_FAILURE(write(b));
      for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(type_at_end(c, "c"));
      ASSERT_NO_FATAL_FAILURE(write(c));
      // a knows b's write only; its own stamp falls between the two.
      ASSERT_TRUE(pull(a, b));
      for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(type_at_end(a, "a"));
      ASSERT_TRUE(meta(a).insert("k", RuvoValue::from_string("between")));
      a.commit();

      ASSERT_TRUE(pull(b, c));
      if (rebuilt) {
        RuvoDoc fresh = note_doc(2);
        ASSERT_TRUE(fresh.import(exported(b, ExportMode::snapshot())));
        b = std::move(fresh);
      }
      ASSERT_TRUE(pull(b, a));
      for (const RuvoDoc* to : {&a, &c})
        for (const RuvoDoc* from : {&a, &b, &c})
          if (to != from) {
            ASSERT_TRUE(pull(*to, *from));
          }

      const std::optional<RuvoValue> k = meta(b).get_value_of_key("k");
      if (removal)
        EXPECT_FALSE(k) << to_debug(*k);
      else
        EXPECT_EQ(k, same);
      EXPECT_EQ(note_value(a), note_value(b));
      EXPECT_EQ(note_value(c), note_value(b));
      for (const RuvoDoc* d : {&a, &b, &c}) EXPECT_TRUE(exports_reload(*d));
    }
}

}  // namespace
}  // namespace vael::crdt
