#include "crdt/state/richtext_container_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt/container/richtext/richtext_delta.hpp"

namespace vael::crdt {
namespace {

using RichItem = RichtextDeltaKind::Elem;

// The applied result of a diff the test knows to fit.
TextDeltaRope must(std::expected<TextDeltaRope, CrdtError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : TextDeltaRope{};
}
void must(std::expected<void, CrdtError> r) {
  if (!r) ADD_FAILURE() << r.error().message();
}

StyleOpRef style(const char* key, std::uint8_t info = 1, Lamport lamport = 1) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, 9, Counter(lamport), InternalString(key), RuvoValue::from_bool(true), TextStyleInfo{info}});
}

// Builds a rich-text diff item by item.
struct Diff {
  AppendOnlyBytes* buf;
  RichtextDeltaRope rope;
  Diff& retain(std::int64_t n) {
    push_retain(rope, n);
    return *this;
  }
  Diff& text(std::string_view s, IdFull id) {
    push_insert(rope, RichtextRopeItem{TextChunk::from_slice(buf->push_str(s), id)});
    return *this;
  }
  Diff& anchor(const StyleOpRef& s, AnchorType t) {
    rope.push(RichItem{RichItem::Replace{RichDeltaValue{RichtextRopeItem{StyleAnchor{s, t}}}, nullptr, 0}});
    return *this;
  }
  Diff& del(std::int64_t n) {
    rope.push(RichItem{RichItem::Replace{RichDeltaValue{RichtextRopeItem{TextChunk::empty()}}, nullptr, n}});
    return *this;
  }
};

// "r3", "r2{bold}", "i:ab{bold}", "d2" per item.
std::vector<std::string> show(const TextDeltaRope& d) {
  std::vector<std::string> out;
  auto keys = [](const std::shared_ptr<const ValueMap>& a) {
    if (!a || a->empty()) return std::string();
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : *a) m[k] = v.is_null() ? "=null" : "";
    std::string s = "{";
    for (const auto& [k, v] : m) s += (s.size() > 1 ? "," : "") + k + v;
    return s + "}";
  };
  auto it = d.iter();
  while (const auto* e = it.next()) {
    if (const auto* r = std::get_if<TextDeltaKind::Elem::Retain>(&e->v)) {
      out.push_back("r" + std::to_string(r->len) + keys(r->attr));
      continue;
    }
    const auto& r = std::get<TextDeltaKind::Elem::Replace>(e->v);
    if (r.value.text.byte_len() != 0) out.push_back("i:" + std::string(r.value.text.as_str()) + keys(r.attr));
    if (r.del) out.push_back("d" + std::to_string(r.del));
  }
  return out;
}

using V = std::vector<std::string>;

struct TextContainer : ::testing::Test {
  AppendOnlyBytes buf;
  RichtextContainerState c;
  Diff diff() { return Diff{&buf, {}}; }
  void load(std::string_view text) { must(c.apply_text_delta(diff().text(text, {1, 0, 0}).rope)); }
};

TEST_F(TextContainer, EventsOfPlainEdits) {
  load("abcde");
  EXPECT_EQ(show(must(c.apply_diff(diff().retain(3).text("X", {2, 0, 0}).rope))), (V{"r3", "i:X"}));
  EXPECT_EQ(show(must(c.apply_diff(diff().retain(1).del(2).rope))), (V{"r1", "d2"}));
  EXPECT_EQ(c.state().to_string(), "aXde");
  // Inserted text takes the styles in force where it lands.
  c.state().mark(0, 4, style("bold"));
  EXPECT_EQ(show(must(c.apply_diff(diff().retain(3).text("Y", {2, 1, 1}).rope))), (V{"r2", "i:Y{bold}"}));
}

TEST_F(TextContainer, AnchorPairsBecomeStyledRetains) {
  load("abcde");
  auto s = style("bold");
  V got = show(must(c.apply_diff(diff().anchor(s, AnchorType::Start).retain(3).anchor(s, AnchorType::End).rope)));
  EXPECT_EQ(got, (V{"r3{bold}"}));
  EXPECT_EQ(c.state().to_string(), "abcde");
  EXPECT_EQ(c.state().len(PosType::Entity), 7u);
  // Only the End arrives: the style runs from the Start already there.
  auto t = style("link", 1, 2);
  must(c.apply_text_delta(diff().retain(2).anchor(t, AnchorType::Start).rope));  // after "a"
  got = show(must(c.apply_diff(diff().retain(5).anchor(t, AnchorType::End).rope)));
  EXPECT_EQ(got, (V{"r1", "r2{bold,link}"}));
  EXPECT_GE(c.change_count(), 4u);
}

