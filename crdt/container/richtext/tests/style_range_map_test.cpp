/*
 * Checks the map that records which styles cover which text positions, together with the style
 * config, the per-key op sets and the helpers that walk or strip runs. The map tests build runs
 * with annotate, apply an insert, a delete or a removal, and compare the runs, which layout turns
 * into short strings. A new map is one unstyled run of kInitialLen, far longer than the ranges
 * used here, so expected layouts end in "rest". The last test drops the strings and replays random
 * edits against a plain vector of sets, one per position.
 */
#include "crdt/container/richtext/style_range_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crdt/container/richtext/style_config.hpp"

namespace vael::crdt {
namespace {

// The counter is taken from the Lamport, so key, Lamport and peer are enough to name an op. Two
// calls with the same arguments give separate objects that count as the same op, which several
// tests below rely on. The default info byte 1 sets neither expand flag.
StyleOpRef op(const char* key, Lamport lamport, PeerID peer = 1, std::int64_t value = 1, std::uint8_t info = 1) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, Counter(lamport), InternalString(key), RuvoValue::from_i64(value), TextStyleInfo{info}});
}

// The runs up to the first one reaching past `upto`, as "len:key@lamport,..".
std::vector<std::string> layout(const StyleRangeMap& m, std::int64_t upto = 1000) {
  std::vector<std::string> out;
  std::int64_t at = 0;
  auto it = m.tree().iter();
  while (const StyleRangeElem* e = it.next()) {
    // Sorted by key, so the text doesn't depend on the order in which the styles container yields
    // its entries.
    std::map<std::string, std::string> keys;
    for (const auto& [k, set] : e->styles.styles) {
      std::string s;
      // Lamports are joined in the set's own order, so "bold@5+7" also shows that the op with
      // Lamport 5 comes before the one with 7.
      for (const auto& o : set.ops()) s += (s.empty() ? "" : "+") + std::to_string(o->lamport);
      keys[std::string(k.as_str())] = s;
    }
    // A run is called "rest" when its end passes `upto`, so expected values needn't spell out the
    // huge tail. A run that ends exactly on `upto` still prints its length, and the loop goes on
    // to the next one.
    std::string r = at + e->len > upto ? "rest" : std::to_string(e->len);
    for (const auto& [k, s] : keys) r += " " + k + "@" + s;
    out.push_back(r);
    at += e->len;
    if (at > upto) break;
  }
  return out;
}

std::map<std::string, std::int64_t> values(const StyleAttrMap& m) {
  std::map<std::string, std::int64_t> out;
  // The dereference needs an integer value, which holds for the ops made by op() above.
  for (const auto& [k, a] : m) out[std::string(k.as_str())] = *a.value.as_i64();
  return out;
}

TEST(StyleConfig, DefaultsAndExpandFlags) {
  StyleConfigMap c = default_style_config();
  EXPECT_EQ(c.size(), 7u);
  struct Case {
    const char* key;
    // nullopt means that the key must be missing from the defaults, as with "size".
    std::optional<std::uint8_t> byte;
  } cases[] = {{"bold", 1}, {"italic", 1}, {"underline", 1}, {"link", 3}, {"highlight", 3},
               {"comment", 3}, {"code", 3}, {"size", std::nullopt}};
  for (const auto& k : cases) {
    auto got = c.get(k.key);
    ASSERT_EQ(got.has_value(), k.byte.has_value()) << k.key;
    if (got) {
      EXPECT_EQ(got->data, *k.byte) << k.key;
    }
  }
  EXPECT_FALSE(c.get_default().has_value());
  // The rows separate the bits: 0x03 adds only bit 1 to 0x01 and turns on before, 0x05 adds only
  // bit 2 and turns on after. 0xFE has bit 0 clear and still reports both, so bit 0 plays no part
  // in either flag.
  struct Flags {
    std::uint8_t data;
    bool before, after;
  } flags[] = {{0x01, false, false}, {0x03, true, false}, {0x05, false, true}, {0xFE, true, true}};
  for (const auto& f : flags) {
    EXPECT_EQ(TextStyleInfo{f.data}.expand_before(), f.before) << int(f.data);
    EXPECT_EQ(TextStyleInfo{f.data}.expand_after(), f.after) << int(f.data);
  }
  EXPECT_EQ(to_debug(TextStyleInfo{0x05}), "TextStyleInfo { data: \"0b00000101\", expand_before: false, expand_after: true }");
}

