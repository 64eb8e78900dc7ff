// Checkouts of a live document: refused unless the caller holds the
// transaction slot, and the way back to the latest version, which delivers
// the events the checkout recorded and attaches the document again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/document/checkout.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/blob_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

// "ab", then "abc": the state can be moved back to the first.
struct TwoVersions {
  Doc d;
  Frontiers first, latest;
  TwoVersions() {
    d.insert(0, "ab");
    first = d.frontiers();
    d.insert(2, "c");
    latest = d.frontiers();
  }
  DocCore& core() const { return doc_core(d.doc); }
};

// Without the slot a transaction could open during the checkout; each entry
// refuses before it changes anything.
TEST(Checkout, RefusedWithoutTheTransactionSlot) {
  const TwoVersions v;
  struct Case {
    const char* name;
    std::expected<void, CrdtError> (*run)(DocCore&, const Frontiers&);
  };
  const Case cases[] = {
      {"checkout_to",
       [](DocCore& doc, const Frontiers& f) {
         return checkout_to(doc, f, false, InternalString("x"), BatchCause::Checkout);
       }},
      {"checkout_without_emitting",
       [](DocCore& doc, const Frontiers& f) { return checkout_without_emitting(doc, f, true); }},
      {"checkout_to_latest", [](DocCore& doc, const Frontiers&) { return checkout_to_latest(doc, InternalString("x")); }},
  };
  for (const Case& c : cases) {
    auto r = c.run(v.core(), v.first);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::TransactionError) << c.name;
    EXPECT_EQ(r.error().message(), "Transaction error (checkout requires the transaction mutex to be held)") << c.name;
    EXPECT_EQ(v.d.state_frontiers(), v.latest) << c.name;
    EXPECT_FALSE(v.core().is_detached()) << c.name;
    EXPECT_EQ(v.d.str(), "abc") << c.name;
  }
}

// Moved back to "ab" without events, then to the latest on its own: the
// subscribers see one batch from the old version to the latest under the
// caller's origin, as an import, and the document takes edits again.
TEST(Checkout, ToLatestDeliversItsEventsAndAttaches) {
  const TwoVersions v;
  v.core().state->lock()->set_recording_for_tests(true);
  v.core().with_txn_committed([&](std::optional<Transaction>&) {
    ASSERT_TRUE(checkout_without_emitting(v.core(), v.first, false));
    (void)v.core().drop_pending_events();
  });
  ASSERT_TRUE(v.core().is_detached());
  EXPECT_EQ(v.d.str(), "ab");

  std::vector<std::string> seen;
  Subscription sub = v.core().observer->subscribe_root([&](const DocEventView& e) {
    seen.push_back(std::string(e.event.origin.as_str()) + " " + to_debug(e.event.from_version) + " -> " +
                   to_debug(e.event.to_version) + (e.event.cause == BatchCause::Import ? " import" : " other"));
  });
  const PeerID peer = v.d.doc.peer_id();
  v.core().with_txn_committed([&](std::optional<Transaction>&) {
    auto r = checkout_to_latest(v.core(), InternalString("back"));
    ASSERT_TRUE(r) << r.error().message();
  });
  EXPECT_FALSE(v.core().is_detached());
  EXPECT_EQ(v.d.str(), "abc");
  EXPECT_EQ(v.d.state_frontiers(), v.latest);
  EXPECT_EQ(seen, (std::vector<std::string>{"back " + to_debug(v.first) + " -> " + to_debug(v.latest) + " import"}));
  EXPECT_EQ(v.d.doc.peer_id(), peer);  // detached editing is off: the peer stays
  v.d.insert(3, "d");
  EXPECT_EQ(v.d.str(), "abcd");

  // Already at the latest: nothing to deliver, still attached.
  seen.clear();
  v.core().with_txn_committed([&](std::optional<Transaction>&) { ASSERT_TRUE(checkout_to_latest(v.core(), InternalString("again"))); });
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(v.core().is_detached());
}

// With detached editing on, edits made while detached come from a peer of
// their own (taken here as a checkout that allows them would); going back to
// the latest takes yet another, and so does a return from the latest itself.
TEST(Checkout, ToLatestRenewsThePeerUnderDetachedEditing) {
  const TwoVersions v;
  v.d.doc.set_detached_editing(true);
  v.core().with_txn_committed([&](std::optional<Transaction>&) {
    ASSERT_TRUE(checkout_without_emitting(v.core(), v.first, false));
    (void)v.core().drop_pending_events();
    v.core().renew_peer_id();
  });
  for (int round = 0; round < 2; ++round) {
    const PeerID before = v.d.doc.peer_id();
    v.core().with_txn_committed(
        [&](std::optional<Transaction>&) { ASSERT_TRUE(checkout_to_latest(v.core(), InternalString("back"))); });
    EXPECT_FALSE(v.core().is_detached()) << round;
    EXPECT_NE(v.d.doc.peer_id(), before) << round;
    EXPECT_EQ(v.d.str(), "abc") << round;
  }
}

}  // namespace
}  // namespace vael::crdt
