// The map handle: what a set records, the container-value check, and
// mergeable children created once and read back as handles.

#include <gtest/gtest.h>

#include "crdt/common/mergeable.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/handler_fixture.hpp"

namespace vael::crdt {
namespace {

using test::DocFixture;

// Drives map handles from a fixture document, where op_count() tells which calls recorded an op,
// and detached handles that belong to no document. Writes go through insert and remove, and reads
// come back either as plain values or, through get, as child handles. A refused call is checked by
// its exact error and by the op count staying put. The last test takes a document through starting
// auto-commit on its first edit to refusing edits while detached.
TEST(MapHandler, SetsRecordOnlyChanges) {
  DocFixture f;
  MapHandler m = f.map();
  ASSERT_TRUE(m.insert("title", RuvoValue::from_string("a")).has_value());
  f.doc.commit();
  // Writing the value the key already holds succeeds but records no op, so the count is still 0;
  // "b" then differs from "a" and makes it 1.
  ASSERT_TRUE(m.insert("title", RuvoValue::from_string("a")).has_value());
  EXPECT_EQ(f.op_count(), 0u);
  ASSERT_TRUE(m.insert("title", RuvoValue::from_string("b")).has_value());
  EXPECT_EQ(f.op_count(), 1u);
  EXPECT_EQ(m.get_value_of_key("title"), RuvoValue::from_string("b"));  // seen before commit
  ASSERT_TRUE(m.remove("absent").has_value());  // recorded anyway
  EXPECT_EQ(f.op_count(), 2u);
  ASSERT_TRUE(m.remove("title").has_value());
  EXPECT_EQ(m.get("title"), std::nullopt);
}

TEST(MapHandler, ContainerValuesAreRefusedAtAnyDepth) {
  DocFixture f;
  MapHandler m = f.map();
  const RuvoValue container = RuvoValue::from_container(ContainerID::normal(1, 0, ContainerType::Kind::Text));
  ValueMap inner{{"c", container}};
  // The container sits two levels down, in a map inside a list, so a check of the outermost value
  // alone would let it through.
  const RuvoValue nested = RuvoValue::from_list({RuvoValue::from_i64(1), RuvoValue::from_map(inner)});
  for (const RuvoValue& v : {container, nested}) {
    auto r = m.insert("k", v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::ArgErr);
    EXPECT_EQ(r.error().message(),
              "Invalid argument (Cannot use a RuvoValue::Container as a regular value. To create a child container, use "
              "insert_container/set_container, or ensure_mergeable_* on maps for mergeable children)");
  }
  EXPECT_EQ(f.op_count(), 0u);
  // A detached map has no op log to protect, yet it applies the same check.
  MapHandler d = MapHandler::new_detached();
  EXPECT_EQ(d.insert("k", nested).error().kind(), CrdtError::Kind::ArgErr);
}

TEST(MapHandler, MergeableChildIsCreatedOnceAndReadAsItsHandle) {
  DocFixture f;
  MapHandler m = f.map();
  auto a = m.ensure_mergeable_map("cats");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(f.op_count(), 1u);
  // The second call finds the child the first one made and records nothing, so the op count stays
  // at 1.
  auto b = m.ensure_mergeable_map("cats");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(f.op_count(), 1u);
  EXPECT_EQ(a->id(), b->id());
  // The id follows from the parent id, the key and the kind alone, with no peer or counter in it.
  EXPECT_EQ(a->id(), mergeable_child_container_id(m.id(), "cats", ContainerType::Kind::Map));

  std::optional<HandlerOrValue> got = m.get("cats");
  ASSERT_TRUE(got && got->is_handler());
  EXPECT_EQ(got->as_handler()->id(), a->id());
  EXPECT_EQ(m.get_value_of_key("cats"), RuvoValue::from_container(a->id()));

  // The handle in got was fetched before this write, and reading through it must still show x = 1.
  ASSERT_TRUE(a->insert("x", RuvoValue::from_i64(1)).has_value());
  ValueMap want_child{{"x", RuvoValue::from_i64(1)}};
  EXPECT_EQ(get_deep_value(*got->as_handler()),
            RuvoValue::from_map(want_child));

  ASSERT_TRUE(m.insert("k", RuvoValue::from_string("v")).has_value());
  auto refused = m.ensure_mergeable_map("k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Invalid argument (Cannot create a mergeable Map at key k: the key already holds a non-mergeable value)");
  // A null under the key does not block the child, unlike the string above.
  ASSERT_TRUE(m.insert("n", RuvoValue::null()).has_value());
  EXPECT_TRUE(m.ensure_mergeable_map("n").has_value());

  MapHandler d = MapHandler::new_detached();
  EXPECT_EQ(d.ensure_mergeable_map("c").error(), CrdtError::misuse_detached_container("ensure_mergeable_container"));
}

TEST(MapHandler, DetachedMapKeepsItsOwnEntries) {
  MapHandler d = MapHandler::new_detached();
  // The placeholder id uses the largest peer id, which set_peer_id refuses for a document.
  EXPECT_EQ(d.id(), ContainerID::normal(std::numeric_limits<PeerID>::max(), 0, ContainerType::Kind::Map));
  ASSERT_TRUE(d.insert("a", RuvoValue::from_i64(1)).has_value());
  ASSERT_TRUE(d.remove("missing").has_value());
  EXPECT_EQ(d.get_value_of_key("a"), RuvoValue::from_i64(1));
  ASSERT_TRUE(d.remove("a").has_value());
  EXPECT_EQ(d.get("a"), std::nullopt);
}

TEST(MapHandler, EditsOfADocumentThatTakesNoEdits) {
  RuvoDoc doc;  // auto-commit off: the first edit starts it
  MapHandler m(*doc.root_handle("meta", ContainerType::Kind::Map));
  ASSERT_TRUE(m.insert("a", RuvoValue::from_i64(1)).has_value());
  EXPECT_TRUE(doc_core(doc).is_auto_commit());

  doc_core(doc).detached.store(true);  // checked out at an older version, detached editing off
  // Closes the open transaction without a new one; with detached set, the next edit cannot start
  // one either.
  doc_core(doc).commit_internal(CommitOptions{}.with_renew(false), false).guard.reset();
  EXPECT_EQ(m.insert("b", RuvoValue::from_i64(2)).error().kind(), CrdtError::Kind::AutoCommitNotStarted);
  TextHandler t(*doc.root_handle("body", ContainerType::Kind::Text));
  EXPECT_EQ(t.update("x").error().kind(), CrdtError::Kind::AutoCommitNotStarted);
  doc_core(doc).detached.store(false);
}

}  // namespace
}  // namespace vael::crdt