TEST(Styles, OrderWinnerAndEquality) {
  Styles s;
  s.add(op("bold", 9, 1, 90));
  s.add(op("bold", 7, 1, 70));
  s.add(op("bold", 9, 1, 91));  // same (lamport, peer): the same element
  const auto& set = s.styles.at(InternalString("bold"));
  ASSERT_EQ(set.size(), 2u);
  // Lamport 9 was added first, yet 7 stands in front: the set sorts its ops and doesn't keep the
  // order of arrival.
  EXPECT_EQ(set.ops()[0]->lamport, 7u);
  // 90 and not 91: adding an op that is already present keeps the first one. Lamport 9 then beats
  // 7 for the key's value.
  EXPECT_EQ(values(s.to_value_map()), (std::map<std::string, std::int64_t>{{"bold", 90}}));
  // Equal Lamport: the greater peer wins.
  Styles t;
  t.add(op("link", 4, 9, 1));
  t.add(op("link", 4, 2, 2));
  auto attrs = t.to_value_map();
  EXPECT_EQ(attrs.at(InternalString("link")).peer, 9u);
  EXPECT_EQ(attrs.at(InternalString("link")).lamport, 4u);

  auto a = op("bold", 1), b = op("bold", 2), i = op("italic", 1);
  auto styles = [](std::vector<StyleOpRef> ops) {
    Styles out;
    for (auto& o : ops) out.add(o);
    return out;
  };
  // Equality looks at the contents of the ops, not at their pointers or the order of adding. Value
  // and info count too, although the set treats two ops with equal Lamport and peer as one
  // element.
  struct Case {
    const char* name;
    Styles x, y;
    bool eq;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"same ops", styles({a, i}), styles({i, a}), true},
      {"equal copies", styles({a}), styles({op("bold", 1)}), true},
      {"value differs", styles({a}), styles({op("bold", 1, 1, 2)}), false},
      {"info differs", styles({a}), styles({op("bold", 1, 1, 1, 3)}), false},
      {"set lengths differ", styles({a, b}), styles({a}), false},
      {"keys differ", styles({a}), styles({i}), false},
      {"key counts differ", styles({a, i}), styles({a}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Styles::eq(c.x, c.y), c.eq) << c.name;
    // Compared both ways round, since a check that walks only the keys of one side would miss an
    // extra key on the other, as with {bold, italic} against {bold}.
    EXPECT_EQ(Styles::eq(c.y, c.x), c.eq) << c.name;
  }
}

TEST(StyleRangeMap, InsertBeforeAnyStyleChangesNothing) {
  StyleRangeMap m;
  // The address is compared: an insert that finds no style hands back the shared empty object.
  EXPECT_EQ(&m.insert(5, 3), &empty_styles());
  EXPECT_EQ(layout(m), (std::vector<std::string>{"rest"}));
  EXPECT_EQ(m.total_len(), std::uint64_t(StyleRangeMap::kInitialLen));
  m.delete_range(0, 4);  // also a no-op before the first style
  EXPECT_EQ(m.total_len(), std::uint64_t(StyleRangeMap::kInitialLen));
  EXPECT_TRUE(m.attrs_for_insert(3).empty());
}

