/*
 * Tests NoteDoc through its own calls and, for states those calls do not produce, by writing into
 * the CRDT maps behind doc(). Time comes from a ManualClock, so timestamps can be compared
 * exactly. A second device is played by copy_on, which reopens a snapshot under another peer id,
 * and exchange then passes the missing operations both ways. op_count, read before and after an
 * edit, shows how much the edit recorded, which the values alone would not.
 */
#include "core/note/note_doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "core/testing/support.hpp"

namespace vael::core {
namespace {

using crdt::RuvoValue;
using testing::LogCapture;

// A clock the test moves by hand.
struct ManualClock {
  // Shared with the closures that fn() hands out, so a later set() is seen by documents that
  // already hold their clock, and the value outlives this struct.
  std::shared_ptr<std::int64_t> t = std::make_shared<std::int64_t>(1000);
  NoteClock fn() const {
    return [t = t] { return *t; };
  }
  void set(std::int64_t v) const { *t = v; }
};

// Sixteen equal bytes, so a test gets the same id on every run: id_of(3) is "03" sixteen times in
// hex.
NoteId id_of(std::uint8_t b) {
  NoteId id;
  id.bytes.fill(b);
  return id;
}

// Adds up the version vector's counters over the peers. The tests use the difference of two calls
// as the number of operations recorded in between.
std::uint64_t op_count(const NoteDoc& d) {
  std::uint64_t n = 0;
  for (const auto& [peer, counter] : d.oplog_vv()) n += std::uint64_t(counter);
  return n;
}

// Both documents end up with each other's operations, as a sync does.
void exchange(NoteDoc& a, NoteDoc& b) {
  // Both exports are made before either import, so neither blob sends back what the other side
  // just delivered. The ASSERT macros need a function returning void, and a failing one ends this
  // helper but not the test that called it.
  auto to_b = a.export_updates(b.oplog_vv());
  auto to_a = b.export_updates(a.oplog_vv());
  ASSERT_TRUE(to_b && to_a);
  ASSERT_TRUE(b.import(*to_b).has_value());
  ASSERT_TRUE(a.import(*to_a).has_value());
}

// A second device's copy of `a`, under `peer`.
NoteDoc copy_on(NoteDoc& a, std::uint64_t peer, const ManualClock& clock) {
  auto snap = a.export_snapshot();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a NoteDoc.
  EXPECT_TRUE(snap.has_value());
  auto b = NoteDoc::from_snapshot(a.id(), *snap, clock.fn());
  EXPECT_TRUE(b.has_value());
  // Set before the copy makes any edit: operations are told apart by peer and counter, so two
  // devices writing under one peer id would give different operations the same identity.
  b->set_device_peer(peer);
  return std::move(*b);
}

// Gives -1 when the category is absent, is not a map or has no "added_at". The deep value resolves
// child containers, so the membership can be read here as an ordinary map.
std::int64_t added_at(const NoteDoc& d, const std::string& category) {
  auto v = crdt::get_deep_value(d.doc().get_map("categories").handler());
  const auto& m = v.as_map()->get();
  auto it = m.find(category);
  if (it == m.end() || !it->second.as_map()) return -1;
  auto at = it->second.as_map()->get().find("added_at");
  return at == it->second.as_map()->get().end() ? -1 : *at->second.as_i64();
}

TEST(NoteDocTest, NewNoteLayout) {
  ManualClock clock;
  clock.set(1700000000);
  for (std::string_view title : {"groceries", ""}) {
    auto d = NoteDoc::new_note(id_of(1), title, clock.fn());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->title(), title);  // an empty title stays empty, not "untitled"
    EXPECT_EQ(d->body(), "");
    EXPECT_EQ(d->meta_i64("created_at"), 1700000000);
    EXPECT_EQ(d->meta_i64("updated_at"), 1700000000);
    // The keys are looked up directly because the getters cannot tell the cases apart:
    // generation() gives 0 both for an absent "gen" and for a stored 0.
    EXPECT_FALSE(d->doc().get_map("meta").get_value_of_key("kind").has_value());
    EXPECT_FALSE(d->doc().get_map("meta").get_value_of_key("gen").has_value());
    EXPECT_EQ(d->generation(), 0);
    EXPECT_FALSE(d->is_category());
    EXPECT_TRUE(d->category_ids().empty());
    EXPECT_TRUE(d->attachments().empty());
    EXPECT_TRUE(d->body_authors().empty());
  }
}

TEST(NoteDocTest, CreateMakesFreshIds) {
  auto a = NoteDoc::create("a");
  auto b = NoteDoc::create("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());
}

// With nothing stored under "meta", the reads fall back to their defaults, "untitled" and 0,
// instead of failing.
TEST(NoteDocTest, EmptySnapshotOpensAsUntitled) {
  auto d = NoteDoc::from_snapshot(id_of(2), {});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->id(), id_of(2));
  EXPECT_EQ(d->title(), "untitled");
  EXPECT_EQ(d->body(), "");
  EXPECT_EQ(d->meta_i64("updated_at"), 0);
}

TEST(NoteDocTest, BytesThatAreNoBlobFailToOpen) {
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'};
  auto d = NoteDoc::from_snapshot(id_of(3), junk);
  ASSERT_FALSE(d.has_value());
  // The front of the chain is the outermost context, which names the note. The size check then
  // asks for at least one cause beneath it, so the engine's own message is not lost.
  EXPECT_EQ(d.error().chain().front(), "import snapshot for note " + id_of(3).to_hex());
  EXPECT_GE(d.error().chain().size(), 2u);
}

TEST(NoteDocTest, SnapshotRoundTripKeepsEverything) {
  ManualClock clock;
  auto d = NoteDoc::new_note(id_of(4), "t", clock.fn()).value();
  ASSERT_TRUE(d.set_body("héllo **world**").has_value());
  ASSERT_TRUE(d.add_category("c1").has_value());
  auto aid = d.add_attachment("a.png", "image/png", 42, std::string(64, 'a')).value();
  d.assign_generation(7);
  auto snap = d.export_snapshot().value();
  auto e = NoteDoc::from_snapshot(d.id(), snap, clock.fn()).value();
  EXPECT_EQ(e.title(), "t");
  EXPECT_EQ(e.body(), "héllo **world**");
  EXPECT_EQ(e.generation(), 7);
  EXPECT_EQ(e.category_ids(), std::vector<std::string>{"c1"});
  ASSERT_EQ(e.attachments().size(), 1u);
  EXPECT_EQ(e.attachments()[0], (AttachmentRef{aid, "a.png", "image/png", 42, std::string(64, 'a')}));
  // Equal version vectors show that the reopened note knows the same operations as the saved one,
  // not merely that it shows the same values.
  EXPECT_EQ(e.oplog_vv(), d.oplog_vv());
}

TEST(NoteDocTest, ValuesOfTheWrongTypeReadAsDefaults) {
  auto d = NoteDoc::new_note(id_of(5), "t").value();
  // A live handle on the document's own map: what is inserted through it shows in d's reads at
  // once. It gets round the setters, which would not store these types.
  auto meta = d.doc().get_map("meta");
  ASSERT_TRUE(meta.insert("title", RuvoValue::from_i64(3)).has_value());
  ASSERT_TRUE(meta.insert("updated_at", RuvoValue::from_string("yesterday")).has_value());
  ASSERT_TRUE(meta.insert("kind", RuvoValue::from_string("note")).has_value());
  EXPECT_EQ(d.title(), "untitled");
  EXPECT_EQ(d.meta_i64("updated_at"), 0);
  EXPECT_FALSE(d.is_category());
  // "kind" was first a text other than "category" and is now an integer; neither may make the note
  // a category.
  ASSERT_TRUE(meta.insert("kind", RuvoValue::from_i64(1)).has_value());
  EXPECT_FALSE(d.is_category());
}

TEST(NoteDocTest, AssignGenerationKeepsAnExistingOne) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::int64_t expect;
  };
  // A stored 0 counts as no generation and is replaced by 5, just like an absent key. The -3 shows
  // that the test is for zero and not for a positive number.
  for (const Case& c : {Case{std::nullopt, 5}, Case{0, 5}, Case{3, 3}, Case{-3, -3}}) {
    auto d = NoteDoc::new_note(id_of(6), "t").value();
    if (c.stored) {
      ASSERT_TRUE(d.doc().get_map("meta").insert("gen", RuvoValue::from_i64(*c.stored)).has_value());
    }
    LogCapture logs;
    d.assign_generation(5);
    EXPECT_EQ(d.generation(), c.expect);
    // The event is expected just where the value changes: absent and 0 both compare 5 with 0,
    // while 3 and -3 compare equal to what was stored.
    EXPECT_EQ(logs.has({"assigned note generation"}), c.expect != c.stored.value_or(0));
  }
}

