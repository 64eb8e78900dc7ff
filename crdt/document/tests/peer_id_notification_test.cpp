// What peer-id subscribers hear: the new peer and the next counter the op
// log knows for it; nothing for a refused change.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "crdt/document/doc_core.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/text_handler.hpp"

namespace vael::crdt {
namespace {

// Subscribes to peer id changes, then switches peers around committed, pending and refused work
// and compares the collected ids. An auto-commit document commits its own pending edits under the
// old peer before it switches. A transaction opened by hand blocks the switch instead, and the
// subscriber hears nothing until that transaction is gone.
TEST(PeerIdNotification, PayloadsAndRefusals) {
  RuvoDoc doc;
  doc.start_auto_commit();
  std::vector<ID> heard;
  auto [sub, flag] = doc_core(doc).peer_id_change_subs.insert(WholeDoc{}, [&](const ID& id) {
    heard.push_back(id);
    return true;
  });
  TextHandler text(*doc.root_handle("t", ContainerType::Kind::Text));
  // Counts the ops in the open transaction, or 0 when there is none; the lock is released on
  // return, so the document calls that follow can take it.
  auto pending_ops = [&] {
    auto slot = doc_core(doc).txn.lock();
    return slot->has_value() ? (*slot)->local_ops().size() : 0;
  };
  ASSERT_TRUE(doc.set_peer_id(5).has_value());
  ASSERT_TRUE(text.insert(0, "1234567", PosType::Unicode).has_value());
  doc.commit();
  ASSERT_TRUE(doc.set_peer_id(6).has_value());
  ASSERT_TRUE(doc.set_peer_id(5).has_value());
  // Seven characters committed as peer 5 took counters 0 to 6, so coming back to 5 reports 7 as
  // the next one.
  EXPECT_EQ(heard, (std::vector<ID>{{5, 0}, {6, 0}, {5, 7}}));

  ASSERT_TRUE(text.insert(0, "ab", PosType::Unicode).has_value());  // pending under 5
  auto refused = doc.set_peer_id(std::numeric_limits<PeerID>::max());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CrdtError::Kind::InvalidPeerID);
  // Two characters typed together are one op covering two counters, hence 1 here.
  EXPECT_EQ(pending_ops(), 1u);  // still open, nothing committed
  EXPECT_EQ(heard.size(), 3u);

  ASSERT_TRUE(doc.set_peer_id(6).has_value());  // the pending edits commit as 5
  EXPECT_EQ(pending_ops(), 0u);
  // 7 earlier characters plus the 2 that were pending.
  EXPECT_EQ(doc.oplog_vv().get(5), 9);
  EXPECT_EQ(doc.oplog_vv().get(6), 0);
  EXPECT_EQ(heard.back(), (ID{6, 0}));
}

TEST(PeerIdNotification, RefusedWhileAManualTransactionIsOpen) {
  RuvoDoc doc;  // auto-commit off
  std::vector<ID> heard;
  auto [sub, flag] = doc_core(doc).peer_id_change_subs.insert(WholeDoc{}, [&](const ID& id) {
    heard.push_back(id);
    return true;
  });
  {
    auto txn = doc.start_transaction("");
    ASSERT_TRUE(txn.has_value());
    auto r = doc.set_peer_id(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Transaction error (Cannot change peer id during transaction)");
  }
  EXPECT_TRUE(heard.empty());
  // The transaction ended with its scope, so the same change now goes through.
  ASSERT_TRUE(doc.set_peer_id(3).has_value());
  EXPECT_EQ(heard, (std::vector<ID>{{3, 0}}));
}

}  // namespace
}  // namespace vael::crdt