TEST_F(TextContainer, DeletingAnEndAnchorRestylesTheTextBefore) {
  load("abcdef");
  auto s = style("bold");
  must(c.apply_text_delta(diff().retain(1).anchor(s, AnchorType::Start).retain(3).anchor(s, AnchorType::End).rope));
  // a [ b c d ] e f: remove "d" and the End anchor. Only what the style
  // covered is restyled.
  V got = show(must(c.apply_diff(diff().retain(4).del(2).rope)));
  EXPECT_EQ(got, (V{"r1", "r2{bold=null}", "d1"}));
  EXPECT_EQ(c.state().to_string(), "abcef");
  // Another style of the key still covering the text keeps its value.
  RichtextContainerState d;
  must(d.apply_text_delta(diff().text("abcdef", {1, 0, 0}).rope));
  auto outer = style("bold", 1, 1), inner = style("bold", 1, 2);
  d.state().mark(0, 6, outer);        // [ a b c d e f ]
  d.state().mark(2, 4, inner);        // [ a [ b c ] d e f ]; entities 0..9
  got = show(must(d.apply_diff(diff().retain(4).del(2).rope)));  // c and the inner End
  EXPECT_EQ(got, (V{"r1", "r1{bold}", "d1"}));
}

// An End whose Start is missing when it is applied (a malformed peer
// change) is refused before anything changes, with and without an event.
TEST_F(TextContainer, EndWithoutItsStartIsRefused) {
  load("abcde");
  auto s = style("bold"), other = style("bold", 1, 2);
  must(c.apply_text_delta(diff().retain(1).anchor(s, AnchorType::Start).rope));  // a [ b c d e
  struct Case {
    const char* what;
    RichtextDeltaRope d;
  } cases[] = {
      {"no Start of that style", std::move(diff().retain(4).anchor(other, AnchorType::End).rope)},
      {"its Start deleted earlier in the diff", std::move(diff().retain(1).del(1).retain(2).anchor(s, AnchorType::End).rope)},
      {"its Start only after it", std::move(diff().retain(3).anchor(other, AnchorType::End).anchor(other, AnchorType::Start).rope)},
  };
  for (auto& k : cases) {
    std::uint64_t changes = c.change_count();
    auto e = c.apply_diff(k.d);
    ASSERT_FALSE(e) << k.what;
    EXPECT_EQ(e.error().kind(), CrdtError::Kind::DecodeError) << k.what;
    EXPECT_EQ(e.error().text(), "Style start not found") << k.what;
    auto t = c.apply_text_delta(k.d);
    ASSERT_FALSE(t) << k.what;
    EXPECT_EQ(t.error().text(), "Style start not found") << k.what;
    EXPECT_EQ(c.state().len(PosType::Entity), 6u) << k.what;
    EXPECT_EQ(c.change_count(), changes) << k.what;
  }
  // A delete before the Start, or one after the End, leaves the pair intact.
  RichtextContainerState d;
  must(d.apply_text_delta(diff().text("abcde", {1, 0, 0}).anchor(s, AnchorType::Start).rope));
  must(d.apply_text_delta(diff().del(1).retain(5).anchor(s, AnchorType::End).rope));
  EXPECT_EQ(show(must(d.apply_diff(diff().retain(2).anchor(other, AnchorType::Start).retain(1).anchor(other, AnchorType::End).del(1).rope))),
            (V{"r2", "r1{bold}", "d1"}));
}

TEST_F(TextContainer, LocalOps) {
  c.apply_local_op(ListOp(ListOp::InsertText{buf.push_str("abcdefg"), 0, 7, 0}), {1, 0, 0});
  ListOp::Delete back{ID{1, 0}, DeleteSpan{5, -3}};
  c.apply_local_op(ListOp(back), {1, 7, 7});
  EXPECT_EQ(c.state().to_string(), "abcg");
  ListOp::Delete fwd{ID{1, 0}, DeleteSpan{1, 2}};
  c.apply_local_op(ListOp(fwd), {1, 10, 10});
  EXPECT_EQ(c.state().to_string(), "ag");
  c.apply_local_op(ListOp(ListOp::StyleStart{0, 1, InternalString("bold"), RuvoValue::from_bool(true), 5}), {3, 20, 4});
  c.apply_local_op(ListOp(ListOp::StyleEnd{}), {3, 21, 5});
  EXPECT_EQ(c.state().len(PosType::Entity), 4u);
  auto first = c.state().tree().to_vec()[0];
  ASSERT_TRUE(first.anchor());
  EXPECT_EQ(first.anchor()->style->peer, 3u);
  EXPECT_EQ(first.anchor()->style->cnt, 4);
  EXPECT_EQ(first.anchor()->style->lamport, 20u);
  EXPECT_TRUE(first.anchor()->style->info.expand_after());
  EXPECT_DEATH(c.apply_local_op(ListOp(ListOp::Insert{SliceRange{0, 1}, 0}), {1, 0, 0}), "list insert or move");
}