TEST(NoteDocTest, SetTitleAndBodyMoveUpdatedAt) {
  ManualClock clock;
  auto d = NoteDoc::new_note(id_of(7), "t", clock.fn()).value();
  clock.set(2000);
  ASSERT_TRUE(d.set_title("t").has_value());  // the same title still writes
  EXPECT_EQ(d.meta_i64("updated_at"), 2000);
  // 1000 is where ManualClock starts, so this is the time new_note ran; the later edits must not
  // move it.
  EXPECT_EQ(d.meta_i64("created_at"), 1000);
  clock.set(3000);
  ASSERT_TRUE(d.set_body("one two three").has_value());
  EXPECT_EQ(d.body(), "one two three");
  EXPECT_EQ(d.meta_i64("updated_at"), 3000);
}

TEST(NoteDocTest, SetBodyRecordsOnlyTheDifference) {
  ManualClock clock;
  auto d = NoteDoc::new_note(id_of(8), "t", clock.fn()).value();
  ASSERT_TRUE(d.set_body("the quick brown fox").has_value());
  struct Case {
    const char* text;
    std::uint64_t ops;  // text operations, besides the one "updated_at" write
  };
  // An unchanged body records no text operation; one inserted word is one
  // insertion of its characters.
  for (const Case& c : {Case{"the quick brown fox", 0}, Case{"the quick red brown fox", 4}}) {
    // A new time in each round makes the "updated_at" write a real operation, the 1 added to c.ops
    // below. The second case starts from the same body, and "red " is four characters, so it
    // records five operations.
    clock.set(*clock.t + 10);
    LogCapture logs;
    const auto before = op_count(d);
    ASSERT_TRUE(d.set_body(c.text).has_value());
    EXPECT_EQ(op_count(d) - before, c.ops + 1) << c.text;
    EXPECT_EQ(d.body(), c.text);
    EXPECT_EQ(d.meta_i64("updated_at"), *clock.t);
    EXPECT_TRUE(logs.has({"set note body", "len="}));
  }
}

