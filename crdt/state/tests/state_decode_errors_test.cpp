// What each decoder says about broken entries.

#include <gtest/gtest.h>

#include "crdt/columnar/position_arena.hpp"
#include "crdt/columnar/state_columns.hpp"
#include "crdt/state/state_codec.hpp"
#include "crdt/state/tests/entry_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using K = ContainerType::Kind;

// An entry opens with a kind byte, a depth varint and a parent flag. Depth 1 with flag 0 is a root
// container, so no parent id follows and the next byte already belongs to the state. The five
// headers differ in the kind byte alone.
const Bytes kList{0x01, 0x01, 0x00};
const Bytes kMap{0x00, 0x01, 0x00};
const Bytes kText{0x02, 0x01, 0x00};
const Bytes kTree{0x03, 0x01, 0x00};
const Bytes kMovable{0x04, 0x01, 0x00};
const Bytes kOneNull{0x01, 0x00};  // a value sequence holding Null

// A row is peer index, counter, and lamport minus counter. The decoder adds the last two back
// together: 5 and -6 give lamport -1, while 1 and INT32_MAX give 2^31, which it refuses as an
// overflow.
Bytes list_rows(std::vector<ListIdRow> rows) { return encode_state_columns_a(rows); }
// A row is peer index, counter, lamport minus counter, and a length that also tells the kind:
// positive for text, counted in characters, 0 for a style start and -1 for a style end. An end has
// to carry its start's counter plus one, so a start at 4 is closed by 5 and not by 6.
Bytes spans(std::vector<RichtextSpanRow> rows, std::size_t marks) {
  // The copies are identical and the key table holds "bold" even for zero marks, so changing
  // `marks` upsets just the pairing of starts with mark records.
  std::vector<StyleMarkRecord> m(marks, StyleMarkRecord{0, RuvoValue::from_bool(true), 1});
  return encode_state_value_columns(rows, std::vector<InternalString>{"bold"}, m);
}
// The first field of a node row is the parent: 0 for the root, and 2 + k for node k of the id
// table. The third field indexes the position table. One position is written here, so 0 is the one
// valid index; with one node, parent 3 asks for node 1 and is out of range.
Bytes tree_rows(std::vector<TreeNodeIdRow> ids, std::vector<TreeNodeRow> nodes) {
  return encode_state_columns_b(ids, nodes, PositionArena::encode(std::vector<Position>{{0x80}}), {});
}
// "abcd" then "é": five characters in six bytes.
const Bytes kFiveChars = cat({{0x06}, text_bytes("abcd\xC3\xA9")});

