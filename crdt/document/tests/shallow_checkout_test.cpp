// Checkouts of a document loaded from a shallow snapshot: the state between
// its root and its latest version must be the one the full history gives,
// although the ops before the root are gone.

#include <gtest/gtest.h>

#include "crdt/document/checkout.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/blob_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

void checkout(const Doc& d, const Frontiers& at) {
  doc_core(d.doc).with_txn_committed([&](std::optional<Transaction>&) {
    auto r = checkout_without_emitting(doc_core(d.doc), at, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  });
}
std::string map_at(const Doc& d, const Frontiers& at) {
  checkout(d, at);
  return to_debug(doc_core(d.doc).get_deep_value(d.map().idx()));
}
std::string deep_at(const Doc& d, const Frontiers& at) {
  checkout(d, at);
  return d.deep();
}

// A map, a text and a list edited before the root, then keys added and
// overwritten, text removed from before the root and more appended.
struct History {
  Doc full{1};
  Frontiers root, middle, latest;
  Counter first_list_op = 0;
  History() {
    full.set("a", 1);
    full.set("b", 2);
    full.insert(0, "hello world");
    first_list_op = full.vv().get(1);
    full.push(0, 7);
    full.push(1, 8);
    root = full.frontiers();
    full.set("c", 3);
    full.set("a", 10);
    full.erase(0, 6);     // "world"
    full.insert(5, "!");  // "world!"
    middle = full.frontiers();
    full.set("b", 20);
    full.insert(0, "big ");
    full.list_erase(0, 1, ID{1, first_list_op});  // 7, from before the root
    full.push(1, 9);
    latest = full.frontiers();
  }
  Bytes shallow() const { return full.exported(ExportMode::shallow_snapshot(root)); }
};

TEST(ShallowCheckout, MapsAtVersionsFromTheRootOnMatchTheFullHistory) {
  const History h;
  struct Case {
    const char* name;
    Frontiers at;
  };
  for (const Case& c : {Case{"root", h.root}, Case{"middle", h.middle}, Case{"latest", h.latest}}) {
    Doc shallow(2);
    shallow.must_import(h.shallow());
    EXPECT_EQ(map_at(shallow, c.at), map_at(h.full, c.at)) << c.name;
    // Keys written only before the root are still there on the way back.
    EXPECT_EQ(map_at(shallow, h.latest), map_at(h.full, h.latest)) << c.name;
    EXPECT_EQ(map_at(shallow, h.root), map_at(h.full, h.root)) << c.name;
  }
}

// Text from before the root is known to the replay by position only: its
// deletes go by position, and a checkout that brings it back reads it from
// the root's state. Once wrong, the load itself read "big hello! world".
TEST(ShallowCheckout, TextAndListsAtVersionsFromTheRootMatchTheFullHistory) {
  const History h;
  for (const Frontiers& at : {h.latest, h.middle, h.root, h.latest}) {
    Doc shallow(2);
    shallow.must_import(h.shallow());
    EXPECT_EQ(deep_at(shallow, at), deep_at(h.full, at));
  }
}

// A shallow document merging a peer's edits made after the root,
// concurrently with its own: the same result as on a full history.
TEST(ShallowCheckout, ConcurrentEditsAfterTheRootMergeAsOnAFullHistory) {
  Doc a(1);
  a.insert(0, "hello world");
  a.push(0, 7);
  a.push(1, 8);
  const Frontiers root = a.frontiers();
  const VersionVector at_root = a.vv();
  Doc shallow(2), full(3);
  shallow.must_import(a.exported(ExportMode::shallow_snapshot(root)));
  full.must_import(a.snapshot());

  a.erase(0, 6);  // text from before the root
  a.list_erase(0, 1, ID{1, 11});  // 7, the op after the text's 11
  shallow.insert(5, ",");
  shallow.insert(12, "!");
  shallow.push(2, 9);
  const Bytes from_a = a.updates_from(at_root), from_shallow = shallow.updates_from(at_root);
  full.must_import(from_shallow);
  full.must_import(from_a);
  shallow.must_import(from_a);
  a.must_import(from_shallow);
  EXPECT_EQ(shallow.deep(), full.deep());
  EXPECT_EQ(shallow.deep(), a.deep());
  EXPECT_EQ(shallow.str(), ",world!");  // the comma went in between "hello" and " "
}

}  // namespace
}  // namespace vael::crdt
