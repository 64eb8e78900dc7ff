/*
 * Tests splitting and pushing of delta items, the merging in SeqDelta, and compose on text and
 * list ropes. Small builders make items, and show and lshow turn a rope into one string per item,
 * so that expected results read as short lists. The last part checks compose against a plain
 * model: random deltas are applied to a vector of units one after the other, and the composed
 * delta must give the same vector in one step. Those runs also check the tree's invariants and
 * that no empty item is left behind.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crdt/delta/delta_compose.hpp"
#include "crdt/delta/seq_delta.hpp"
#include "crdt/utils/utf16.hpp"

namespace vael::crdt {
namespace {

using TItem = TextDeltaKind::Elem;
using LItem = ListDeltaKind::Elem;
using V = std::vector<std::string>;

AttrPtr style(std::initializer_list<std::pair<const char*, std::int64_t>> kv) {
  ValueMap m;
  for (auto& [k, v] : kv) m[k] = RuvoValue::from_i64(v);
  return std::make_shared<const ValueMap>(std::move(m));
}

// Prints nothing for a missing or an empty map, so the two look alike in expected strings. Keys
// are sorted because the order of the map must not decide a test. The values must be integers, as
// as_i64 is dereferenced unchecked.
std::string show_attr(const AttrPtr& a) {
  if (!a || a->empty()) return "";
  std::vector<std::string> keys;
  for (auto& [k, v] : *a) keys.push_back(k + "=" + std::to_string(*v.as_i64()));
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  for (auto& k : keys) out += (out.size() > 1 ? "," : "") + k;
  return out + "}";
}

// One string per item: "r3{bold=1}", "i:ab{..}", "i:ab|d3", "d3".
V show(const TextDeltaRope& t) {
  V out;
  t.for_each([&](const TItem& e) {
    if (auto* r = std::get_if<TItem::Retain>(&e.v)) {
      out.push_back("r" + std::to_string(r->len) + show_attr(r->attr));
      return;
    }
    auto& r = std::get<TItem::Replace>(e.v);
    std::string s;
    // Attributes are shown only beside text, so an attribute on an item that only deletes would
    // not appear. An item with neither text nor deletion gives an empty string and still fails a
    // comparison.
    if (r.value.unicode_len > 0) s = "i:" + std::string(r.value.text.as_str()) + show_attr(r.attr);
    if (r.del > 0) s += (s.empty() ? "d" : "|d") + std::to_string(r.del);
    out.push_back(s);
  });
  return out;
}

TItem ret(std::int64_t n, AttrPtr a = nullptr) { return TItem{TItem::Retain{n, std::move(a)}}; }
TItem ins(std::string s, AttrPtr a = nullptr, std::int64_t del = 0) {
  return TItem{TItem::Replace{TextDeltaValue::from(std::move(s)), std::move(a), del}};
}
TItem del(std::int64_t n) { return TextDeltaKind::delete_only(n); }

// Items go in through push, so neighbours that can merge do so here already, and the rope may hold
// fewer items than the list.
TextDeltaRope rope(std::vector<TItem> items) {
  TextDeltaRope t;
  for (auto& e : items) t.push(std::move(e));
  return t;
}

LItem lret(std::int64_t n, bool mv = false) { return LItem{LItem::Retain{n, {mv}}}; }
LItem lins(std::vector<std::int64_t> xs, std::int64_t d = 0, bool mv = false) {
  ListDeltaValue v;
  for (auto x : xs) v.values.push_back(RuvoValue::from_i64(x));
  return LItem{LItem::Replace{std::move(v), {mv}, d}};
}
// Unlike show, this always prints the brackets and the deletion count, as in "[12]d0", with an "m"
// for the move flag. Values are written without separators, so tests that compare these strings
// use single digits.
V lshow(const ListDeltaRope& t) {
  V out;
  t.for_each([&](const LItem& e) {
    if (auto* r = std::get_if<LItem::Retain>(&e.v)) {
      out.push_back("r" + std::to_string(r->len) + (r->attr.from_move ? "m" : ""));
      return;
    }
    auto& r = std::get<LItem::Replace>(e.v);
    std::string s = "[";
    for (auto& x : r.value.values) s += std::to_string(*x.as_value()->as_i64());
    s += "]" + std::string(r.attr.from_move ? "m" : "") + "d" + std::to_string(r.del);
    out.push_back(s);
  });
  return out;
}

// Cuts [1,2] deleting 3 inside the value, at its end and inside the deletion. At 4 the left keeps
// both values and 4 - 2 = 2 deletions, and the right keeps 1.
TEST(DeltaItem, SplitsAReplaceAcrossValueAndDeletion) {
  struct Case {
    std::uint64_t at;
    V left, right;
  } cases[] = {{1, {"[1]d0"}, {"[2]d3"}}, {2, {"[12]d0"}, {"[]d3"}}, {4, {"[12]d2"}, {"[]d1"}}};
  for (const auto& c : cases) {
    LItem e = lins({1, 2}, 3, true);
    LItem r = ListDeltaKind::split(e, c.at);
    ListDeltaRope l, rr;
    l.push(e);
    rr.push(r);
    auto strip = [](V v) {  // the delete-only rest takes the default attribute
      for (auto& s : v) std::erase(s, 'm');
      return v;
    };
    EXPECT_EQ(strip(lshow(l)), c.left) << c.at;
    // A cut at 1 leaves a value on the right, which keeps the move flag. From 2 on the right part
    // only deletes, and its flag must be gone.
    EXPECT_EQ(lshow(rr), c.at >= 2 ? c.right : V{"[2]md3"}) << c.at;
  }
}

// Covers both sides of the cap: 4 + 5 = 9 values stay two items, 4 + 4 = 8 become one.
TEST(DeltaRope, PushKeepsListItemsWithinEightElements) {
  ListDeltaRope a;
  a.push(lins({1, 2, 3, 4}));
  a.push(lins({5, 6, 7, 8, 9}));
  EXPECT_EQ(lshow(a), (V{"[1234]d0", "[56789]d0"}));
  ListDeltaRope b;
  b.push(lins({1, 2, 3, 4}));
  b.push(lins({5, 6, 7, 8}));
  EXPECT_EQ(lshow(b), (V{"[12345678]d0"}));
  ListDeltaRope c;  // a delete after a moved insert stays apart
  c.push(lins({1}, 0, true));
  c.push(lins({}, 2));
  EXPECT_EQ(lshow(c), (V{"[1]md0", "[]d2"}));
}

TEST(DeltaRope, TextPushJoinsOnlyAdjoiningSlicesOrWithinRoom) {
  AppendOnlyBytes buf;
  // Pushed one after the other into one buffer, the two slices adjoin, so their views can join
  // without copying.
  BytesSlice ab = buf.push_str("ab"), cd = buf.push_str("cd");
  TextDeltaRope shared;
  shared.push(TItem{TItem::Replace{TextDeltaValue::from_slice(StringSlice::shared(ab)), nullptr, 0}});
  shared.push(TItem{TItem::Replace{TextDeltaValue::from_slice(StringSlice::shared(cd)), nullptr, 0}});
  EXPECT_EQ(show(shared), (V{"i:abcd"}));

  // Neither owned string has room for the other, so equal attributes alone do not join them.
  TextDeltaRope tight = rope({ins("ab"), ins("cd")});
  EXPECT_EQ(show(tight), (V{"i:ab", "i:cd"}));
  TextDeltaRope roomy;
  // Room for 8 bytes holds all 4, so the second text is appended in place.
  roomy.push(TItem{TItem::Replace{TextDeltaValue::from_slice(StringSlice::owned("ab", 8)), nullptr, 0}});
  roomy.push(ins("cd"));
  EXPECT_EQ(show(roomy), (V{"i:abcd"}));

  // The last two keeps carry separate maps with the same content and still merge to 2 + 1 = 3, so
  // attributes compare by content.
  TextDeltaRope styled = rope({ret(2, style({{"b", 1}})), ret(2, style({{"i", 1}})), ret(1, style({{"i", 1}}))});
  EXPECT_EQ(show(styled), (V{"r2{b=1}", "r3{i=1}"}));
  EXPECT_EQ(TextDeltaRope{}.root_cache(), (Len{0, 0}));
}

TEST(SeqDelta, InsertGoesBeforeATrailingDeletion) {
  using Item = SeqDeltaItem;
  SeqDelta d;
  d.push({Item::Retain{3}});
  d.push({Item::Delete{2}});
  d.push({Item::Insert{SliceWithId{SliceRange{5, 7}, std::nullopt, IdFull{1, 0, 0}}}});
  ASSERT_EQ(d.items().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Item::Retain>(d.items()[0].v));
  EXPECT_TRUE(std::holds_alternative<Item::Insert>(d.items()[1].v));
  EXPECT_EQ(std::get<Item::Delete>(d.items()[2].v).del, 2u);
  d.push({Item::Delete{1}});
  EXPECT_EQ(std::get<Item::Delete>(d.items()[2].v).del, 3u);
  // A continuing range of the same peer joins the insert before the deletion.
  d.push({Item::Insert{SliceWithId{SliceRange{7, 9}, std::nullopt, IdFull{1, 2, 2}}}});
  ASSERT_EQ(d.items().size(), 3u);
  EXPECT_EQ(std::get<SliceRange>(std::get<Item::Insert>(d.items()[1].v).insert.values), (SliceRange{5, 9}));
  // Range and counters would follow on, but the peer differs, so this insert stays separate and
  // makes four items.
  d.push({Item::Insert{SliceWithId{SliceRange{9, 10}, std::nullopt, IdFull{2, 4, 4}}}});
  EXPECT_EQ(d.items().size(), 4u);
}

// Each row composes b onto a and lists the expected items of a.
TEST(Compose, TextTable) {
  AttrPtr bold = style({{"bold", 1}}), italic = style({{"italic", 1}});
  struct Case {
    const char* name;
    std::vector<TItem> a, b;
    V want;
  };
  // In "deletion past the end", the 10 deletions remove the 3 kept units, cancel the 2 inserted
  // ones and leave 5 beyond the end, which gives 3 + 5 = 8. In "replace across the end", one of
  // the 5 deletions cancels "b" and 4 remain.
  std::vector<Case> cases = {
      {"retain into retain", {ret(5)}, {ret(2), ins("x")}, {"r2", "i:x", "r3"}},
      {"retain past the end", {ret(2)}, {ret(5)}, {"r5"}},
      {"style over an insert", {ins("ab", bold)}, {ret(1, italic)}, {"i:a{bold=1,italic=1}", "i:b{bold=1}"}},
      {"style stops before a deletion", {ins("ab", nullptr, 3)}, {ret(2, bold)}, {"i:ab{bold=1}", "d3"}},
      {"deletion outside the range", {del(2), ret(3)}, {del(1)}, {"d2", "d1", "r2"}},
      {"deletion past the end", {ret(3), ins("xy")}, {del(10)}, {"d8"}},
      {"owned halves rejoin", {ins("abc")}, {ret(1), del(1)}, {"i:ac"}},
      {"insert cancelled", {ins("ab")}, {del(2)}, {}},
      {"replace across the end", {ins("ab")}, {ret(1), ins("X", nullptr, 5)}, {"i:aX|d4"}},
      {"insert after a deletion", {del(3)}, {ins("x")}, {"i:x|d3"}},  // joined: the deletion has room
      {"scalar positions", {ins("é€x")}, {ret(2), del(1)}, {"i:é€"}},
      {"empty A copies B", {}, {ret(2), ins("q"), ret(4)}, {"r2", "i:q", "r4"}},
      {"append at the end", {ins("a")}, {ret(1), ins("b")}, {"i:a", "i:b"}},
      {"zero retain does nothing", {ins("ab")}, {ret(0, bold)}, {"i:ab"}},
  };
  for (auto& c : cases) {
    TextDeltaRope a = rope(c.a), b = rope(c.b);
    compose(a, b);
    EXPECT_EQ(show(a), c.want) << c.name;
    EXPECT_EQ(a.check_invariants(), "") << c.name;
  }
  // Two halves of one buffer slice do not adjoin once the middle is gone.
  AppendOnlyBytes buf;
  TextDeltaRope a;
  a.push(TItem{TItem::Replace{TextDeltaValue::from_slice(StringSlice::shared(buf.push_str("abc"))), nullptr, 0}});
  compose(a, rope({ret(1), del(1)}));
  EXPECT_EQ(show(a), (V{"i:a", "i:c"}));
}

// A keep with the move flag marks the inserted values it covers and leaves their number alone.
TEST(Compose, ListMoveFlagSpreadsOverAnInsert) {
  ListDeltaRope a, b;
  a.push(lins({1, 2, 3}));
  b.push(lret(3, true));
  compose(a, b);
  EXPECT_EQ(lshow(a), (V{"[123]md0"}));
}

// ---- model: apply_delta(A∘B, s) = apply_delta(B, apply_delta(A, s)) ---------------------------

struct Unit {
  std::string ch;
  ValueMap attr;
  // Attributes are compared as map values, the same way attrs_equal does for maps that are not
  // empty.
  friend bool operator==(const Unit& a, const Unit& b) {
    return a.ch == b.ch && RuvoValue::from_map(a.attr) == RuvoValue::from_map(b.attr);
  }
};

// The reference meaning of a text delta, worked out unit by unit without the rope's own
// operations, so that compose is checked against something independent.
std::vector<Unit> apply_delta(const TextDeltaRope& d, const std::vector<Unit>& s) {
  std::vector<Unit> out;
  std::size_t at = 0;
  d.for_each([&](const TItem& e) {
    if (auto* r = std::get_if<TItem::Retain>(&e.v)) {
      for (std::int64_t k = 0; k < r->len; ++k) {
        // A keep past the end of s yields placeholder units. random_delta stays within its length,
        // so the model runs do not reach this case.
        Unit u = at < s.size() ? s[at] : Unit{"_", {}};
        ++at;
        if (r->attr)
          for (auto& [key, v] : *r->attr) u.attr[key] = v;
        out.push_back(std::move(u));
      }
      return;
    }
    auto& r = std::get<TItem::Replace>(e.v);
    std::string_view t = r.value.text.as_str();
    for (std::int64_t k = 0; k < r.value.unicode_len; ++k) {
      // Finds the bytes of the k-th scalar, since one scalar can take several bytes and each must
      // become one unit.
      auto b = *unicode_to_utf8_offset(t, std::uint64_t(k)), f = *unicode_to_utf8_offset(t, std::uint64_t(k + 1));
      out.push_back(Unit{std::string(t.substr(b, f - b)), r.attr ? *r.attr : ValueMap{}});
    }
    // Deletion consumes source units without output, after the inserted text has been written.
    at += std::size_t(r.del);
  });
  // Units beyond the end of the delta are kept unchanged, as if a keep followed.
  for (; at < s.size(); ++at) out.push_back(s[at]);
  return out;
}

// A random delta over a sequence of n units.
TextDeltaRope random_delta(std::mt19937& rng, std::int64_t n, AppendOnlyBytes& buf) {
  // The pieces take one to four bytes per scalar, and "bc" holds two scalars, so mixing up bytes
  // and scalars would show.
  static const char* pieces[] = {"a", "é", "€", "😀", "bc"};
  TextDeltaRope t;
  std::int64_t left = n;
  auto maybe_style = [&]() -> AttrPtr {
    int k = int(rng() % 4);
    if (k == 0) return nullptr;
    // With two keys and the values 0 and 1, styles of a and b often meet on the same key with
    // different values, which tests overriding.
    return style({{k == 1 ? "b" : "i", std::int64_t(rng() % 2)}});
  };
  // Runs until all n units are covered, then sometimes goes on, so that inserts at the very end
  // occur too. Keeps and deletions are clipped to the units left.
  while (left > 0 || rng() % 3 == 0) {
    int op = int(rng() % 3);
    if (op == 0) {
      std::int64_t k = std::min<std::int64_t>(left, 1 + rng() % 3);
      if (k > 0) t.push(ret(k, maybe_style()));
      left -= k;
    } else if (op == 1) {
      std::string s;
      for (int k = 1 + int(rng() % 3); k > 0; --k) s += pieces[rng() % 5];
      std::int64_t d = std::min<std::int64_t>(left, rng() % 3);
      // Mixes views of the common buffer with owned strings that have 0 to 7 spare bytes, so both
      // ways of joining text, and their refusals, come up.
      StringSlice text = rng() % 2 ? StringSlice::shared(buf.push_str(s)) : StringSlice::owned(s, s.size() + rng() % 8);
      t.push(TItem{TItem::Replace{TextDeltaValue::from_slice(std::move(text)), maybe_style(), d}});
      left -= d;
    } else {
      std::int64_t k = std::min<std::int64_t>(left, 1 + rng() % 3);
      if (k > 0) t.push(del(k));
      left -= k;
    }
    if (left == 0 && rng() % 2) break;
  }
  return t;
}

// The seed fixes the whole run, so the number in a failure message is enough to repeat it.
TEST(Compose, TextModel) {
  AppendOnlyBytes buf;
  for (int seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Unit> s;
    // Gives each unit its own letter, so a misplaced or lost unit changes the result.
    for (int k = int(rng() % 12); k > 0; --k) s.push_back(Unit{std::string(1, char('k' + k)), {}});
    TextDeltaRope a = random_delta(rng, std::int64_t(s.size()), buf);
    // b is made for the length of the middle state, and both expected results are taken before
    // compose changes a.
    auto mid = apply_delta(a, s);
    TextDeltaRope b = random_delta(rng, std::int64_t(mid.size()), buf);
    auto want = apply_delta(b, mid);
    compose(a, b);
    ASSERT_EQ(apply_delta(a, s), want) << "seed " << seed;
    ASSERT_EQ(a.check_invariants(), "") << seed;
    // An ASSERT inside the lambda ends only that call, so the walk goes on to the next item.
    a.for_each([&](const TItem& e) { ASSERT_GT(TextDeltaKind::leaf_cache(e).delta_len, 0) << seed; });
  }
}

// The list counterpart of the model: a unit is a value with its move flag.
std::vector<std::pair<std::int64_t, bool>> apply_delta(const ListDeltaRope& d, const std::vector<std::pair<std::int64_t, bool>>& s) {
  std::vector<std::pair<std::int64_t, bool>> out;
  std::size_t at = 0;
  d.for_each([&](const LItem& e) {
    if (auto* r = std::get_if<LItem::Retain>(&e.v)) {
      for (std::int64_t k = 0; k < r->len; ++k, ++at) {
        auto u = at < s.size() ? s[at] : std::pair<std::int64_t, bool>{-1, false};
        // A keep can set the flag but not clear it, matching ListDeltaKind::apply_attr.
        u.second = u.second || r->attr.from_move;
        out.push_back(u);
      }
      return;
    }
    auto& r = std::get<LItem::Replace>(e.v);
    for (auto& v : r.value.values) out.push_back({*v.as_value()->as_i64(), r.attr.from_move});
    at += std::size_t(r.del);
  });
  for (; at < s.size(); ++at) out.push_back(s[at]);
  return out;
}

// Works like random_delta, with `next` shared between calls so that the values inserted by a and b
// are all different.
ListDeltaRope random_list_delta(std::mt19937& rng, std::int64_t n, std::int64_t& next) {
  ListDeltaRope t;
  std::int64_t left = n;
  while (left > 0 || rng() % 3 == 0) {
    int op = int(rng() % 3);
    std::int64_t k = std::min<std::int64_t>(left, 1 + rng() % 4);
    if (op == 0) {
      if (k > 0) t.push(lret(k, rng() % 3 == 0));
      left -= k;
    } else if (op == 1) {
      std::vector<std::int64_t> xs;
      // Takes 1 to 8 fresh values, since one item may hold no more than kListDeltaCap.
      for (int j = 1 + int(rng() % 8); j > 0; --j) xs.push_back(next++);
      std::int64_t d = std::min<std::int64_t>(left, rng() % 3);
      t.push(lins(xs, d, rng() % 3 == 0));
      left -= d;
    } else {
      if (k > 0) t.push(lins({}, k));
      left -= k;
    }
    if (left == 0 && rng() % 2) break;
  }
  return t;
}

TEST(Compose, ListModel) {
  for (int seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    // Source values stay below 20 and inserted ones start at 100, so the origin of a value is
    // visible in a failure.
    std::int64_t next = 100;
    std::vector<std::pair<std::int64_t, bool>> s;
    for (int k = int(rng() % 20); k > 0; --k) s.push_back({k, false});
    ListDeltaRope a = random_list_delta(rng, std::int64_t(s.size()), next);
    auto mid = apply_delta(a, s);
    ListDeltaRope b = random_list_delta(rng, std::int64_t(mid.size()), next);
    auto want = apply_delta(b, mid);
    compose(a, b);
    ASSERT_EQ(apply_delta(a, s), want) << "seed " << seed;
    ASSERT_EQ(a.check_invariants(), "") << seed;
    a.for_each([&](const LItem& e) {
      ASSERT_GT(ListDeltaKind::leaf_cache(e).delta_len, 0) << seed;
      // Composing must not join values beyond the cap either, which neither the model nor the
      // length check would notice.
      if (auto* r = std::get_if<LItem::Replace>(&e.v)) {
        ASSERT_LE(r->value.values.size(), kListDeltaCap);
      }
    });
  }
}

}  // namespace
}  // namespace vael::crdt