// A snapshot holding a string that is not UTF-8 can never be opened again,
// so every setter refuses such a text before it writes anything.
TEST(NoteDocTest, TextsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  const NoteId id = id_of(12);
  const std::string on_note = " on note " + id.to_hex();
  struct Case {
    const char* what;
    // Gets a prepared document and the bad text. The two rows that create a document ignore the
    // one they are given.
    std::function<Result<void>(NoteDoc&, const std::string&)> edit;
    std::string context;
    const char* cause;
  };
  // Drops the value of a successful result, so that calls returning a document or an attachment id
  // fit the signature of Case::edit. An error passes through unchanged.
  const auto void_of = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  // Each row puts the bad text in one argument and keeps the others valid, so the expected cause
  // can come from that argument alone. The category row shares the context of the note row but has
  // a cause of its own.
  const std::vector<Case> cases{
      {"new note", [&](NoteDoc&, const std::string& t) { return void_of(NoteDoc::new_note(id, t)); },
       "insert meta title", "title is not valid UTF-8"},
      {"new category", [&](NoteDoc&, const std::string& t) { return void_of(NoteDoc::new_category(t)); },
       "insert meta title", "category name is not valid UTF-8"},
      {"title", [](NoteDoc& d, const std::string& t) { return d.set_title(t); }, "set title" + on_note,
       "title is not valid UTF-8"},
      {"body", [](NoteDoc& d, const std::string& t) { return d.set_body("kept " + t); }, "set body" + on_note,
       "body is not valid UTF-8"},
      {"category id", [](NoteDoc& d, const std::string& t) { return d.add_category(t); },
       "create category membership map" + on_note, "category id is not valid UTF-8"},
      {"attachment name", [&](NoteDoc& d, const std::string& t) { return void_of(d.add_attachment(t, "text/plain", 1, "h")); },
       "insert attachment name", "attachment name is not valid UTF-8"},
      {"attachment mime", [&](NoteDoc& d, const std::string& t) { return void_of(d.add_attachment("a.txt", t, 1, "h")); },
       "insert attachment mime", "attachment mime type is not valid UTF-8"},
      {"attachment hash", [&](NoteDoc& d, const std::string& t) { return void_of(d.add_attachment("a.txt", "m", 1, t)); },
       "insert attachment hash", "attachment hash is not valid UTF-8"},
  };
  // A lone 0xFF, a cut sequence, an overlong slash, a surrogate.
  const std::vector<std::string> bad_texts{"\xFF", "caf\xC3", "\xC0\xAF", "a\xED\xA0\x80z"};
  for (std::size_t k = 0; k < bad_texts.size(); ++k) {
    const std::string& bad = bad_texts[k];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", bad text " + std::to_string(k));
      // A fresh document for each pair, so that what one edit leaves behind cannot hide or cause a
      // failure in the next.
      auto d = NoteDoc::new_note(id, "title").value();
      ASSERT_TRUE(d.set_body("body").has_value());
      const auto before = op_count(d);
      auto r = c.edit(d, bad);
      ASSERT_FALSE(r.has_value());
      // The whole chain is compared, so an extra or missing layer of context fails as well as a
      // wrong text.
      EXPECT_EQ(r.error().chain(), (std::vector<std::string>{c.context, c.cause}));
      // No operation at all was added, so the refusal came before the "updated_at" bump too.
      EXPECT_EQ(op_count(d), before);
      // and the document still opens from its snapshot
      auto again = NoteDoc::from_snapshot(id, d.export_snapshot().value());
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_EQ(again->title(), "title");
      EXPECT_EQ(again->body(), "body");
    }
  }
}