TEST(StyleRangeMap, AnnotateSplitsAndAddsOnce) {
  StyleRangeMap m;
  auto s = op("bold", 5);
  m.annotate(2, 6, s);
  m.annotate(2, 6, s);  // the same op twice: one element per set
  m.annotate(4, 8, op("bold", 7));
  // The ranges 2..6 and 4..8 overlap in 4..6, so that run alone holds both ops, and the cuts fall
  // at 2, 4, 6 and 8.
  EXPECT_EQ(layout(m), (std::vector<std::string>{"2", "2 bold@5", "2 bold@5+7", "2 bold@7", "rest"}));
  EXPECT_EQ(m.tree().check_invariants(), "");
  // The change sink tiles the range with the runs' attributes after it.
  AnnotateSink sink;
  // Set to the start of the annotated range, which is where the first record has to begin.
  sink.pos = 1;
  m.annotate(1, 5, op("italic", 3), &sink);
  ASSERT_EQ(sink.records.size(), 3u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
  for (const auto& r : sink.records) bounds.emplace_back(r.start, r.end);
  // Italic over 1..5 cuts the unstyled run at 1 and the bold@5+7 run at 5, while 2..4 is covered
  // whole. That leaves three pieces with no gap between them.
  EXPECT_EQ(bounds, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 4}, {4, 5}}));
  EXPECT_EQ(values(sink.records[2].attributes), (std::map<std::string, std::int64_t>{{"bold", 1}, {"italic", 1}}));
  // Both bold ops carry the value 1, so the values can't show which one won; the Lamport does.
  EXPECT_EQ(sink.records[2].attributes.at(InternalString("bold")).lamport, 7u);
  EXPECT_DEATH(m.annotate(0, std::uint64_t(StyleRangeMap::kInitialLen) + 1, s), "beyond the map");
}

TEST(StyleRangeMap, InsertTakesStylesCoveringBothNeighbours) {
  auto s = op("bold", 5), t = op("link", 6);
  // The new text gets the styles common to the runs on either side of `pos`. It grows the run it
  // falls into, or the right-hand run if that one equals the common part. An equal left-hand run
  // is not extended: at 4 the common part is bold, and the layout shows "2 bold@5" followed by a
  // separate "1 bold@5".
  struct Case {
    const char* name;
    std::uint64_t pos, len;
    std::vector<std::string> want;
    std::set<std::string> returned;
  } cases[] = {
      // runs before: [0,2) none, [2,4) bold, [4,6) bold+link, [6,8) link
      {"inside a run grows it", 3, 1, {"2", "3 bold@5", "2 bold@5 link@6", "2 link@6", "rest"}, {"bold"}},
      {"after an unstyled run", 2, 1, {"2", "1", "2 bold@5", "2 bold@5 link@6", "2 link@6", "rest"}, {}},
      {"right run equals the common part", 6, 2, {"2", "2 bold@5", "2 bold@5 link@6", "4 link@6", "rest"}, {"link"}},
      {"common part of its own", 4, 1, {"2", "2 bold@5", "1 bold@5", "2 bold@5 link@6", "2 link@6", "rest"}, {"bold"}},
      {"at 0 joins an unstyled first run", 0, 3, {"5", "2 bold@5", "2 bold@5 link@6", "2 link@6", "rest"}, {}},
      {"after the last style", 8, 2, {"2", "2 bold@5", "2 bold@5 link@6", "2 link@6", "rest"}, {}},
  };
  for (const auto& c : cases) {
    StyleRangeMap m;
    m.annotate(2, 6, s);
    m.annotate(4, 8, t);
    const Styles& got = m.insert(c.pos, c.len);
    std::set<std::string> keys;
    for (const auto& [k, v] : got.styles) keys.insert(std::string(k.as_str()));
    EXPECT_EQ(keys, c.returned) << c.name;
    EXPECT_EQ(layout(m), c.want) << c.name;
    EXPECT_EQ(m.tree().check_invariants(), "") << c.name;
  }
  // A styled first run gets an unstyled run in front.
  StyleRangeMap m;
  m.annotate(0, 3, s);
  // Position 0 has no left neighbour, so nothing can be common to both sides and the text stays
  // plain although bold starts right there.
  EXPECT_TRUE(m.insert(0, 2).has_no_key());
  EXPECT_EQ(layout(m), (std::vector<std::string>{"2", "3 bold@5", "rest"}));
}

