// The tracker rope: span operations, Fugue placement of concurrent
// insertions, counted deletes. Concurrency is simulated by marking the
// spans of the other side future while an insertion is placed.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "crdt/diff_calc/tracker/crdt_rope.hpp"
#include "crdt/diff_calc/tracker/fugue_span.hpp"

namespace vael::crdt {
namespace {

// A rope whose text elements are letters of one growing string, so any
// order of elements reads as a word. Ids are found by scanning the leaves.
struct Harness {
  CrdtRope rope;
  std::string letters;
  std::map<PeerID, Counter> next_counter;
  Lamport lamport = 0;

  std::optional<LeafIndex> leaf_of(ID id) const {
    auto it = rope.tree().iter();
    while (auto l = it.next_index()) {
      const FugueSpan& s = rope.span(*l);
      if (s.id.peer == id.peer && s.id.counter <= id.counter && id.counter < s.id.counter + std::int64_t(s.content_len()))
        return l;
    }
    return std::nullopt;
  }
  CrdtRope::LeafOf finder() const {
    return [this](ID id) { return leaf_of(id); };
  }
  // Inserts `text` by `peer` at pos; returns the id of its first element.
  ID insert(PeerID peer, std::uint32_t pos, const std::string& text) {
    auto start = std::uint32_t(letters.size());
    letters += text;
    Counter c = next_counter[peer];
    next_counter[peer] += Counter(text.size());
    IdFull id{peer, lamport, c};
    lamport += Lamport(text.size());
    auto r = rope.insert(pos, RichtextChunk::text(start, start + std::uint32_t(text.size())), id, finder());
    check();
    return id.id();
  }
  // Sets `future` on every element of the given op.
  void set_future(ID first, std::uint32_t len, bool future) {
    std::vector<StatusUpdate> ups;
    for (std::uint32_t k = 0; k < len; ++k) {
      ID id{first.peer, first.counter + Counter(k)};
      ups.push_back({*leaf_of(id), IdSpan{id.peer, {id.counter, id.counter + 1}}, 0, future});
    }
    rope.apply_status_updates(ups, false);
    check();
  }
  std::string text(bool all = false) const {
    std::string out;
    for (const auto& s : rope.spans()) {
      if (!s.content.is_text() || (!all && !s.status.is_active())) continue;
      out += letters.substr(std::uint32_t(s.content.start), s.content_len());
    }
    return out;
  }
  void check() const { ASSERT_EQ(rope.tree().check_invariants(false), ""); }
};

TEST(RichtextChunk, KindsSliceAndMerge) {
  struct Case {
    RichtextChunk c;
    std::uint32_t len;
    std::string form;
  };
  for (const Case& k : std::vector<Case>{
           {RichtextChunk::text(3, 8), 5, "RichtextChunk { value: Text(3..8) }"},
           {RichtextChunk::unknown(5), 5, "RichtextChunk { value: Unknown(5) }"},
           {RichtextChunk::style_anchor(4, AnchorType::Start), 1,
            "RichtextChunk { value: StyleAnchor { id: 4, anchor_type: Start } }"},
           {RichtextChunk::style_anchor(4, AnchorType::End), 1,
            "RichtextChunk { value: StyleAnchor { id: 4, anchor_type: End } }"},
           {RichtextChunk::move_anchor(), 1, "RichtextChunk { value: MoveAnchor }"},
       }) {
    EXPECT_EQ(k.c.len(), k.len);
    EXPECT_EQ(to_debug(k.c), k.form);
  }
  // The kinds by their start words.
  EXPECT_EQ(std::uint32_t(RichtextChunk::move_anchor().start), 0xFFFFFFFCu);
  EXPECT_EQ(std::uint32_t(RichtextChunk::style_anchor(0, AnchorType::Start).start), 0xFFFFFFFEu);
  EXPECT_EQ(std::uint32_t(RichtextChunk::unknown(1).start), 0xFFFFFFFFu);

  EXPECT_EQ(RichtextChunk::text(3, 8).slice(1, 4), RichtextChunk::text(4, 7));
  EXPECT_EQ(RichtextChunk::unknown(9).slice(2, 5), RichtextChunk::unknown(3));
  EXPECT_EQ(RichtextChunk::move_anchor().slice(0, 1), RichtextChunk::move_anchor());
  EXPECT_DEATH(RichtextChunk::text(3, 8).slice(2, 6), "cannot slice 2..6");
  EXPECT_DEATH(RichtextChunk::unknown(2).slice(0, 3), "cannot slice 0..3");
  EXPECT_DEATH(RichtextChunk::style_anchor(1, AnchorType::End).slice(0, 0), "cannot slice 0..0");

  EXPECT_TRUE(RichtextChunk::text(0, 3).can_merge(RichtextChunk::text(3, 4)));
  EXPECT_FALSE(RichtextChunk::text(0, 3).can_merge(RichtextChunk::text(4, 5)));
  EXPECT_TRUE(RichtextChunk::unknown(2).can_merge(RichtextChunk::unknown(7)));
  EXPECT_FALSE(RichtextChunk::move_anchor().can_merge(RichtextChunk::move_anchor()));
  EXPECT_FALSE(RichtextChunk::unknown(2).can_merge(RichtextChunk::text(0, 1)));
}

FugueSpan span_of(IdFull id, RichtextChunk c) {
  FugueSpan s = new_fugue_span(id, c);
  return s;
}

TEST(FugueSpan, MergeRulesAndSplit) {
  FugueSpan left = span_of({5, 10, 20}, RichtextChunk::text(0, 3));
  left.origin_right = CompactId{7, 1};
  auto continuing = [&] {
    FugueSpan r = span_of({5, 13, 23}, RichtextChunk::text(3, 5));
    r.origin_left = CompactId{5, 22};
    r.origin_right = CompactId{7, 1};
    return r;
  };
  EXPECT_TRUE(left.can_merge(continuing()));
  struct Case {
    const char* what;
    void (*change)(FugueSpan&);
  };
  for (const Case& k : std::vector<Case>{
           {"peer", [](FugueSpan& r) { r.id.peer = 6; }},
           {"counter gap", [](FugueSpan& r) { r.id.counter = 24; }},
           {"lamport gap", [](FugueSpan& r) { r.id.lamport = 14; }},
           {"status", [](FugueSpan& r) { r.status.delete_times = 1; }},
           {"diff status", [](FugueSpan& r) { r.diff_status = SpanStatus{}; }},
           {"no origin_left", [](FugueSpan& r) { r.origin_left.reset(); }},
           {"other origin_left", [](FugueSpan& r) { r.origin_left = CompactId{5, 21}; }},
           {"origin_right", [](FugueSpan& r) { r.origin_right.reset(); }},
           {"content", [](FugueSpan& r) { r.content = RichtextChunk::text(4, 6); }},
           {"real id gap", [](FugueSpan& r) { r.real_id = CompactId{5, 30}; }},
           {"real id absent on one side", [](FugueSpan& r) { r.real_id.reset(); }},
       }) {
    FugueSpan r = continuing();
    k.change(r);
    EXPECT_FALSE(left.can_merge(r)) << k.what;
  }

  FugueSpan a = left;
  a.merge_right(continuing());
  EXPECT_EQ(a.content, RichtextChunk::text(0, 5));
  FugueSpan b = continuing();
  b.merge_left(left);
  EXPECT_EQ(b.id, left.id);
  EXPECT_EQ(b.real_id, left.real_id);
  EXPECT_EQ(b.origin_left, left.origin_left);
  EXPECT_EQ(b.content, RichtextChunk::text(0, 5));

  // Splitting and merging back is the identity; the right part continues ids.
  FugueSpan whole = a;
  FugueSpan right = a.split(2);
  EXPECT_EQ(a.content, RichtextChunk::text(0, 2));
  EXPECT_EQ(right.id, (IdFull{5, 12, 22}));
  EXPECT_EQ(right.real_id, (CompactId{5, 22}));
  EXPECT_EQ(right.origin_left, (CompactId{5, 21}));
  EXPECT_EQ(right.origin_right, whole.origin_right);
  ASSERT_TRUE(a.can_merge(right));
  a.merge_right(right);
  EXPECT_EQ(to_debug(a), to_debug(whole));

  // Unknown content splits by count; the root span has no real id.
  FugueSpan root = span_of({kPeerIdMax, 0, 0}, RichtextChunk::unknown(10));
  EXPECT_FALSE(root.real_id);
  FugueSpan rr = root.split(4);
  EXPECT_EQ(root.content, RichtextChunk::unknown(4));
  EXPECT_EQ(rr.content, RichtextChunk::unknown(6));
  EXPECT_FALSE(rr.real_id);

  EXPECT_DEATH(whole.split(5), "cannot split a span of length 5 at 5");
  EXPECT_DEATH(whole.split(0), "cannot split");
  FugueSpan high = span_of({1, 0, 0x7FFFFFFE}, RichtextChunk::unknown(3));
  EXPECT_DEATH(high.split(2), "counter overflow");
  EXPECT_DEATH(new_fugue_span({1, 0, 0x7FFFFFFF}, RichtextChunk::unknown(1)), "cannot be a CompactId");
}

TEST(CrdtRope, TypingExtendsOneLeaf) {
  Harness h;
  h.insert(1, 0, "h");
  for (char c : std::string("ello")) h.insert(1, std::uint32_t(h.text().size()), std::string(1, c));
  EXPECT_EQ(h.text(), "hello");
  ASSERT_EQ(h.rope.spans().size(), 1u);
  EXPECT_EQ(h.rope.spans()[0].content_len(), 5u);
  // Typing in the middle splits once and then extends the new leaf.
  h.insert(1, 2, "X");
  h.insert(1, 3, "Y");
  EXPECT_EQ(h.text(), "heXYllo");
  EXPECT_EQ(h.rope.spans().size(), 3u);
  EXPECT_EQ(h.rope.len(), 7u);
  EXPECT_DEATH(h.insert(1, 8, "z"), "beyond the rope length");
  CrdtRope empty;
  EXPECT_DEATH(empty.insert(1, RichtextChunk::text(0, 1), {1, 0, 0}, h.finder()), "empty tracker rope");
}

// Two ops made on the same version: the second is placed with the first
// marked future, as a replay at that version sees it.
struct Concurrent {
  std::string base;  // inserted by peer 100 first
  PeerID p1;
  std::uint32_t pos1;
  std::string t1;
  PeerID p2;
  std::uint32_t pos2;
  std::string t2;
  std::string want;
};

std::string run_concurrent(const Concurrent& c, bool swap) {
  Harness h;
  if (!c.base.empty()) h.insert(100, 0, c.base);
  auto one = [&](bool first) {
    return first ? std::tuple(c.p1, c.pos1, c.t1) : std::tuple(c.p2, c.pos2, c.t2);
  };
  auto [pa, posa, ta] = one(!swap);
  auto [pb, posb, tb] = one(swap);
  ID a = h.insert(pa, posa, ta);
  h.set_future(a, std::uint32_t(ta.size()), true);
  h.insert(pb, posb, tb);
  h.set_future(a, std::uint32_t(ta.size()), false);
  return h.text();
}

TEST(CrdtRope, ConcurrentInsertionsOrderByPeerWhicheverFirst) {
  for (const Concurrent& c : std::vector<Concurrent>{
           {"ab", 1, 1, "x", 2, 1, "y", "axyb"},
           {"ab", 2, 1, "x", 1, 1, "y", "ayxb"},
           {"ab", 1, 0, "xx", 2, 0, "yy", "xxyyab"},
           {"ab", 1, 2, "xx", 2, 2, "yy", "abxxyy"},
           {"", 3, 0, "abc", 1, 0, "de", "deabc"},
           {"abcd", 1, 1, "x", 2, 3, "y", "axbcyd"},
       }) {
    EXPECT_EQ(run_concurrent(c, false), c.want) << c.t1 << "|" << c.t2;
    EXPECT_EQ(run_concurrent(c, true), c.want) << c.t1 << "|" << c.t2 << " swapped";
  }
}

TEST(CrdtRope, RunsTypedOneByOneStaySideBySide) {
  for (bool q_first : {false, true}) {
    Harness h;
    h.insert(100, 0, "ab");
    // Peer 1 types "xyz" and peer 2 types "uvw" at position 1 concurrently,
    // each seeing only its own run.
    std::vector<std::pair<ID, std::uint32_t>> mine;
    auto type = [&](PeerID p, const std::string& s) {
      std::vector<ID> ids;
      for (std::size_t i = 0; i < s.size(); ++i) ids.push_back(h.insert(p, std::uint32_t(1 + i), std::string(1, s[i])));
      return ids;
    };
    PeerID first = q_first ? 2 : 1, second = q_first ? 1 : 2;
    auto a = type(first, first == 1 ? "xyz" : "uvw");
    h.set_future(a[0], 3, true);
    type(second, second == 1 ? "xyz" : "uvw");
    h.set_future(a[0], 3, false);
    EXPECT_EQ(h.text(), "axyzuvwb") << q_first;
  }
}

TEST(CrdtRope, NestedConcurrentInsertionKeepsItsParentsOrder) {
  // a b; q inserts y between them, then z between a and y; p, seeing only
  // a b, inserts x between a and b. Replaying y, z, x.
  for (auto [p, want] : std::vector<std::pair<PeerID, std::string>>{{1, "axzyb"}, {3, "azyxb"}}) {
    Harness h;
    h.insert(100, 0, "a");
    h.insert(100, 1, "b");
    ID y = h.insert(2, 1, "y");
    ID z = h.insert(2, 1, "z");
    EXPECT_EQ(h.text(), "azyb");
    h.set_future(y, 1, true);
    h.set_future(z, 1, true);
    h.insert(p, 1, "x");
    h.set_future(y, 1, false);
    h.set_future(z, 1, false);
    EXPECT_EQ(h.text(), want) << p;
  }
}

TEST(CrdtRope, InsertAtStartBeforeDeletedFirstLeaf) {
  Harness h;
  ID a = h.insert(1, 0, "abc");
  h.rope.delete_range(a, 0, 1, false, [](const FugueSpan&) {});
  EXPECT_EQ(h.text(), "bc");
  h.insert(2, 0, "x");
  EXPECT_EQ(h.text(true), "xabc");
  FugueSpan x = h.rope.spans()[0];
  EXPECT_FALSE(x.origin_left.has_value());
  EXPECT_EQ(x.origin_right, (CompactId{1, 0}));
}

// The right origin of an insert is the first element after it that lies
// inside the version, deleted or not: future spans in between are only
// candidates, however many leaves they fill.
TEST(CrdtRope, RightOriginSkipsFutureSpans) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;  // leaves "z" to go in at position 1
    std::string all;
    std::optional<CompactId> origin_right;
  };
  const std::vector<Case> cases = {
      {"future then active",
       [](Harness& h) {
         h.insert(1, 0, "ab");
         h.set_future(h.insert(2, 1, "X"), 1, true);
       },
       "aXzb", CompactId{1, 1}},
      {"future then deleted",
       [](Harness& h) {
         h.insert(1, 0, "abc");
         h.rope.delete_range(ID{1, 1}, 1, 1, false, [](const FugueSpan&) {});
         h.set_future(h.insert(2, 1, "XY"), 2, true);
       },
       "aXYzbc", CompactId{1, 1}},
      {"only future to the end",
       [](Harness& h) {
         h.insert(1, 0, "a");
         h.set_future(h.insert(2, 1, "XY"), 2, true);
       },
       "aXYz", std::nullopt},
      {"a hundred future leaves",
       [](Harness& h) {
         h.insert(1, 0, "ab");
         // Typed backwards: every element is a leaf of its own.
         for (int i = 0; i < 100; ++i) h.insert(2, 1, "X");
         h.set_future(ID{2, 0}, 100, true);
       },
       "a" + std::string(100, 'X') + "zb", CompactId{1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    ID z = h.insert(3, 1, "z");
    EXPECT_EQ(h.text(true), c.all);
    const FugueSpan& zs = h.rope.span(*h.leaf_of(z));
    EXPECT_EQ(zs.origin_left, (CompactId{1, 0}));
    EXPECT_EQ(zs.origin_right, c.origin_right);
  }
}

TEST(CrdtRope, DeletesMarkActiveSpansOnly) {
  Harness h;
  h.insert(1, 0, "abcdef");
  std::vector<std::string> seen;
  auto rec = [&](const FugueSpan& s) {
    seen.push_back(std::to_string(s.id.counter) + "+" + std::to_string(s.content_len()));
  };
  // Reversed delete of 3 at 1: c, b... from the highest position down, one by one.
  auto split = h.rope.delete_range(ID{1, 3}, 1, 3, true, rec);
  EXPECT_EQ(seen, (std::vector<std::string>{"3+1", "2+1", "1+1"}));
  EXPECT_EQ(h.text(), "aef");
  EXPECT_FALSE(split.empty());
  h.check();

  // A range over a deleted run and a future run: only the active spans
  // are marked, and the target counter advances over them only.
  Harness g;
  ID base = g.insert(kPeerIdMax, 0, "abcdefgh");  // content without real ids
  g.rope.delete_range(ID{9, 100}, 2, 2, false, [](const FugueSpan&) {});  // c d
  ID f = g.insert(3, 4, "XY");  // after "abef": a b [c d] e f X Y g h -> position 4 is after f
  g.set_future(f, 2, true);
  EXPECT_EQ(g.text(), "abefgh");
  seen.clear();
  g.rope.delete_range(ID{9, 200}, 1, 4, false, rec);  // b e f g
  EXPECT_EQ(g.text(), "ah");
  EXPECT_EQ(seen, (std::vector<std::string>{"1+1", "4+2", "6+1"}));
  std::vector<std::pair<std::string, std::optional<CompactId>>> got;
  for (const auto& s : g.rope.spans())
    got.push_back({g.letters.substr(std::uint32_t(s.content.start), s.content_len()) + (s.status.is_active() ? "" : "-"),
                   s.real_id});
  using R = std::vector<std::pair<std::string, std::optional<CompactId>>>;
  EXPECT_EQ(got, (R{{"a", std::nullopt},
                    {"b-", CompactId{9, 200}},
                    {"cd-", CompactId{9, 100}},
                    {"ef-", CompactId{9, 201}},
                    {"XY-", CompactId{3, 0}},
                    {"g-", CompactId{9, 203}},
                    {"h", std::nullopt}}));
  (void)base;
  g.check();

  // Nothing to delete: nothing happens; beyond the length is fatal.
  EXPECT_TRUE(g.rope.delete_range(ID{9, 0}, 0, 0, false, rec).empty());
  EXPECT_DEATH(g.rope.delete_range(ID{9, 0}, 1, 2, false, rec), "beyond the rope length");
}

TEST(CrdtRope, LeafOrder) {
  Harness h;
  std::vector<ID> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(h.insert(PeerID(1 + i % 2), std::uint32_t(i / 2), "x"));
  std::vector<LeafIndex> order;
  auto it = h.rope.tree().iter();
  while (auto l = it.next_index()) order.push_back(*l);
  ASSERT_GT(h.rope.tree().height(), 2u);
  for (std::size_t i = 0; i < order.size(); i += 7) {
    for (std::size_t j = 0; j < order.size(); j += 5) {
      auto want = i <=> j;
      EXPECT_EQ(h.rope.cmp_leaf_pos(order[i], order[j]), want) << i << " " << j;
    }
    EXPECT_EQ(h.rope.cmp_leaf_pos(order[i], std::nullopt), std::strong_ordering::less);
    EXPECT_EQ(h.rope.cmp_leaf_pos(std::nullopt, order[i]), std::strong_ordering::greater);
  }
  EXPECT_EQ(h.rope.cmp_leaf_pos(std::nullopt, std::nullopt), std::strong_ordering::equal);
}

}  // namespace
}  // namespace vael::crdt