// A diff that reaches its limit replaces the rest whole: the body still ends
// exactly as given. "abab..." to "baba..." is two edits when diffed in full.
TEST(NoteDocTest, BodyPastItsDiffLimitStillEndsExactlyAsGiven) {
  std::string old_body, new_body;
  for (int i = 0; i < 2000; ++i) {
    old_body += "ab";
    new_body += "ba";
  }
  for (bool expires : {false, true}) {
    SCOPED_TRACE(expires ? "past the limit" : "within the limit");
    ManualClock clock;
    auto d = NoteDoc::new_note(id_of(13), "t", clock.fn()).value();
    // Stored before the limit is replaced below, so the test's own clock governs just the second
    // set_body.
    ASSERT_TRUE(d.set_body(old_body).has_value());
    clock.set(2000);  // so that "updated_at" is written again
    // A clock past the limit at its first look, or one that stands still.
    auto reads = std::make_shared<double>(0);
    // The limit is 10 ms. The expiring clock reads 0, 100, 200 and so on, so the first reading
    // after the start is already past it; the other one stays at 0. The counter is shared, so
    // copies of the function go on counting together.
    d.set_body_diff_limit({10, [reads, expires] { return expires ? (*reads)++ * 100 : 0.0; }});
    LogCapture logs;
    const auto before = op_count(d);
    ASSERT_TRUE(d.set_body(new_body).has_value());
    EXPECT_EQ(d.body(), new_body);
    const auto text_ops = op_count(d) - before - 1;  // less the "updated_at" write
    if (expires) {
      // Inserted and deleted characters each count as one operation: 4000 go and 4000 come, 8000
      // together.
      EXPECT_EQ(text_ops, old_body.size() + new_body.size());  // all of it deleted and inserted
      EXPECT_TRUE(logs.has({"body diff reached its time limit", "limit_ms=10"}));
    } else {
      // Dropping the first "a" and adding one at the end turns the old body into the new one.
      EXPECT_EQ(text_ops, 2u);
      EXPECT_FALSE(logs.has({"body diff reached its time limit"}));
    }
  }
}

