/*
 * Builds small rich-text deltas, composes or edits them, and compares the result with expected
 * strings or with a plain model. Single elements come from short builders, rrope pushes them into
 * a rope, and rshow turns the rope back into readable pieces. The random test applies delta A to a
 * list of units, then B to that result, and requires the composed delta to reach the same list in
 * one go. Since compose changes its first argument in place, the separate results have to be
 * computed before it runs.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/delta/delta_compose.hpp"
#include "crdt/utils/utf16.hpp"

namespace vael::crdt {
namespace {

using RItem = RichtextDeltaKind::Elem;
using V = std::vector<std::string>;

RItem rret(std::int64_t n) { return RItem{RItem::Retain{n, nullptr}}; }
// One element both inserts c and deletes del units of the base at the same spot, so an insert with
// del 2 shows as "|d2" after its text.
RItem rins(TextChunk c, std::int64_t del = 0) { return RItem{RItem::Replace{RichDeltaValue{RichtextRopeItem{c}}, nullptr, del}}; }
RItem ranchor(const StyleOpRef& s, AnchorType t, std::int64_t del = 0) {
  return RItem{RItem::Replace{RichDeltaValue{RichtextRopeItem{StyleAnchor{s, t}}}, nullptr, del}};
}
RItem rdel(std::int64_t n) { return RichtextDeltaKind::delete_only(n); }

// Two calls give equal contents at different addresses. The model compares styles by address, so
// it tells them apart.
StyleOpRef bold_style() {
  return std::make_shared<const StyleOp>(StyleOp{1, 9, 0, InternalString::intern("bold"), RuvoValue::from_bool(true), {}});
}

// "r3", "i:ab@1.0|d2", "<bold", "bold>", "d3".
V rshow(const RichtextDeltaRope& t) {
  V out;
  t.for_each([&](const RItem& e) {
    if (auto* r = std::get_if<RItem::Retain>(&e.v)) {
      out.push_back("r" + std::to_string(r->len));
      return;
    }
    auto& r = std::get<RItem::Replace>(e.v);
    std::string s;
    if (const TextChunk* c = r.value.item.text()) {
      // A pure deletion carries an empty chunk, which leaves s empty here and makes the deletion
      // print as "d3" without the bar.
      if (c->unicode_len > 0)
        s = "i:" + std::string(c->text()) + "@" + std::to_string(c->id.peer) + "." + std::to_string(c->id.counter);
    } else {
      const StyleAnchor& a = *r.value.item.anchor();
      s = a.is_start() ? "<" + std::string(a.style->key.as_str()) : std::string(a.style->key.as_str()) + ">";
    }
    if (r.del > 0) s += (s.empty() ? "d" : "|d") + std::to_string(r.del);
    out.push_back(s);
  });
  return out;
}

RichtextDeltaRope rrope(std::vector<RItem> items) {
  RichtextDeltaRope t;
  // Pushing may join an element to the one before it, so the rope can end up with fewer elements
  // than items.
  for (auto& e : items) t.push(std::move(e));
  return t;
}

TEST(RichtextDelta, ChunksJoinOnlyWhenTheyContinue) {
  AppendOnlyBytes buf;
  TextChunk ab = TextChunk::from_slice(buf.push_str("ab"), IdFull{1, 0, 0});
  // Counter 2 follows the 0 and 1 of "ab" and the byte is pushed right after, so both conditions
  // for joining hold. The next chunk keeps the bytes adjacent but jumps to counter 9.
  TextChunk c = TextChunk::from_slice(buf.push_str("c"), IdFull{1, 2, 2});
  TextChunk d_gap = TextChunk::from_slice(buf.push_str("d"), IdFull{1, 9, 9});
  // Continuing ids and bytes join, deletions add; a gap in the ids or a
  // style anchor stays apart; keeps always join.
  EXPECT_EQ(rshow(rrope({rins(ab, 2), rins(c, 1), rins(d_gap)})), (V{"i:abc@1.0|d3", "i:d@1.9"}));
  auto s = bold_style();
  EXPECT_EQ(rshow(rrope({ranchor(s, AnchorType::Start), ranchor(s, AnchorType::End), rret(2), rret(3)})),
            (V{"<bold", "bold>", "r5"}));
  // Pure deletions are two empty chunks over fresh buffers: they only add
  // up when one goes inside the other.
  RichtextDeltaRope dels = rrope({rdel(2)});
  dels.insert_at(Cursor{*dels.last_leaf(), 0}, rdel(3));
  EXPECT_EQ(rshow(dels), (V{"d5"}));
}

TEST(RichtextDelta, ComposeTable) {
  AppendOnlyBytes buf;
  auto s = bold_style();
  TextChunk abc = TextChunk::from_slice(buf.push_str("abc"), IdFull{1, 0, 0});
  // Two characters in three bytes, with ids that go on from "abc" (0 to 2), so the cases show both
  // joining and counting by character.
  TextChunk de = TextChunk::from_slice(buf.push_str("dé"), IdFull{1, 3, 3});
  TextChunk x = TextChunk::from_slice(buf.push_str("x"), IdFull{2, 0, 0});
  struct Case {
    const char* name;
    std::vector<RItem> a, b;
    V want;
  };
  // B's positions count A's output. For the delete past A's end, A yields two kept units and "x";
  // deleting 5 turns the two keeps into deletions, drops "x" altogether and takes two more base
  // units, hence "d4".
  std::vector<Case> cases = {
      {"middle cut keeps the ids of the right part", {rins(abc)}, {rret(1), rdel(1)}, {"i:a@1.0", "i:c@1.2"}},
      {"an insert continuing A's chunk joins it", {rins(abc)}, {rret(3), rins(de)}, {"i:abcdé@1.0"}},
      {"an insert inside a chunk splits it", {rins(abc)}, {rret(1), rins(x)}, {"i:a@1.0", "i:x@2.0", "i:bc@1.1"}},
      {"an anchor counts one unit", {ranchor(s, AnchorType::Start), rins(x), ranchor(s, AnchorType::End)}, {rdel(1)}, {"i:x@2.0", "bold>"}},
      {"deleting past A's end", {rret(2), rins(x)}, {rdel(5)}, {"d4"}},
      {"a keep restyles nothing", {rins(abc, 2)}, {rret(3)}, {"i:abc@1.0|d2"}},
      {"insert after A's deletion", {rdel(3)}, {rins(x)}, {"d3", "i:x@2.0"}},
      {"scalar positions", {rins(de)}, {rret(1), rdel(1)}, {"i:d@1.3"}},
  };
  for (auto& c : cases) {
    RichtextDeltaRope a = rrope(c.a), b = rrope(c.b);
    compose(a, b);
    EXPECT_EQ(rshow(a), c.want) << c.name;
    EXPECT_EQ(a.check_invariants(), "") << c.name;
  }
}

TEST(RichtextDelta, InsertValueAtJoinsSplitsAndExtends) {
  AppendOnlyBytes buf;
  TextChunk ab = TextChunk::from_slice(buf.push_str("ab"), IdFull{1, 0, 0});
  TextChunk c = TextChunk::from_slice(buf.push_str("c"), IdFull{1, 2, 2});
  TextChunk x = TextChunk::from_slice(buf.push_str("x"), IdFull{2, 0, 0});
  TextChunk y = TextChunk::from_slice(buf.push_str("y"), IdFull{3, 0, 0});
  RichtextDeltaRope t;
  // The delta is still empty, so a keep of 2 has to be added to reach position 2.
  insert_value_at(t, 2, RichDeltaValue{RichtextRopeItem{ab}});
  EXPECT_EQ(rshow(t), (V{"r2", "i:ab@1.0"}));
  insert_value_at(t, 4, RichDeltaValue{RichtextRopeItem{c}});  // continues "ab"
  // The delta now spans 2 + 3 units, so position 7 needs another keep of 2 before "x".
  insert_value_at(t, 7, RichDeltaValue{RichtextRopeItem{x}});  // past the end
  insert_value_at(t, 1, RichDeltaValue{RichtextRopeItem{y}});  // inside a keep
  EXPECT_EQ(rshow(t), (V{"r1", "i:y@3.0", "r1", "i:abc@1.0", "r2", "i:x@2.0"}));
  EXPECT_EQ(t.check_invariants(), "");
}

// ---- model: apply(A∘B, s) = apply(B, apply(A, s)) ---------------------------------------------

// One unit of rich text: a character with its id, or a style anchor.
struct RUnit {
  std::string ch;
  IdFull id;
  const StyleOp* style = nullptr;
  AnchorType type = AnchorType::Start;
  friend bool operator==(const RUnit& a, const RUnit& b) {
    return a.ch == b.ch && a.id == b.id && a.style == b.style && a.type == b.type;
  }
};

std::vector<RUnit> units_of(const RichtextRopeItem& item) {
  // An anchor is one unit with no character, matching the single unit it takes up in a delta.
  if (const StyleAnchor* a = item.anchor()) return {RUnit{"", IdFull{}, a->style.get(), a->anchor_type}};
  const TextChunk& c = *item.text();
  std::vector<RUnit> out;
  std::string_view t = c.text();
  for (std::int32_t k = 0; k < c.unicode_len; ++k) {
    auto b = *unicode_to_utf8_offset(t, std::uint64_t(k)), f = *unicode_to_utf8_offset(t, std::uint64_t(k + 1));
    // Lamport and counter both advance by one per character, not per byte, so a chunk cut in two
    // must still give the same units.
    out.push_back(RUnit{std::string(t.substr(b, f - b)), IdFull{c.id.peer, c.id.lamport + std::uint32_t(k), c.id.counter + k}});
  }
  return out;
}

std::vector<RUnit> apply_delta(const RichtextDeltaRope& d, const std::vector<RUnit>& s) {
  std::vector<RUnit> out;
  std::size_t at = 0;
  d.for_each([&](const RItem& e) {
    if (auto* r = std::get_if<RItem::Retain>(&e.v)) {
      // A keep that runs past the end of s yields "_" units, so the output still has the kept
      // length.
      for (std::int64_t k = 0; k < r->len; ++k, ++at) out.push_back(at < s.size() ? s[at] : RUnit{"_", IdFull{}});
      return;
    }
    auto& r = std::get<RItem::Replace>(e.v);
    for (auto& u : units_of(r.value.item)) out.push_back(u);
    // Deleted units are skipped after the insert is written, so an element's new content stands
    // where the deleted units were.
    at += std::size_t(r.del);
  });
  // Whatever the delta doesn't reach is kept, as if it ended in a keep of the rest.
  for (; at < s.size(); ++at) out.push_back(s[at]);
  return out;
}

// Chunks of peer 1 are cut from one run of bytes and ids, so consecutive
// ones continue each other and merge; peer 2's never do.
struct ChunkSource {
  AppendOnlyBytes buf;
  std::uint32_t next1 = 0, next2 = 0;
  std::vector<StyleOpRef> styles{bold_style(), bold_style()};
  TextChunk next(std::mt19937& rng) {
    static const char* pieces[] = {"a", "é", "😀", "bc"};
    std::string s;
    for (int k = 1 + int(rng() % 3); k > 0; --k) s += pieces[rng() % 4];
    bool continuing = rng() % 2;
    std::uint32_t& n = continuing ? next1 : next2;
    // Both peers share one buffer, so two peer 1 chunks have touching bytes only if no peer 2
    // chunk was made between them.
    TextChunk c = TextChunk::from_slice(buf.push_str(s), IdFull{continuing ? 1u : 2u, n, Counter(n)});
    // Peer 2 skips one id after each chunk: after "bc" at 0 the next starts at 3, not 2.
    n += std::uint32_t(c.unicode_len) + (continuing ? 0 : 1);
    return c;
  }
};

RichtextDeltaRope random_rich_delta(std::mt19937& rng, std::int64_t n, ChunkSource& src) {
  RichtextDeltaRope t;
  // Counts base units not yet kept or deleted. Keeps and deletions are capped by it, so the delta
  // never reaches past n; once it is 0, only inserts can still be added.
  std::int64_t left = n;
  while (left > 0 || rng() % 3 == 0) {
    int op = int(rng() % 4);
    std::int64_t k = std::min<std::int64_t>(left, 1 + rng() % 3);
    std::int64_t d = std::min<std::int64_t>(left, rng() % 3);
    if (op == 0) {
      if (k > 0) t.push(rret(k));
      left -= k;
    } else if (op == 1) {
      t.push(rins(src.next(rng), d));
      left -= d;
    } else if (op == 2) {
      t.push(ranchor(src.styles[rng() % 2], rng() % 2 ? AnchorType::Start : AnchorType::End, d));
      left -= d;
    } else {
      if (k > 0) t.push(rdel(k));
      left -= k;
    }
    if (left == 0 && rng() % 2) break;
  }
  return t;
}

TEST(RichtextDelta, ComposeModel) {
  // Shared by all seeds, so chunk ids depend on the seeds run before, and a seed run alone gets
  // other ids.
  ChunkSource src;
  for (int seed = 0; seed < 600; ++seed) {
    std::mt19937 rng(seed);
    std::vector<RUnit> s;
    for (int k = int(rng() % 14); k > 0; --k) {
      if (k % 5 == 0) {
        s.push_back(RUnit{"", IdFull{}, src.styles[0].get(), AnchorType::End});
      } else {
        // Peer 7 makes no inserts, so a base character can't be mistaken for an inserted one.
        s.push_back(RUnit{std::string(1, char('k' + k)), IdFull{7, std::uint32_t(k), k}});
      }
    }
    RichtextDeltaRope a = random_rich_delta(rng, std::int64_t(s.size()), src);
    auto mid = apply_delta(a, s);
    // B is sized to A's output, not to s, because it applies after A.
    RichtextDeltaRope b = random_rich_delta(rng, std::int64_t(mid.size()), src);
    auto want = apply_delta(b, mid);
    compose(a, b);
    ASSERT_EQ(apply_delta(a, s), want) << "seed " << seed;
    ASSERT_EQ(a.check_invariants(), "") << seed;
    // Pieces cut down to nothing must not stay in the rope. The assertion returns from the lambda
    // only, so the remaining elements are still visited.
    a.for_each([&](const RItem& e) { ASSERT_GT(RichtextDeltaKind::leaf_cache(e).delta_len, 0) << seed; });
  }
}

}  // namespace
}  // namespace vael::crdt
