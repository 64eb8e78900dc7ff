// Subscriptions of a live document with event recording on: events reach
// the changed container, its ancestors and the root; a callback's own
// commit waits for the current batch; local updates are mode-4 blobs of
// the commit, queued ones delivered latest first, none for an empty commit.

#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/document/doc_core.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/text_handler.hpp"

namespace vael::crdt {
namespace {

// A document ready for event tests: auto-commit is started, so handles have a transaction to write
// to, and the state records events. Members using it may call root() repeatedly; each call makes a
// new handle to the same container.
struct RecordingDoc {
  RuvoDoc doc;
  RecordingDoc() {
    doc.start_auto_commit();
    doc_core(doc).state->lock()->set_recording_for_tests(true);
  }
  MapHandler root() const { return MapHandler(*doc.root_handle("root", ContainerType::Kind::Map)); }
};

TEST(DocSubscription, ANestedTextEditReachesTheTextBothMapsAndRoot) {
  RecordingDoc d;
  MapHandler root = d.root();
  MapHandler inner = *root.ensure_mergeable_map("inner");
  TextHandler text(*inner.ensure_mergeable_container("body", ContainerType::Kind::Text));
  // Commits the creation of the two children before anyone subscribes, so the log below holds
  // nothing but the text edit.
  d.doc.commit();

  std::vector<std::string> log;
  auto note = [&](std::string who) {
    // `who` is captured by value because the returned callback outlives this call; the log is
    // captured by reference and is declared before the subscriptions, so it outlives them.
    return [&, who](const DocEventView& v) {
      std::vector<std::string> targets;
      for (const ContainerEvent* e : v.container_events) targets.push_back(e->target.to_string());
      log.push_back(who + " " + std::to_string(v.container_events.size()) + " " + targets.front());
    };
  };
  DocEventHub& hub = *doc_core(d.doc).observer;
  std::vector<Subscription> subs;
  subs.push_back(hub.subscribe(text.handler().idx(), note("text")));
  subs.push_back(hub.subscribe(inner.handler().idx(), note("inner")));
  subs.push_back(hub.subscribe(root.handler().idx(), note("root-map")));
  subs.push_back(hub.subscribe_root(note("root")));

  ASSERT_TRUE(text.insert(0, "hi", PosType::Unicode).has_value());
  d.doc.commit();
  const std::string t = text.id().to_string();
  // Each subscriber sees one event, and its target is the text in every case: an ancestor is told
  // which container below it changed, not that it changed itself.
  std::vector<std::string> want{"inner 1 " + t, "root 1 " + t, "root-map 1 " + t, "text 1 " + t};
  // Sorted first, so the test does not depend on the order in which the four subscribers are
  // called.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, want);
}

TEST(DocSubscription, ACallbacksOwnCommitIsDeliveredRightAfterTheBatch) {
  RecordingDoc d;
  TextHandler text(*d.doc.root_handle("t", ContainerType::Kind::Text));
  std::vector<std::string> log;
  DocEventHub& hub = *doc_core(d.doc).observer;
  Subscription on_text = hub.subscribe(text.handler().idx(), [&](const DocEventView& v) {
    log.push_back("text:" + std::string(v.event.origin.as_str()));
    // Only the first call edits. Without this condition each nested commit would trigger another
    // one, without end.
    if (log.size() == 1) {
      ASSERT_TRUE(text.insert(0, "again", PosType::Unicode).has_value());
      // This commit returns before its events are delivered, since "committed" is logged ahead of
      // "text:nested".
      doc_core(d.doc).commit_internal(CommitOptions{}.with_origin("nested"), false);
      log.push_back("committed");
    }
  });
  Subscription on_root = hub.subscribe_root([&](const DocEventView& v) { log.push_back("root:" + std::string(v.event.origin.as_str())); });
  ASSERT_TRUE(text.insert(0, "x", PosType::Unicode).has_value());
  doc_core(d.doc).commit_internal(CommitOptions{}.with_origin("first"), false);
  // The first batch reaches the root as well before the nested one starts; otherwise "text:nested"
  // would stand before "root:first".
  EXPECT_EQ(log, (std::vector<std::string>{"text:first", "committed", "root:first", "text:nested", "root:nested"}));
  EXPECT_EQ(text.to_string(), "againx");
}

TEST(DocSubscription, LocalUpdatesAreModeFourBlobsOfEachCommit) {
  RecordingDoc d;
  TextHandler text(*d.doc.root_handle("t", ContainerType::Kind::Text));
  std::vector<std::vector<std::uint8_t>> got;
  // The subscription is held in `sub` for the whole test. The callback returns true and is called
  // again for the later commits.
  auto [sub, flag] = doc_core(d.doc).local_update_subs->insert(WholeDoc{}, [&](const std::vector<std::uint8_t>& b) -> bool {
    got.push_back(b);
    if (got.size() == 1) {
      // Two commits from inside the delivery: both wait, the later first.
      EXPECT_TRUE(text.insert(0, "q", PosType::Unicode).has_value());
      d.doc.commit();
      EXPECT_TRUE(text.insert(0, "abcdefghijklmnopqrstuvwxyz0123456789", PosType::Unicode).has_value());
      d.doc.commit();
      // Still one: the two commits above have returned, but their updates are queued until this
      // callback is done.
      EXPECT_EQ(got.size(), 1u);
    }
    return true;
  });
  d.doc.commit();  // empty: no update
  EXPECT_TRUE(got.empty());

  ASSERT_TRUE(text.insert(0, "hello", PosType::Unicode).has_value());
  d.doc.commit();
  ASSERT_EQ(got.size(), 3u);
  // The second blob carries 36 characters and the third just one, a difference of 35; the margin
  // of 20 leaves room for other differences in encoding.
  EXPECT_GT(got[1].size(), got[2].size() + 20);  // the long insert, committed second, arrived first

  for (const auto& blob : got) {
    // 22 bytes of header plus at least one byte for the block length.
    ASSERT_GE(blob.size(), 23u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ruvo");
    EXPECT_TRUE(std::all_of(blob.begin() + 4, blob.begin() + 16, [](std::uint8_t b) { return b == 0; }));
    // The checksum covers everything from byte 20 on, so the mode as well as the body, and is
    // stored little-endian in bytes 16 to 19.
    const std::uint32_t sum = XXH32(blob.data() + 20, blob.size() - 20, 0x4F565552);
    EXPECT_EQ(std::uint32_t(blob[16]) | std::uint32_t(blob[17]) << 8 | std::uint32_t(blob[18]) << 16 |
                  std::uint32_t(blob[19]) << 24,
              sum);
    // The mode is a 16-bit number with the high byte first, unlike the checksum before it.
    EXPECT_EQ(blob[20], 0x00);
    EXPECT_EQ(blob[21], 0x04);
    // One block: its LEB128 length, then exactly that many bytes.
    std::size_t len = 0, i = 22;
    // Seven bits per byte, lowest first, until a byte with a clear top bit: 0x85 0x01 gives 5 +
    // 128 = 133. Afterwards i points at the first byte of the block.
    for (int shift = 0;; shift += 7) {
      len |= std::size_t(blob[i] & 0x7F) << shift;
      if (!(blob[i++] & 0x80)) break;
    }
    // Equality rules out both a second block and stray bytes at the end.
    EXPECT_EQ(i + len, blob.size());
  }
}

}  // namespace
}  // namespace vael::crdt