TEST(StyleRangeMap, AttrsForInsert) {
  StyleRangeMap m;
  EXPECT_TRUE(m.attrs_for_insert(4).empty());
  // Bold covers 0..4 and link 2..6, with different values so that a mix-up of keys would show.
  m.annotate(0, 4, op("bold", 5, 1, 11));
  m.annotate(2, 6, op("link", 6, 1, 22));
  using V = std::map<std::string, std::int64_t>;
  EXPECT_EQ(values(m.attrs_for_insert(0)), V{});
  EXPECT_EQ(values(m.attrs_for_insert(1)), (V{{"bold", 11}}));
  EXPECT_EQ(values(m.attrs_for_insert(2)), (V{{"bold", 11}}));  // both neighbours hold bold
  EXPECT_EQ(values(m.attrs_for_insert(3)), (V{{"bold", 11}, {"link", 22}}));
  // Left of 4 are bold and link, right of it only link, so link is what remains. At 6 the right
  // side is unstyled and nothing remains.
  EXPECT_EQ(values(m.attrs_for_insert(4)), (V{{"link", 22}}));
  EXPECT_EQ(values(m.attrs_for_insert(6)), V{});
  // Asking changes nothing.
  EXPECT_EQ(layout(m), (std::vector<std::string>{"2 bold@5", "2 bold@5 link@6", "2 link@6", "rest"}));
}

TEST(StyleRangeMap, DeleteShortensOrRemovesRunsWithoutMerging) {
  // For 3..8 the first bold run keeps position 2, the plain run 5..7 goes, and the last bold run
  // keeps one position. The two leftovers then sit side by side with equal styles and must stay
  // two runs.
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<std::string> want;
  } cases[] = {
      // runs before: [0,2) none, [2,5) bold, [5,7) none, [7,9) bold
      {"inside a run", 2, 4, {"2", "1 bold@5", "2", "2 bold@5", "rest"}},
      {"a whole run", 5, 7, {"2", "3 bold@5", "2 bold@5", "rest"}},
      {"across runs", 3, 8, {"2", "1 bold@5", "1 bold@5", "rest"}},
      {"empty range", 3, 3, {"2", "3 bold@5", "2", "2 bold@5", "rest"}},
  };
  for (const auto& c : cases) {
    StyleRangeMap m;
    auto s = op("bold", 5);
    // The same op is put on both ranges, so that the runs left by a delete are equal and a
    // wrongful merge would be seen.
    m.annotate(2, 5, s);
    m.annotate(7, 9, s);
    m.delete_range(c.start, c.end);
    EXPECT_EQ(layout(m), c.want) << c.name;
    EXPECT_EQ(m.total_len(), std::uint64_t(StyleRangeMap::kInitialLen) - (c.end - c.start)) << c.name;
    EXPECT_EQ(m.tree().check_invariants(), "") << c.name;
  }
}

TEST(StyleRemovalTracker, EndAnchorTakesItsStyleLeftward) {
  StyleRangeMap m;
  auto s = op("bold", 5);
  m.annotate(4, 10, s);
  // Cuts bold into 4..7 with link and 7..10 without, so taking bold off has to pass through two
  // runs.
  m.annotate(4, 7, op("link", 6));
  // The tracker begins at position 7 and moves on by one for each drained anchor. The two Start
  // anchors only advance it, to 9.
  StyleRemovalTracker t{&m, 7};
  t.on_drained(RichtextRopeItem{StyleAnchor{op("link", 6), AnchorType::Start}});  // pos 7
  t.on_drained(RichtextRopeItem{StyleAnchor{op("x", 1), AnchorType::Start}});     // pos 8
  EXPECT_FALSE(t.touched());
  t.on_drained(RichtextRopeItem{StyleAnchor{s, AnchorType::End}});  // pos 9
  // From position 9 bold comes off the runs 7..10 and 4..7, and the walk ends at the run before 4,
  // which doesn't hold it.
  EXPECT_EQ(t.start, 4u);  // where bold starts, not the unstyled run before it
  EXPECT_EQ(t.end, 9u);
  EXPECT_EQ(t.pos, 10u);
  // The stripped run 7..10 stays a run of its own, "3", and is not joined to the unstyled tail.
  // Link on 4..7 is untouched.
  EXPECT_EQ(layout(m), (std::vector<std::string>{"4", "3 link@6", "3", "rest"}));
  // Without a map only the end is recorded.
  StyleRemovalTracker bare{nullptr, 3};
  bare.on_drained(RichtextRopeItem{StyleAnchor{s, AnchorType::End}});
  EXPECT_FALSE(bare.touched());
  EXPECT_EQ(bare.end, 3u);
}

