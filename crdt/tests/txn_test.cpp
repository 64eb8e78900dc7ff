// Transactions of the document core: what a commit makes of the edits, and
// the transaction slot across commits, releases and renewals.

#include <gtest/gtest.h>

#include "crdt/tests/doc_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;
using K = ContainerType::Kind;

TEST(Transaction, CommitTurnsEditsIntoOneChange) {
  RuvoDoc doc;
  doc.start_auto_commit();
  Handler meta = root(doc, "meta", K::Map);
  Handler body = root(doc, "body", K::Text);
  ASSERT_TRUE(map_set(doc, meta, "title", RuvoValue::from_string("hi")));
  ASSERT_TRUE(text_insert(doc, body, 0, "héllo"));
  // Reads see the edits before the commit.
  EXPECT_EQ(text_of(doc, body), "héllo");
  doc.commit();
  const PeerID p = doc.peer_id();
  EXPECT_EQ(doc.oplog_vv().get(p), 6);
  auto g = doc.core().txn.lock();
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->start_counter(), 6);
  EXPECT_EQ((*g)->start_lamport(), 6u);
}

}  // namespace
}  // namespace vael::crdt