TEST(NoteDocTest, EditsAreCommittedWhenTheCallReturns) {
  auto d = NoteDoc::new_note(id_of(9), "t").value();
  ASSERT_TRUE(d.set_body("x").has_value());
  // Another handle of the same record sees everything in the op log already.
  const auto committed = op_count(d);
  // The count above was read before this export. Had an edit still been pending then and been
  // committed by exporting, the reopened copy would count more operations and the comparison below
  // would fail.
  auto snap = d.export_snapshot().value();
  auto e = NoteDoc::from_snapshot(d.id(), snap).value();
  EXPECT_EQ(op_count(e), committed);
  EXPECT_EQ(e.body(), "x");
}

TEST(NoteDocTest, BodyAuthorsOfTwoDevices) {
  ManualClock clock;
  // Run with the larger and with the smaller peer id on the first device, so that the ascending
  // result cannot come from the order in which the devices wrote.
  for (bool nine_first : {true, false}) {
    auto a = NoteDoc::new_note(id_of(10), "t", clock.fn()).value();
    a.set_device_peer(nine_first ? 9 : 4);
    auto b = copy_on(a, nine_first ? 4 : 9, clock);
    ASSERT_TRUE(a.set_body("first ").has_value());
    ASSERT_TRUE(b.set_body("second").has_value());
    exchange(a, b);
    EXPECT_EQ(a.body(), b.body());
    // Both devices insert at the start of an empty body without knowing of each other, so either
    // text may come first. The test fixes just the length, 12, and that both sides agree.
    EXPECT_EQ(a.body().size(), std::string("first second").size());
    EXPECT_EQ(a.body_authors(), (std::vector<std::uint64_t>{4, 9}));
    EXPECT_EQ(b.body_authors(), (std::vector<std::uint64_t>{4, 9}));

    // a deletes every character b typed: only a's peer is left.
    std::string mine = a.body();
    mine.erase(mine.find("second"), 6);
    ASSERT_TRUE(a.set_body(mine).has_value());
    exchange(a, b);
    const std::uint64_t a_peer = nine_first ? 9 : 4;
    // Checked on b, which did not delete anything itself: its own text vanished through the
    // imported operations.
    EXPECT_EQ(b.body_authors(), std::vector<std::uint64_t>{a_peer});
  }
}

// The authors as one cursor lookup per character finds them: the reference
// the run-by-run walk must agree with.
std::vector<std::uint64_t> authors_by_character(const NoteDoc& d) {
  auto text = d.doc().get_text("body");
  std::set<std::uint64_t> peers;
  // Positions are Unicode characters, not bytes. A cursor without an id names no character and is
  // skipped, and the set gives the order body_authors promises: ascending, without repeats.
  for (std::uint64_t i = 0; i < text.len_unicode(); ++i)
    if (auto c = text.get_cursor(i, crdt::Side::Middle); c && c->id) peers.insert(c->id->peer);
  return {peers.begin(), peers.end()};
}

