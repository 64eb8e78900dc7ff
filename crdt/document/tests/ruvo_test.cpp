// The document record: creation, existence of containers, root entry
// points, peer changes under pending edits, value reads and its locks.

#include <gtest/gtest.h>

#include <thread>

#include "crdt/common/mergeable.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/doc_fixture.hpp"
#include "crdt/document/text_handler.hpp"
#include "crdt/encoding/blob_header.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;
using K = ContainerType::Kind;

// Checks a document through its public calls and, by way of doc_core, its op log, state, arena and
// transaction slot. Handles to root containers can be taken freely, while other containers exist
// only once something in the document refers to them. Edits wait in the open transaction until a
// commit, an import or a change of peer moves them to the op log. The last tests cover the lock
// types alone: probing, sharing, and poisoning by a holder that leaves through an exception.
TEST(RuvoDoc, StartsEmptyWithARandomPeer) {
  RuvoDoc a, b;
  EXPECT_FALSE(doc_core(a).txn.lock()->has_value());
  EXPECT_FALSE(doc_core(a).is_auto_commit());
  EXPECT_FALSE(doc_core(a).is_detached());
  EXPECT_TRUE(a.oplog_vv().empty());
  EXPECT_TRUE(doc_core(a).state->lock()->is_empty());
  EXPECT_NE(a.peer_id(), b.peer_id());
}

TEST(RuvoDoc, HasContainer) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler meta = root(doc, "meta", K::Map);
  // The child's id has the form of a root id whose name encodes the parent, the key and the kind,
  // which is why as_root() works on it below.
  const ContainerID child = mergeable_child_container_id(meta.id(), "sub", ContainerType(K::Map));
  // Any ordinary root counts as existing, even one nobody has touched; a normal id needs an op
  // that created it.
  EXPECT_TRUE(doc.has_container(ContainerID::root("never used", ContainerType(K::List))));
  EXPECT_FALSE(doc.has_container(ContainerID::normal(9, 0, ContainerType(K::Map))));
  EXPECT_FALSE(doc.has_container(child));
  EXPECT_FALSE(doc.root_handle(child.as_root()->name.as_str(), ContainerType(K::Map)));
  // A name with the mergeable mark but no valid path is an ordinary root.
  EXPECT_TRUE(doc.root_handle(std::string(kMergeablePrefix) + "x", ContainerType(K::Map)));
  // Writing the marker into the parent is what brings the child into existence, so the same id is
  // found afterwards.
  ASSERT_TRUE(map_set(doc, meta, "sub", mergeable_marker_value(meta.id(), "sub", ContainerType(K::Map))));
  EXPECT_TRUE(doc.has_container(child));
}

TEST(RuvoDoc, RootAccessRecordsNothing) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler a = root(doc, "meta", K::Map);
  Handler b = root(doc, "meta", K::Map);
  Handler t = root(doc, "meta", K::Text);
  EXPECT_EQ(a.idx(), b.idx());
  // The kind is part of a root's identity: "meta" as a map and "meta" as a text are two
  // containers.
  EXPECT_NE(a.idx(), t.idx());
  doc.commit();
  EXPECT_TRUE(doc.oplog_vv().empty());
}