TEST_F(TextContainer, UnloadedTextGrowsWithoutBuildingItsTree) {
  RichtextStateLoader l;
  RichtextState::push_item_pairing_styles(l, RichtextRopeItem{TextChunk::from_slice(buf.push_str("abc"), {1, 0, 0})});
  RichtextContainerState u(std::move(l));
  must(u.apply_text_delta(diff().retain(3).text("de", {2, 0, 0}).rope));
  ASSERT_FALSE(u.is_loaded());
  EXPECT_EQ(u.loader()->pos, 5u);
  must(u.apply_text_delta(diff().retain(1).text("X", {3, 0, 0}).rope));  // not at the end
  ASSERT_TRUE(u.is_loaded());
  EXPECT_EQ(u.state().to_string(), "aXbcde");
}

// Many scattered deletes on a large plain rope rebuild it in one pass, and
// end as the same text as when applied one by one.
TEST_F(TextContainer, LargePlainDiffsRebuild) {
  auto big = [&] {
    RichtextStateLoader l;
    for (int i = 0; i < 300; ++i)
      RichtextState::push_item_pairing_styles(
          l, RichtextRopeItem{TextChunk::from_slice(buf.push_str("ab"), {PeerID(i + 1), 0, 0})});
    return RichtextContainerState(std::move(l));
  };
  auto scattered = [&](int n, bool overrun) {
    Diff d = diff();
    for (int i = 0; i < n; ++i) d.retain(1).del(i + 1 == n && overrun ? 2 : 1);
    return d;
  };
  struct Case {
    std::uint64_t edits, covered, nodes;
    bool pays;
  } cases[] = {
      {300, 600, 330, true},    // 300 x 9 = 2700 >= 4 x 630
      {300, 600, 2, false},     // 300 x 2 = 600 < 4 x 302
      {255, 600, 330, false},   // too few edits
      {300, 9600, 330, true},   // 32 entities per edit still dense
      {300, 9900, 330, false},  // 33 are not
      {300, 0, 330, true},
  };
  for (const auto& k : cases)
    EXPECT_EQ(text_delta_rebuild_pays(k.edits, k.covered, k.nodes), k.pays) << k.edits << " " << k.covered << " " << k.nodes;
  RichtextContainerState r = big();
  std::uint64_t nodes = std::uint64_t(r.state().tree().node_count()) + r.state().tree().leaf_count();
  EXPECT_TRUE(text_delta_rebuild_pays(300, 600, nodes)) << nodes;
  must(r.apply_text_delta(scattered(300, false).rope));
  EXPECT_EQ(r.state().to_string(), std::string(300, 'a'));
  EXPECT_EQ(r.state().tree().check_invariants(), "");
  // The same diff one edit at a time (an event never rebuilds) ends equal.
  RichtextContainerState one = big();
  (void)must(one.apply_diff(scattered(300, false).rope));
  EXPECT_EQ(one.state().tree().to_vec().size(), r.state().tree().to_vec().size());
  for (std::uint64_t i = 0; i < 300; i += 37)
    EXPECT_EQ(r.state().id_at_pos(i, PosType::Unicode), one.state().id_at_pos(i, PosType::Unicode)) << i;
  EXPECT_EQ(r.state().id_at_pos(299, PosType::Unicode), std::optional<ID>(ID{300, 0}));
  // A diff past the end is refused before anything changes, on every path:
  // the rebuild, item by item (a style anchor), a rope of two nodes, and the
  // lazy append to an unloaded state.
  auto refuses = [&](RichtextContainerState& o, const RichtextDeltaRope& d, const char* text, const char* what) {
    std::string before = o.state().to_string();
    std::uint64_t changes = o.change_count();
    auto r = o.apply_text_delta(d);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeError) << what;
    EXPECT_EQ(r.error().text(), text) << what;
    auto e = o.apply_diff(d);
    ASSERT_FALSE(e) << what;
    EXPECT_EQ(e.error().text(), text) << what;
    EXPECT_EQ(o.state().to_string(), before) << what;
    EXPECT_EQ(o.change_count(), changes) << what;
  };
  {
    RichtextContainerState o = big();
    refuses(o, scattered(300, true).rope, "Delta delete exceeds source length", "rebuild");
  }
  {
    RichtextContainerState o = big();
    Diff d = scattered(300, true);
    d.anchor(style("bold"), AnchorType::Start);
    refuses(o, d.rope, "Delta delete exceeds source length", "item by item");
  }
  RichtextContainerState small;
  must(small.apply_text_delta(diff().text(std::string(600, 'x'), {1, 0, 0}).rope));
  refuses(small, scattered(300, true).rope, "Delta delete exceeds source length", "two nodes");
  refuses(small, diff().retain(601).rope, "Delta retain exceeds source length", "retain");
  {
    RichtextContainerState lazy = big();
    Diff d = diff();
    d.retain(600).text("zz", {999, 0, 0}).retain(1);
    auto r = lazy.apply_text_delta(d.rope);
    ASSERT_FALSE(r);
    EXPECT_FALSE(lazy.is_loaded());
    EXPECT_EQ(lazy.loader()->pos, 600u);  // nothing appended
  }
}

