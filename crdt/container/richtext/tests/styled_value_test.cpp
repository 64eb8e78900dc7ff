#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crdt/container/richtext/richtext_state.hpp"

namespace vael::crdt {
namespace {

StyleOpRef style(const char* key, RuvoValue value = RuvoValue::from_bool(true), Counter cnt = 1) {
  return std::make_shared<const StyleOp>(StyleOp{Lamport(cnt), 9, cnt, InternalString(key), std::move(value), TextStyleInfo{1}});
}

RichtextRopeItem text(AppendOnlyBytes& buf, std::string_view s, Counter c) {
  return {TextChunk::from_slice(buf.push_str(s), IdFull{1, Lamport(c), c})};
}
RichtextRopeItem start(const StyleOpRef& s) { return {StyleAnchor{s, AnchorType::Start}}; }
RichtextRopeItem end(const StyleOpRef& s) { return {StyleAnchor{s, AnchorType::End}}; }

// "ab", Start, "cd", End, "ef": the style over "cd", loaded from items.
RichtextState bold_cd(AppendOnlyBytes& buf, const StyleOpRef& bold) {
  RichtextStateLoader l;
  for (auto& item : {text(buf, "ab", 0), start(bold), text(buf, "cd", 2), end(bold), text(buf, "ef", 4)})
    RichtextState::push_item_pairing_styles(l, item);
  return RichtextState::from_loader(std::move(l));
}

// The styled value as "text{key=value,..}" per item.
std::vector<std::string> value_of(const RichtextState& s) {
  std::vector<std::string> out;
  TextDeltaRope v = s.collect_value_with_styles();
  auto it = v.iter();
  while (const auto* e = it.next()) {
    const auto& r = std::get<TextDeltaKind::Elem::Replace>(e->v);
    EXPECT_EQ(r.del, 0);
    std::string item(r.value.text.as_str());
    if (r.attr) {
      std::map<std::string, std::string> sorted;
      for (const auto& [k, val] : *r.attr) sorted[k] = to_debug(val);
      item += "{";
      for (const auto& [k, val] : sorted) item += k + "=" + val + ",";
      item += "}";
    }
    out.push_back(item);
  }
  return out;
}

TEST(RichtextStateLoader, PairsAnchorsIntoRanges) {
  AppendOnlyBytes buf;
  auto s = style("bold");
  RichtextStateLoader l;
  RichtextState::push_item_pairing_styles(l, start(s));
  RichtextState::push_item_pairing_styles(l, text(buf, "abc", 0));
  RichtextState::push_item_pairing_styles(l, end(s));
  ASSERT_EQ(l.style_ranges.size(), 1u);
  EXPECT_EQ(l.style_ranges[0].start, 0u);
  EXPECT_EQ(l.style_ranges[0].end, 5u);
  EXPECT_EQ(l.style_ranges[0].style, s);
  EXPECT_TRUE(l.open_starts.empty());
  EXPECT_EQ(l.pos, 5u);
  RichtextState st = RichtextState::from_loader(std::move(l));
  EXPECT_EQ(value_of(st), (std::vector<std::string>{"abc{bold=Bool(true),}"}));

  RichtextStateLoader bad;
  EXPECT_DEATH(RichtextState::push_item_pairing_styles(bad, end(s)), "Style start not found");
}

TEST(RichtextState, StyledValueTakesEachRunsAttributes) {
  AppendOnlyBytes buf;
  auto bold = style("bold");
  RichtextState st = bold_cd(buf, bold);
  EXPECT_EQ(value_of(st), (std::vector<std::string>{"ab", "cd{bold=Bool(true),}", "ef"}));
  {
    TextDeltaRope v = st.collect_value_with_styles();
    const auto& first = std::get<TextDeltaKind::Elem::Replace>(v.get_elem(*v.first_leaf())->v);
    EXPECT_TRUE(first.value.text.is_shared());  // the value shares the rope's bytes
  }

  // A style whose text is gone leaves its anchors side by side: the text
  // after them takes nothing from it. The plain neighbours stay two items,
  // since their bytes no longer touch and joining them would copy.
  st.drain_by_entity_index(3, 2);
  EXPECT_EQ(value_of(st), (std::vector<std::string>{"ab", "ef"}));

  // A winning null value is reported as null; the later op wins per key.
  RichtextStateLoader n;
  auto link1 = style("link", RuvoValue::from_i64(1), 1), link_null = style("link", RuvoValue::null(), 2);
  for (auto& item : {start(link1), start(link_null), text(buf, "xy", 10), end(link_null), text(buf, "z", 12), end(link1)})
    RichtextState::push_item_pairing_styles(n, item);
  RichtextState ns = RichtextState::from_loader(std::move(n));
  EXPECT_EQ(value_of(ns), (std::vector<std::string>{"xy{link=Null,}", "z{link=I64(1),}"}));
  EXPECT_TRUE(value_of(RichtextState()).empty());
}

// What a text handler reads for an insert's event and a cursor: the
// styles of one run, and the id of the character at a position.
TEST(RichtextState, StyleAndIdAtAPosition) {
  AppendOnlyBytes buf;
  auto bold = style("bold");
  RichtextState st = bold_cd(buf, bold);
  // Entities: a b [ c d ] e f; the style covers 2..6.
  struct Case {
    std::uint64_t entity;
    bool bold;
  } cases[] = {{0, false}, {1, false}, {2, true}, {4, true}, {5, true}, {6, false}, {7, false}};
  for (const auto& c : cases) {
    Styles s = Styles::from_style_map(st.style_at(c.entity).styles);
    EXPECT_EQ(s.contains(*bold), c.bold) << c.entity;
    EXPECT_EQ(Styles::eq(s, st.style_at(c.entity)), true) << c.entity;
  }
  EXPECT_TRUE(RichtextState().style_at(0).has_no_key());
  // Unicode and Event count characters only: position 3 is "d".
  for (PosType u : {PosType::Unicode, PosType::Event}) {
    EXPECT_EQ(st.range_at(3, u), std::optional<ID>(ID{1, 3})) << int(u);
    EXPECT_EQ(st.range_at(5, u), std::optional<ID>(ID{1, 5})) << int(u);
    EXPECT_FALSE(st.range_at(6, u).has_value()) << int(u);
  }
  EXPECT_FALSE(RichtextState().range_at(0, PosType::Unicode).has_value());
  EXPECT_DEATH((void)st.range_at(0, PosType::Bytes), "Unicode or Event");
}

TEST(RichtextState, CachedLeafAnswersInsertPoints) {
  AppendOnlyBytes buf;
  RichtextState st;
  st.insert_at_entity_index(0, buf.push_str("h\xC3\xA9llo"), IdFull{1, 0, 0});
  auto leaf = st.cursor_cache().leaf;
  ASSERT_TRUE(leaf.has_value());
  struct Case {
    std::uint64_t pos;
    PosType unit;
    std::uint64_t entity;
  } cases[] = {{5, PosType::Unicode, 5}, {3, PosType::Bytes, 2}, {0, PosType::Utf16, 0}, {4, PosType::Entity, 4}};
  for (const auto& c : cases) {
    auto at = st.get_entity_index_for_text_insert(c.pos, c.unit);
    EXPECT_EQ(at.entity_index, c.entity) << int(c.unit);
    ASSERT_TRUE(at.cursor.has_value());
    EXPECT_EQ(at.cursor->leaf, *leaf);
  }
  // A byte inside e-acute misses the cache and still lands after it.
  EXPECT_FALSE(st.cursor_cache_lookup(2, PosType::Bytes).has_value());
  EXPECT_EQ(st.get_entity_index_for_text_insert(2, PosType::Bytes).entity_index, 2u);
  EXPECT_EQ(st.cursor_cache_start(PosType::Bytes), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace vael::crdt