TEST(NoteDocTest, BodyAuthorsMatchTheCharacterByCharacterLookup) {
  // Each build returns a finished document. The expected authors are written out as well, so that
  // the two ways of finding them cannot agree on the same wrong answer unnoticed.
  struct Case {
    const char* name;
    std::function<NoteDoc(const ManualClock&)> build;
    std::vector<std::uint64_t> authors;
  };
  auto device = [](std::uint8_t note, std::uint64_t peer, const ManualClock& clock) {
    auto d = NoteDoc::new_note(id_of(note), "t", clock.fn()).value();
    d.set_device_peer(peer);
    return d;
  };
  auto set = [](NoteDoc& d, const std::string& body) { EXPECT_TRUE(d.set_body(body).has_value()); };
  const std::vector<Case> cases = {
      {"empty body", [&](const ManualClock& c) { return device(40, 5, c); }, {}},
      {"emptied body",
       [&](const ManualClock& c) {
         // Both peers' work can outlast its text in the history; here the inserted characters
         // remain in the op log as deleted ones and must not count as present.
         auto d = device(41, 5, c);
         set(d, "gone soon");
         set(d, "");
         return d;
       },
       {}},
      {"multi-byte characters",
       [&](const ManualClock& c) {
         // The emoji is one character but four bytes in UTF-8, so a walk that mixed the two units
         // would run past the end or miss characters.
         auto d = device(42, 5, c);
         set(d, "héllo 🙂 日本語");
         return d;
       },
       {5}},
      {"typing between another device's characters",
       [&](const ManualClock& c) {
         // The X, é and Y typed by peer 2 cut the single run of peer 30 into pieces, so a walk
         // over the runs meets both peers several times and must still list them once.
         auto a = device(43, 30, c);
         set(a, "aaaa bbbb cccc");
         auto b = copy_on(a, 2, c);
         set(b, "aaXaa bbébb ccYcc");
         exchange(a, b);
         set(a, a.body() + " end");
         // A second exchange, because " end" was typed after the first and b is the document
         // returned.
         exchange(a, b);
         return b;
       },
       {2, 30}},
      {"deleted characters leave no author",
       [&](const ManualClock& c) {
         // b just appends to "keep ", so when a goes back to "kep " everything of peer 2 is gone
         // and what is left is peer 30's own text.
         auto a = device(44, 30, c);
         set(a, "keep ");
         auto b = copy_on(a, 2, c);
         set(b, "keep 🙂🙂 mine");
         exchange(a, b);
         set(a, "kep ");  // deletes all b typed and one of its own
         exchange(a, b);
         return b;
       },
       {30}},
      {"concurrent edits of three devices merged",
       [&](const ManualClock& c) {
         auto a = device(45, 7, c);
         set(a, "shared base text");
         auto b = copy_on(a, 1, c);
         // 2^64-2, the largest peer id that is accepted. Compared as a signed number it would be
         // -2 and sort before 1, so the case also checks that the order is unsigned.
         auto e = copy_on(a, ~std::uint64_t{0} - 1, c);
         set(a, "shared base text from a");
         set(b, "b: shared bäse text");
         set(e, "shared text, e");  // drops "base " that a wrote
         // After the first two exchanges a and e hold the edits of all three devices; the third
         // brings e's edits to b.
         exchange(a, b);
         exchange(a, e);
         exchange(b, e);
         return a;
       },
       {1, 7, ~std::uint64_t{0} - 1}},
      {"reopened from a snapshot",
       [&](const ManualClock& c) {
         auto a = device(46, 30, c);
         set(a, "one ");
         auto b = copy_on(a, 2, c);
         set(b, "one two");
         exchange(a, b);
         // The authors must be found from the snapshot's bytes alone, without anything the live
         // document kept in memory.
         return NoteDoc::from_snapshot(a.id(), a.export_snapshot().value(), c.fn()).value();
       },
       {2, 30}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    const NoteDoc d = c.build(clock);
    EXPECT_EQ(d.body_authors(), c.authors) << c.name;
    // Compares the result with the slow lookup on the same document, after the check against the
    // written list.
    EXPECT_EQ(d.body_authors(), authors_by_character(d)) << c.name;
  }
}

TEST(NoteDocTest, RefusedDevicePeerKeepsThePeer) {
  auto d = NoteDoc::new_note(id_of(11), "t").value();
  d.set_device_peer(77);
  LogCapture logs;
  // This is 2^64-1. The refusal must leave 77 in force for the edits that follow, which the last
  // check reads from the body's authors.
  d.set_device_peer(~std::uint64_t{0});
  EXPECT_TRUE(logs.has({"WARN", "failed to set peer id on doc", "note_id=" + id_of(11).to_hex()}));
  EXPECT_EQ(d.doc().peer_id(), 77u);
  ASSERT_TRUE(d.set_body("z").has_value());
  EXPECT_EQ(d.body_authors(), std::vector<std::uint64_t>{77});
}

TEST(NoteDocTest, CategoryDocuments) {
  auto c = NoteDoc::new_category("Work").value();
  EXPECT_TRUE(c.is_category());
  EXPECT_EQ(c.title(), "Work");
  // Renaming goes through the same set_title as for a note and must leave "kind" alone.
  ASSERT_TRUE(c.set_title("Job").has_value());
  EXPECT_EQ(c.title(), "Job");
  EXPECT_TRUE(c.is_category());
  auto reopened = NoteDoc::from_snapshot(c.id(), c.export_snapshot().value()).value();
  EXPECT_TRUE(reopened.is_category());
}

TEST(NoteDocTest, AddCategoryTwiceKeepsOneMembership) {
  ManualClock clock;
  auto d = NoteDoc::new_note(id_of(12), "t", clock.fn()).value();
  clock.set(1100);
  ASSERT_TRUE(d.add_category("cat-a").has_value());
  clock.set(1200);
  ASSERT_TRUE(d.add_category("cat-a").has_value());
  EXPECT_EQ(d.category_ids(), std::vector<std::string>{"cat-a"});
  // The second call finds the membership map already there and just writes its time again, 1200
  // over 1100.
  EXPECT_EQ(added_at(d, "cat-a"), 1200);
  EXPECT_EQ(d.meta_i64("updated_at"), 1200);
}

TEST(NoteDocTest, OneCategoryAddedOnTwoDevicesMerges) {
  ManualClock clock;
  auto a = NoteDoc::new_note(id_of(13), "t", clock.fn()).value();
  a.set_device_peer(1);
  auto b = copy_on(a, 2, clock);
  clock.set(1500);
  ASSERT_TRUE(a.add_category("shared").has_value());
  clock.set(1600);
  ASSERT_TRUE(b.add_category("shared").has_value());
  // A key that one device alone has, beside the one both made, so the merge must join the two sets
  // and not pick one side's.
  ASSERT_TRUE(b.add_category("only-b").has_value());
  exchange(a, b);
  for (const NoteDoc* d : {&a, &b}) {
    auto ids = d->category_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"only-b", "shared"}));
    const auto at = added_at(*d, "shared");
    // Which of the two concurrent writes wins is left open; the check after the loop asks that
    // both devices settle on the same one.
    EXPECT_TRUE(at == 1500 || at == 1600) << at;
  }
  EXPECT_EQ(added_at(a, "shared"), added_at(b, "shared"));
}