TEST(ComposeText, FollowsTheSecondOverTheFirst) {
  auto attrs = [](const char* k) {
    return std::make_shared<const ValueMap>(ValueMap{{k, RuvoValue::from_bool(true)}});
  };
  TextDeltaRope a, b;
  push_retain(a, 2);
  push_insert(a, "xyz");
  a.push(TextDeltaKind::Elem{TextDeltaKind::Elem::Replace{TextDeltaValue::from(""), nullptr, 3}});
  push_retain(b, 3, attrs("bold"));
  b.push(TextDeltaKind::Elem{TextDeltaKind::Elem::Replace{TextDeltaValue::from(""), nullptr, 1}});
  push_retain(b, 2, attrs("i"));
  // a: keep 2, insert xyz, delete 3; b: bold 3, delete 1 (the y), italic 2.
  EXPECT_EQ(show(compose_text(a, b)), (V{"r2{bold}", "i:x{bold}", "i:z{i}", "d3", "r1{i}"}));
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

// Applies a text event (Event positions) to the plain text it describes.
std::u32string apply_event(const std::u32string& before, const TextDeltaRope& event) {
  std::u32string out;
  std::size_t at = 0;
  auto it = event.iter();
  while (const auto* e = it.next()) {
    if (const auto* r = std::get_if<TextDeltaKind::Elem::Retain>(&e->v)) {
      out += before.substr(at, std::size_t(r->len));
      at += std::size_t(r->len);
      continue;
    }
    const auto& r = std::get<TextDeltaKind::Elem::Replace>(e->v);
    for (char c : r.value.text.as_str()) out += char32_t(c);
    at += std::size_t(r.del);
  }
  return out + before.substr(std::min(at, before.size()));
}

std::u32string plain(const RichtextState& s) {
  std::u32string out;
  for (char c : s.to_string()) out += char32_t(c);
  return out;
}

// Random diffs with inserts, deletes and style pairs: the event, applied to
// the text before, gives the text after; with and without events the states
// end equal.
TEST(RichtextContainerState, EventsReplayOntoTheOldText) {
  std::mt19937 rng(5);
  AppendOnlyBytes buf;
  for (int round = 0; round < 10; ++round) {
    RichtextContainerState with, without;
    Counter next = 0;
    Lamport styles = 1;
    for (int step = 0; step < 40; ++step) {
      std::uint64_t len = with.state().len(PosType::Entity);
      Diff d{&buf, {}};
      std::uint64_t p = 0;
      std::optional<StyleOpRef> open;
      for (int k = 0; k < 4; ++k) {
        std::uint64_t skip = len > p ? rng() % (len - p + 1) : 0;
        d.retain(std::int64_t(skip));
        p += skip;
        switch (rng() % 3) {
          case 0: {
            std::string t(rng() % 3 + 1, char('a' + rng() % 26));
            d.text(t, IdFull{PeerID(rng() % 3 + 1), Lamport(next), next});
            next += Counter(t.size());
            len += t.size();
            p += t.size();
            break;
          }
          case 1: {
            std::uint64_t n = std::min<std::uint64_t>(rng() % 3 + 1, len - p);
            if (n == 0) break;
            d.del(std::int64_t(n));
            len -= n;
            break;
          }
          default:
            if (!open) {
              open = style(rng() % 2 ? "bold" : "link", std::uint8_t(rng() % 2 ? 1 : 5), styles++);
              d.anchor(*open, AnchorType::Start);
            } else {
              d.anchor(*open, AnchorType::End);
              open.reset();
            }
            len += 1;
            p += 1;
        }
      }
      if (open) d.anchor(*open, AnchorType::End);
      std::u32string before = plain(with.state());
      TextDeltaRope event = must(with.apply_diff(d.rope));
      must(without.apply_text_delta(d.rope));
      ASSERT_EQ(apply_event(before, event), plain(with.state())) << round << "/" << step;
      ASSERT_EQ(with.state().to_string(), without.state().to_string()) << round << "/" << step;
      ASSERT_EQ(with.state().len(PosType::Entity), without.state().len(PosType::Entity));
      ASSERT_EQ(with.state().tree().check_invariants(), "");
    }
  }
}

}  // namespace
}  // namespace vael::crdt