// Entries are put together in stored order: header, value part, peer table, columns. A tree has no
// value part, and a map puts its deleted keys between values and peers. What comes ahead of the
// fault is kept well formed, because decoding has to get that far for the expected text to appear.
// The rows that expect "ok" sit beside near copies that fail, which pins the limit from both
// sides.
TEST(StateDecodeErrors, Texts) {
  struct Case {
    const char* name;
    // Goes into the container index that the loop decodes under, and agrees with the entry's kind
    // byte wherever the entry has one.
    K kind;
    Bytes entry;
    std::string text;  // the whole text, or its start when it ends in "…"
  };
  // These prefixes are for faults in the state itself and may be followed by a colon and a detail.
  // Faults in a value part have texts of their own, and a text container's value is reported as
  // "Decode list value failed", not under the richtext prefix.
  const std::string list = "Decode list state failed", tree = "Decode tree state failed";
  const std::string rich = "Decode richtext state failed", mov = "Decode movable list state failed";
  // Limits behind the numbers: the peer count of eight 0x80 bytes and 0x20 is 2^5 * 2^56 = 2^61,
  // and at 8 bytes a peer that is 2^64 bytes, one more than 64 bits can count. The map lamport
  // ending in 0x10 is 2^4 * 2^28 = 2^32, one past 32 bits. The five-character text has six bytes,
  // so a span of 6 would pass if lengths were counted in bytes. A counter takes exactly 8 bytes,
  // so both 4 and 9 are refused.
  const std::vector<Case> cases = {
      {"parent flag 2", K::Map, {0x00, 0x01, 0x02}, "Decode container state failed"},
      {"truncated depth", K::Map, {0x00, 0x80}, "Decode container state failed"},
      {"empty entry", K::Map, {}, "Decode container state failed"},
      {"counter value of 4 bytes", K::Counter, {0x05, 0x01, 0x00, 0, 0, 0, 0}, "Decode counter value failed"},
      {"counter value of 9 bytes", K::Counter, {0x05, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x00},
       "Decode counter value failed"},
      {"short peer table", K::List, cat({kList, {0x00}, {0x01, 1, 2, 3, 4}}), list + ": truncated peer table"},
      {"peer table past 2^61", K::List, cat({kList, {0x00}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}}),
       list + ": peer table byte length overflow"},
      {"bad peer count", K::List, cat({kList, {0x00}, {0x80}}), list + ": invalid peer table length"},
      {"counter -1", K::List, cat({kList, kOneNull, peers({1}), list_rows({{0, -1, 0}})}), list + ": negative counter"},
      {"lamport overflow", K::List, cat({kList, kOneNull, peers({1}), list_rows({{0, 1, INT32_MAX}})}),
       list + ": lamport overflow"},
      {"negative lamport", K::List, cat({kList, kOneNull, peers({1}), list_rows({{0, 5, -6}})}),
       list + ": negative lamport"},
      {"peer index out of range", K::List, cat({kList, kOneNull, peers({1}), list_rows({{1, 0, 0}})}),
       list + ": peer index out of range"},
      {"empty id table, one value", K::List, cat({kList, kOneNull, peers({}), list_rows({})}),
       list + ": id/value length mismatch"},
      {"id table of two columns", K::List, cat({kList, {0x00}, peers({}), {0x01, 0x02, 0x00, 0x00}}),
       list + ": invalid id table: …"},
      {"map state plus one byte", K::Map, cat({kMap, {0x00}, {0x00, 0x00, 0x00}}), "Decode map state failed"},
      {"map lamport 2^32", K::Map,
       cat({kMap, {0x01, 0x01, 0x61, 0x00}, {0x00}, peers({1}), {0x00, 0x80, 0x80, 0x80, 0x80, 0x10}}),
       "Decode map state failed: lamport overflow"},
      {"map entry cut short", K::Map, cat({kMap, {0x01, 0x01, 0x61, 0x00}, {0x00}, peers({1}), {0x00}}),
       "Decode map state failed: invalid integer"},
      {"map deleted keys cut short", K::Map, cat({kMap, {0x00}, {0x02, 0x01, 0x61}}),
       "Decode map keys_with_none_value failed"},
      {"map value cut short", K::Map, cat({kMap, {0x02, 0x01, 0x61, 0x00}}), "Decode map value failed"},
      {"text value announcing 5 bytes, holding 4", K::Text, cat({kText, {0x05, 0x61, 0x62, 0x63, 0x64}}),
       "Decode list value failed"},
      {"text value not UTF-8", K::Text, cat({kText, {0x01, 0xFF}}), "Decode list value failed"},
      {"five chars, span of 5", K::Text, cat({kText, kFiveChars, peers({1}), spans({{0, 0, 0, 5}}, 0)}), "ok"},
      {"five chars, span of 6", K::Text, cat({kText, kFiveChars, peers({1}), spans({{0, 0, 0, 6}}, 0)}),
       rich + ": text span exceeds value length"},
      {"five chars, span of 4", K::Text, cat({kText, kFiveChars, peers({1}), spans({{0, 0, 0, 4}}, 0)}),
       rich + ": text value not fully covered"},
      {"bold closed", K::Text,
       cat({kText, {0x02, 0x78, 0x79}, peers({1}), spans({{0, 4, 0, 0}, {0, 0, 0, 2}, {0, 5, 0, -1}}, 1)}), "ok"},
      {"style end at c+2", K::Text,
       cat({kText, {0x02, 0x78, 0x79}, peers({1}), spans({{0, 4, 0, 0}, {0, 0, 0, 2}, {0, 6, 0, -1}}, 1)}),
       rich + ": unmatched style end"},
      {"style never closed", K::Text, cat({kText, {0x02, 0x78, 0x79}, peers({1}), spans({{0, 4, 0, 0}, {0, 0, 0, 2}}, 1)}),
       rich + ": unclosed style mark"},
      {"span len -2", K::Text, cat({kText, {0x00}, peers({1}), spans({{0, 0, 0, -2}}, 0)}),
       rich + ": invalid text span length"},
      {"start without a mark", K::Text, cat({kText, {0x00}, peers({1}), spans({{0, 4, 0, 0}, {0, 5, 0, -1}}, 0)}),
       rich + ": missing style mark"},
      {"two marks, one start", K::Text, cat({kText, {0x00}, peers({1}), spans({{0, 4, 0, 0}, {0, 5, 0, -1}}, 2)}),
       rich + ": unused style mark"},
      {"tree parent 3 with one node", K::Tree, cat({kTree, peers({1}), tree_rows({{0, 0}}, {{3, 0, 0, 0, 0}})}),
       tree + ": parent index out of range"},
      {"two node ids, one node", K::Tree,
       cat({kTree, peers({1}), tree_rows({{0, 0}, {0, 1}}, {{0, 0, 0, 0, 0}})}), tree + ": node id/node length mismatch"},
      {"position index = count", K::Tree, cat({kTree, peers({1}), tree_rows({{0, 0}}, {{0, 0, 1, 0, 0}})}),
       tree + ": fractional index out of range"},
      {"tree record of three fields", K::Tree, cat({kTree, peers({}), {0x03, 0x02, 0x00, 0x00, 0x05, 0, 0, 0, 0, 0, 0x00}}),
       tree + ": invalid metadata: …"},
      {"movable list record of three fields", K::MovableList,
       cat({kMovable, {0x00}, peers({}), {0x03, 0x03, 0, 0, 0, 0x03, 0, 0, 0, 0x02, 0, 0}}), mov + ": invalid metadata: …"},
      {"movable list without sentinel", K::MovableList,
       cat({kMovable, {0x00}, peers({}), encode_movable_list_columns({}, {}, {}, {})}), mov + ": missing sentinel item"},
      {"movable list value left over", K::MovableList,
       cat({kMovable, kOneNull, peers({}), encode_movable_list_columns(std::vector<MovableItemRow>{{0, true, true}}, {}, {}, {})}),
       mov + ": unused list value"},
  };
  SharedArena arena;
  for (const auto& c : cases) {
    auto idx = ContainerIdx::from_index_and_type(0, c.kind);
    // decode_text gives "ok" for an accepted entry and the error's text otherwise, so one string
    // comparison covers both outcomes.
    std::string got = decode_text(c.entry, idx);
    // The ellipsis marks text that goes on with a detail this table leaves open. It is one
    // character but three bytes in UTF-8, hence the cut by the string's size and not by 1. A
    // result of "ok" still fails, since the start must match.
    if (c.text.ends_with("…"))
      EXPECT_TRUE(got.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.text) << c.name;
  }
}