TEST(NoteDocTest, RemoveCategory) {
  ManualClock clock;
  auto d = NoteDoc::new_note(id_of(14), "t", clock.fn()).value();
  ASSERT_TRUE(d.add_category("c").has_value());
  ASSERT_TRUE(d.doc().get_map("categories").insert("number", RuvoValue::from_i64(5)).has_value());
  EXPECT_EQ(d.category_ids(), std::vector<std::string>{"c"});  // a plain value is no membership
  clock.set(5000);
  // One key is missing and the other holds a plain integer; neither is a membership, and both give
  // false instead of an error.
  for (const char* absent : {"other", "number"}) {
    LogCapture logs;
    EXPECT_EQ(d.remove_category(absent).value(), false);
    EXPECT_TRUE(logs.has({"category membership not found, nothing to remove"}));
    // Still the creation time although the clock reads 5000, so a removal that finds nothing does
    // not bump the note.
    EXPECT_EQ(d.meta_i64("updated_at"), 1000);
  }
  EXPECT_EQ(d.remove_category("c").value(), true);
  EXPECT_TRUE(d.category_ids().empty());
  EXPECT_EQ(d.meta_i64("updated_at"), 5000);
}

TEST(NoteDocTest, AddAndRemoveAttachments) {
  ManualClock clock;
  auto d = NoteDoc::new_note(id_of(15), "t", clock.fn()).value();
  const std::string hash(64, 'f');
  clock.set(1300);
  auto first = d.add_attachment("r.pdf", "application/pdf", 1234, hash).value();
  auto second = d.add_attachment("r.pdf", "application/pdf", 1234, hash).value();
  EXPECT_NE(first, second);  // the same file twice: two references
  for (const auto& id : {first, second}) {
    EXPECT_EQ(id.size(), 32u);
    // Lower-case hex digits: isxdigit alone would accept A to F as well.
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
  }
  auto refs = d.attachments();
  ASSERT_EQ(refs.size(), 2u);
  for (const auto& r : refs) {
    EXPECT_EQ(r.name, "r.pdf");
    EXPECT_EQ(r.mime, "application/pdf");
    EXPECT_EQ(r.size, 1234);
    EXPECT_EQ(r.hash, hash);
  }
  EXPECT_EQ(d.meta_i64("updated_at"), 1300);
  EXPECT_EQ(d.remove_attachment(first).value(), true);
  // Removing a reference a second time is not an error; it reports that nothing was there.
  EXPECT_EQ(d.remove_attachment(first).value(), false);
  ASSERT_EQ(d.attachments().size(), 1u);
  EXPECT_EQ(d.attachments()[0].id, second);
}