// Only runs that carry a style come out, at their absolute ranges; the
// unstyled ones still count.
TEST(StyledRangeIter, YieldsStyledRunsOnly) {
  StyleRangeMap m;
  EXPECT_FALSE(StyledRangeIter(m).next().has_value());  // one unstyled run
  m.annotate(3, 5, op("bold", 5));
  m.annotate(9, 10, op("italic", 6));  // runs 3, 2 bold, 4, 1 italic, rest
  StyledRangeIter it(m);
  std::vector<std::string> got;
  while (auto r = it.next()) {
    std::string keys;
    for (const auto& [k, v] : r->elem->styles.styles) keys += std::string(k.as_str());
    got.push_back(std::to_string(r->start) + "-" + std::to_string(r->end) + " " + keys);
    EXPECT_EQ(r->end - r->start, std::uint64_t(r->elem->len));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"3-5 bold", "9-10 italic"}));
  EXPECT_FALSE(it.next().has_value());  // and stays used up
  // A run whose style was taken off again yields nothing.
  m.remove_style_leftward(9, *op("italic", 6));
  // The removal above was given a newly made op, so the stored one is found by its identity and
  // not by its pointer. Only bold is left to yield.
  StyledRangeIter again(m);
  ASSERT_TRUE(again.next().has_value());
  EXPECT_FALSE(again.next().has_value());
}

// Random annotates, inserts and deletes against a per-position model: text
// inserted at p carries what covers both p - 1 and p.
TEST(StyleRangeMap, MatchesPerPositionModel) {
  // A fixed seed repeats the same edits in each run, so the round and step printed on failure can
  // be reached again.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    StyleRangeMap m;
    // The model covers only the front of the map, 40 plain positions at first. What lies beyond it
    // in the map is the unstyled tail.
    std::vector<std::set<Lamport>> model(40);
    std::vector<StyleOpRef> ops;
    for (int step = 0; step < 60; ++step) {
      std::uint64_t n = model.size();
      // Both bounds may equal n or each other, so empty ranges and edits at the model's end occur
      // as well.
      std::uint64_t a = rng() % (n + 1), b = rng() % (n + 1);
      if (a > b) std::swap(a, b);
      switch (rng() % 3) {
        case 0: {
          // Lamports count up from 1 and don't repeat within a round, so the model can stand for
          // an op by its Lamport alone.
          auto o = op(rng() % 2 ? "bold" : "link", Lamport(ops.size() + 1));
          ops.push_back(o);
          m.annotate(a, b, o);
          for (auto i = a; i < b; ++i) model[i].insert(o->lamport);
          break;
        }
        case 1: {
          std::uint64_t len = rng() % 3 + 1;
          m.insert(a, len);
          // Before the first style the map ignores inserts, so the model must skip them too or the
          // lengths would drift apart. The delete case follows the same rule.
          if (!m.has_style()) break;
          std::set<Lamport> both;
          // At 0 there is no left neighbour, and at n the right neighbour is the unstyled tail, so
          // the common set is empty in both cases. The test also keeps model[a - 1] and model[a]
          // in bounds.
          if (a > 0 && a < n)
            std::set_intersection(model[a - 1].begin(), model[a - 1].end(), model[a].begin(), model[a].end(),
                                  std::inserter(both, both.end()));
          model.insert(model.begin() + std::ptrdiff_t(a), len, both);
          break;
        }
        default:
          if (!m.has_style()) break;
          m.delete_range(a, b);
          model.erase(model.begin() + std::ptrdiff_t(a), model.begin() + std::ptrdiff_t(b));
      }
      ASSERT_EQ(m.tree().check_invariants(), "") << round << "/" << step;
      std::vector<std::set<Lamport>> got;
      auto it = m.tree().iter();
      while (const StyleRangeElem* e = it.next()) {
        std::set<Lamport> here;
        for (const auto& [k, set] : e->styles.styles)
          for (const auto& o : set.ops()) here.insert(o->lamport);
        // Runs are spread out into positions and cut at the model's size, since the tail runs far
        // past it. Run boundaries therefore don't matter in the comparison.
        for (std::int64_t i = 0; i < e->len && got.size() < model.size(); ++i) got.push_back(here);
        if (got.size() == model.size()) break;
      }
      ASSERT_EQ(got, model) << round << "/" << step;
    }
  }
}

}  // namespace
}  // namespace vael::crdt