// Apart from the bad position row, the refused entries have readable columns and indices in range.
// The fault lies in what the rows say together, and the expected error is the bare tree text
// without any detail.
TEST(StateDecodeErrors, TreeInputThatNoEncoderWrites) {
  const std::string base = "Decode tree state failed";
  // Writes a position table. Node rows pick from it by index, so two rows can be put out of order
  // without touching the table.
  auto pos = [](std::vector<Position> p) { return PositionArena::encode(p); };
  struct Case {
    const char* name;
    Bytes entry;
    std::string text;
  };
  // Order means order by position: the first node takes index 1 (0x80) and its sibling index 0
  // (0x40), though siblings have to be stored in ascending position. The last row swaps just those
  // indices and decodes. In the cycle, parent 3 is node 1 and parent 2 is node 0, so each hangs
  // under the other and neither reaches the root. The bad position row claims to share one byte
  // with a row before it, and a first row has none, so its columns are written directly and not
  // through `pos`.
  const std::vector<Case> cases = {
      {"siblings out of order", cat({kTree, peers({1}),
                                     encode_state_columns_b(std::vector<TreeNodeIdRow>{{0, 0}, {0, 1}},
                                                            std::vector<TreeNodeRow>{{0, 0, 1, 1, 0}, {0, 0, 0, 2, 0}},
                                                            pos({{0x40}, {0x80}}), {})}),
       base},
      {"a repeated node id", cat({kTree, peers({1}),
                                  encode_state_columns_b(std::vector<TreeNodeIdRow>{{0, 0}, {0, 0}},
                                                         std::vector<TreeNodeRow>{{0, 0, 0, 1, 0}, {0, 0, 1, 2, 0}},
                                                         pos({{0x40}, {0x80}}), {})}),
       base},
      {"a two-node cycle", cat({kTree, peers({1}),
                                encode_state_columns_b(std::vector<TreeNodeIdRow>{{0, 0}, {0, 1}},
                                                       std::vector<TreeNodeRow>{{3, 0, 0, 1, 0}, {2, 0, 0, 2, 0}},
                                                       pos({{0x80}}), {})}),
       base},
      {"its own parent", cat({kTree, peers({1}),
                              encode_state_columns_b(std::vector<TreeNodeIdRow>{{0, 0}},
                                                     std::vector<TreeNodeRow>{{2, 0, 0, 1, 0}}, pos({{0x80}}), {})}),
       base},
      {"a bad first position row", cat({kTree, peers({1}),
                                        encode_state_columns_b(std::vector<TreeNodeIdRow>{{0, 0}},
                                                               std::vector<TreeNodeRow>{{0, 0, 0, 1, 0}},
                                                               encode_position_columns(std::vector<PositionRow>{{1, {0x78}}}),
                                                               {})}),
       "Decode position arena failed: first common prefix is nonzero"},
      {"siblings in order", cat({kTree, peers({1}),
                                 encode_state_columns_b(std::vector<TreeNodeIdRow>{{0, 0}, {0, 1}},
                                                        std::vector<TreeNodeRow>{{0, 0, 0, 1, 0}, {0, 0, 1, 2, 0}},
                                                        pos({{0x40}, {0x80}}), {})}),
       "ok"},
  };
  // The whole text is compared, so a detail added after the base text would show as a failure in
  // the first four rows.
  for (const auto& c : cases)
    EXPECT_EQ(decode_text(c.entry, ContainerIdx::from_index_and_type(0, K::Tree)), c.text) << c.name;
}

}  // namespace
}  // namespace vael::crdt