TEST(RuvoDocDeathTest, RootEntryPoints) {
  RuvoDoc doc;
  doc.start_auto_commit();
  std::optional<MapHandler> meta = doc.try_get_map("meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->id(), ContainerID::root("meta", ContainerType(K::Map)));
  EXPECT_EQ(doc.get_text("body").handler().id(), ContainerID::root("body", ContainerType(K::Text)));
  EXPECT_TRUE(doc.oplog_vv().empty());
  // The name is well formed but no marker was written, so the try_ calls return nothing and
  // get_map aborts.
  const std::string unknown_child(mergeable_child_container_id(meta->id(), "sub", ContainerType(K::Map)).as_root()->name.as_str());
  EXPECT_FALSE(doc.try_get_map(unknown_child));
  EXPECT_FALSE(doc.try_get_text(
      mergeable_child_container_id(meta->id(), "sub", ContainerType(K::Text)).as_root()->name.as_str()));
  EXPECT_DEATH(doc.get_map(unknown_child), "Use `try_get_map` or `get_container` to check for existence");
}

TEST(RuvoDoc, CursorAtNamesTheInsertingOp) {
  RuvoDoc doc;
  doc.start_auto_commit();
  // A fixed peer makes the expected id predictable: "a" is 7@0 and "b" is 7@1.
  ASSERT_TRUE(doc.set_peer_id(7));
  TextHandler body = doc.get_text("body");
  EXPECT_FALSE(cursor_at(body, 0));  // empty
  ASSERT_TRUE(text_insert(doc, body.handler(), 0, "ab"));
  EXPECT_EQ(cursor_at(body, 1), (ID{7, 1}));
  EXPECT_FALSE(cursor_at(body, 2));  // at the end
  EXPECT_FALSE(cursor_at(TextHandler::new_detached(), 0));
}

TEST(RuvoDoc, ImportCommitsPendingEditsAndReopens) {
  RuvoDoc doc;
  doc.start_auto_commit();
  TextHandler body = doc.get_text("body");
  ASSERT_TRUE(text_insert(doc, body.handler(), 0, "ab"));
  std::vector<std::uint8_t> blob = blob_header(EncodeMode::FastUpdates);
  patch_blob_checksum(blob);
  // The bit is flipped after the checksum was patched in, so the import fails on the mismatch and
  // not on the empty body.
  blob[16] ^= 1;
  auto r = doc.import(blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeChecksumMismatchError);
  // Pending edits are committed before the blob is judged, so they stay committed although the
  // import failed.
  EXPECT_FALSE(doc_core(doc).oplog->lock()->graph().pending_txn_node());  // committed
  auto g = doc_core(doc).txn.lock();
  // The reopened transaction starts after the two characters of "ab", which took counters 0 and 1.
  EXPECT_EQ(open_txn(g).start_counter(), 2);
}

// ---- peer id ----

TEST(PeerId, PendingEditsKeepTheOldPeer) {
  RuvoDoc doc;
  doc.start_auto_commit();
  const PeerID old = doc.peer_id();
  Handler body = root(doc, "body", K::Text);
  ASSERT_TRUE(text_insert(doc, body, 0, "ab"));
  // Changing the peer commits "ab" under the old id first; only the later "c" counts for 42.
  ASSERT_TRUE(doc.set_peer_id(42));
  EXPECT_EQ(doc.oplog_vv().get(old), 2);
  EXPECT_EQ(doc.oplog_vv().get(42), 0);
  ASSERT_TRUE(text_insert(doc, body, 2, "c"));
  doc.commit();
  EXPECT_EQ(doc.oplog_vv().get(42), 1);
  EXPECT_EQ(text_of(doc, body), "abc");
}

// ---- value reads ----

TEST(ValueReads, ContainersWithoutStateReadAsTheirEmptyValue) {
  RuvoDoc doc;
  struct Case {
    ContainerType kind;
    RuvoValue value;
  } cases[] = {
      {ContainerType(K::Text), RuvoValue::from_string("")},
      {ContainerType(K::Counter), RuvoValue::from_double(0.0)},
      {ContainerType(K::Map), RuvoValue::from_map({})},
      {ContainerType(K::Tree), RuvoValue::from_list({})},
      // A kind from a newer peer has no empty value: it reads as Null.
      {ContainerType::unknown(7), RuvoValue::null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.name());
    // Registering an id in the arena gives it an index but no state.
    ContainerIdx idx = doc_core(doc).arena.register_container(ContainerID::normal(3, 1, c.kind));
    EXPECT_EQ(doc_core(doc).get_value(idx), c.value);
    // Checked after the read, because get_value must answer without leaving a decoded state
    // behind.
    EXPECT_FALSE(doc_core(doc).has_decoded_state(idx));
  }
}

TEST(ValueReads, DeepValueAndDecodedState) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler meta = root(doc, "meta", K::Map);
  // A child container is named by the op that creates it, so the counter is read before map_set
  // records that op; an edit in between would make text_id wrong.
  Counter at = doc_core(doc).txn.lock()->value().next_counter();
  const ContainerID text_id = ContainerID::normal(doc.peer_id(), at, ContainerType(K::Text));
  ASSERT_TRUE(map_set(doc, meta, "t", RuvoValue::from_container(text_id)));
  Handler text = Handler::attached(text_id, doc_core(doc).arena.register_container(text_id), doc_inner(doc));
  // Making a handle decodes nothing; the first insert does.
  EXPECT_FALSE(doc_core(doc).has_decoded_state(text.idx()));
  ASSERT_TRUE(text_insert(doc, text, 0, "hi"));
  EXPECT_TRUE(doc_core(doc).has_decoded_state(text.idx()));
  // The plain read stops at the child's id, while the deep read replaces it with the child's
  // content.
  EXPECT_EQ(doc_core(doc).get_value(meta.idx()), RuvoValue::from_map({{"t", RuvoValue::from_container(text_id)}}));
  EXPECT_EQ(doc_core(doc).get_deep_value(meta.idx()), RuvoValue::from_map({{"t", RuvoValue::from_string("hi")}}));
}

// ---- locks ----

TEST(RuvoMutex, IsLockedNeverWaits) {
  RuvoMutex<int> m("RuvoMutex", 0);
  EXPECT_FALSE(m.is_locked());
  // The second probe would find the lock taken if the first had kept it.
  EXPECT_FALSE(m.is_locked());  // and left it free
  {
    auto g = m.lock();
    bool seen = false;
    // Probed from another thread while this one holds the lock; a probe that waited would hang in
    // join.
    std::thread([&] { seen = m.is_locked(); }).join();
    EXPECT_TRUE(seen);
  }
  EXPECT_FALSE(m.is_locked());
}

TEST(RuvoMutexDeathTest, AHolderUnwoundPoisonsTheLock) {
  RuvoMutex<int> m("RuvoMutex", 0);
  // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned.
  try {
    auto g = m.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(m.is_locked());  // free, but poisoned
  EXPECT_DEATH((void)m.lock(), "poisoned RuvoMutex");
}

TEST(RuvoRwLockDeathTest, OnlyAnUnwoundWriterPoisonsIt) {
  RuvoRwLock l;
  // A reader that unwinds leaves the lock usable, unlike the writer further down.
  try {
    auto g = l.read();
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(l.poisoned());
  {
    auto a = l.read();
    auto b = l.read();  // readers share it
  }
  try {
    auto g = l.write();
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(l.poisoned());
  // After a writer's unwinding both kinds of access abort, reads included.
  EXPECT_DEATH((void)l.read(), "poisoned rwlock");
  EXPECT_DEATH((void)l.write(), "poisoned rwlock");
}

}  // namespace
}  // namespace vael::crdt
