// Checkouts of a document loaded from a shallow snapshot: the state between
// its root and its latest version must be the one the full history gives,
// although the ops before the root are gone.

#include <gtest/gtest.h>

#include "crdt/checkout.hpp"
#include "crdt/tests/blob_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

void checkout(const Doc& d, const Frontiers& at) {
  d.doc.core().with_txn_committed([&](std::optional<Transaction>&) {
    auto r = checkout_without_emitting(d.doc.core(), at, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  });
}
std::string map_at(const Doc& d, const Frontiers& at) {
  checkout(d, at);
  return to_debug(d.doc.core().get_deep_value(d.map().idx()));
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
  History() {
    full.set("a", 1);
    full.set("b", 2);
    full.insert(0, "hello world");
    full.push(0, 7);
    root = full.frontiers();
    full.set("c", 3);
    full.set("a", 10);
    full.erase(0, 6);     // "world"
    full.insert(5, "!");  // "world!"
    middle = full.frontiers();
    full.set("b", 20);
    full.insert(0, "big ");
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

// The text calculator is not yet seeded from the text state at the root:
// a delete of text from before the root finds nothing to delete, so the
// load replays "hello world" into "big hello! world".
TEST(ShallowCheckout, DISABLED_TextAtVersionsFromTheRootMatchesTheFullHistory) {
  const History h;
  for (const Frontiers& at : {h.latest, h.middle, h.root, h.latest}) {
    Doc shallow(2);
    shallow.must_import(h.shallow());
    EXPECT_EQ(deep_at(shallow, at), deep_at(h.full, at));
  }
}

}  // namespace
}  // namespace vael::crdt