TEST(NoteDocTest, MalformedAttachmentEntriesAreSkipped) {
  auto d = NoteDoc::new_note(id_of(16), "t").value();
  auto good = d.add_attachment("ok.txt", "text/plain", 3, std::string(64, '0')).value();
  auto map = d.doc().get_map("attachments");
  ASSERT_TRUE(map.insert("plain", RuvoValue::from_i64(1)).has_value());
  {
    // Three child maps that each break the rule differently: one lacks "mime", one has all four
    // keys but a text as "size", and one is empty. With the integer under "plain" that makes four
    // entries to skip.
    auto no_mime = map.ensure_mergeable_map("no-mime").value();
    ASSERT_TRUE(no_mime.insert("name", RuvoValue::from_string("a")).has_value());
    ASSERT_TRUE(no_mime.insert("size", RuvoValue::from_i64(1)).has_value());
    ASSERT_TRUE(no_mime.insert("hash", RuvoValue::from_string("h")).has_value());
    auto text_size = map.ensure_mergeable_map("text-size").value();
    for (const char* k : {"name", "mime", "size", "hash"})
      ASSERT_TRUE(text_size.insert(k, RuvoValue::from_string("x")).has_value());
    ASSERT_TRUE(map.ensure_mergeable_map("empty").has_value());
  }
  LogCapture logs;
  auto refs = d.attachments();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].id, good);
  for (const char* bad : {"plain", "no-mime", "text-size", "empty"}) {
    EXPECT_TRUE(logs.has({"skipping malformed attachment ref", std::string("attachment_id=") + bad})) << bad;
    // A malformed entry counts as absent for removal too, so the call answers false.
    EXPECT_EQ(d.remove_attachment(bad).value(), false) << bad;
  }
}

TEST(NoteDocTest, ChildMapStepFailsOnAPlainValue) {
  auto d = NoteDoc::new_note(id_of(17), "t").value();
  // The key already holds a text, so no child map can be made under it and add_category fails at
  // its first step.
  ASSERT_TRUE(d.doc().get_map("categories").insert("c", RuvoValue::from_string("x")).has_value());
  auto r = d.add_category("c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().front(), "create category membership map on note " + id_of(17).to_hex());
}

TEST(NoteDocTest, NoteDocsOpensRealDocuments) {
  auto d = NoteDoc::new_note(id_of(18), "t").value();
  ASSERT_TRUE(d.set_body("b").has_value());
  // Goes through the shared factory, which hands out the document by pointer; its id, its
  // operations and its error context must be the same as from NoteDoc::from_snapshot.
  auto opened = note_docs()->from_snapshot(d.id(), d.export_snapshot().value());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->note_id(), d.id());
  EXPECT_EQ((*opened)->oplog_vv(), d.oplog_vv());
  auto bad = note_docs()->from_snapshot(d.id(), std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().chain().front(), "import snapshot for note " + d.id().to_hex());
}

}  // namespace
}  // namespace vael::core
