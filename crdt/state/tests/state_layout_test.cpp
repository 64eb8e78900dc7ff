// Exact bytes of stored entries, kind by kind.

#include <gtest/gtest.h>

#include "crdt/columnar/state_columns.hpp"
#include "crdt/state/tests/entry_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using K = ContainerType::Kind;

// An empty optional makes a tombstone: the key stays in the state with its lamport and peer, but
// has no value.
MapValue mv(std::optional<RuvoValue> v, Lamport lamport, PeerID peer) { return MapValue{std::move(v), lamport, peer}; }

// The arguments run peer, counter, lamport, while StyleOp takes lamport, peer, counter. All are
// integers, so a mix-up at the call could go unnoticed. The one returned pointer goes into both
// anchors of a range.
StyleOpRef bold(PeerID peer, Counter cnt, Lamport lamport) {
  return std::make_shared<const StyleOp>(
      StyleOp{lamport, peer, cnt, InternalString("bold"), RuvoValue::from_bool(true), TextStyleInfo{1}});
}

// A text state from runs and anchors, in its decoded-item form.
struct TextBuilder {
  // The builder is a temporary in the cases below and is gone by the time the state is encoded, so
  // the chunks depend on their slices to keep these bytes alive.
  AppendOnlyBytes buf;
  RichtextStateLoader loader;
  // `id` belongs to the first character and the later ones follow from it, so a run is stored as
  // one row with a length.
  TextBuilder& run(std::string_view s, IdFull id) {
    RichtextState::push_item_pairing_styles(loader, RichtextRopeItem{TextChunk::from_slice(buf.push_str(s), id)});
    return *this;
  }
  // Items go in document order. A range needs its Start before its End, both with the same style
  // op.
  TextBuilder& anchor(const StyleOpRef& s, AnchorType t) {
    RichtextState::push_item_pairing_styles(loader, RichtextRopeItem{StyleAnchor{s, t}});
    return *this;
  }
  // Moves the loader out, so a builder makes one state.
  RichtextContainerState done() { return RichtextContainerState(std::move(loader)); }
};

// Short parts are spelled out byte by byte, while the larger columns come from the column
// encoders. The test therefore fixes the order of the parts, the choice of rows and the peer
// numbering, but not the inner coding of those columns.
TEST(StateLayout, EntriesByKind) {
  SharedArena arena;
  const auto map = root(arena, "m", K::Map);
  const auto counter = root(arena, "c", K::Counter);
  const auto text = root(arena, "t", K::Text);
  const auto list = root(arena, "l", K::List);

  MapState with_tombstone(map);
  with_tombstone.insert("b", mv(RuvoValue::from_i64(1), 3, 7));
  with_tombstone.insert("a", mv(std::nullopt, 2, 7));
  // Key "a" is written first and brings peer 2, which becomes index 0; "ab" then brings peer 1 as
  // index 1. The last four expected bytes read as index 0 with lamport 6, then index 1 with
  // lamport 5.
  MapState prefix_keys(map);
  prefix_keys.insert("ab", mv(RuvoValue::from_i64(1), 5, 1));
  prefix_keys.insert("a", mv(RuvoValue::from_i64(2), 6, 2));

  // IdFull is peer, lamport, counter, so 10 - 0 and 11 - 1 both leave 10 in the third column of
  // the id rows.
  ListState two(list);
  two.insert(0, RuvoValue::from_i64(1), IdFull{4, 10, 0});
  two.insert(1, RuvoValue::from_i64(2), IdFull{4, 11, 1});

  const Bytes root_header{0x00, 0x01, 0x00};
  struct Case {
    const char* name;
    ContainerState state;
    Bytes bytes;
  };
  // Filled with push_back because an initializer list would copy the states, while this moves them
  // in.
  std::vector<Case> cases;
  // An empty map still writes its three counts: values, deleted keys and peers.
  cases.push_back({"root empty map", ContainerState::from(map, MapState(map)), {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}});
  // As a double, 1.5 is 0x3FF8000000000000, stored lowest byte first with no length ahead of it.
  cases.push_back({"root counter 1.5", ContainerState::new_counter(counter, 1.5),
                   {0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}});
  // "a" is a tombstone: listed as deleted, absent from the value part,
  // its row before b's.
  cases.push_back({"map with a tombstone", ContainerState::from(map, std::move(with_tombstone)),
                   cat({root_header, {0x01, 0x01, 0x62, 0x03, 0x02}, {0x01, 0x01, 0x61}, peers({7}),
                        {0x00, 0x02, 0x00, 0x03}})});
  // "a" sorts before "ab" whatever the insertion order; peers by first use.
  cases.push_back({"map keys a prefix first", ContainerState::from(map, std::move(prefix_keys)),
                   cat({root_header, {0x02, 0x01, 0x61, 0x03, 0x04, 0x02, 0x61, 0x62, 0x03, 0x02}, {0x00},
                        peers({2, 1}), {0x00, 0x06, 0x01, 0x05}})});
  // Lamport 7 minus counter 2 gives the 5 in the row, and the run's three characters give the 3.
  cases.push_back({"text abc in one run",
                   ContainerState::from(text, TextBuilder().run("abc", IdFull{3, 7, 2}).done()),
                   cat({{0x02, 0x01, 0x00}, {0x03, 0x61, 0x62, 0x63}, peers({3}),
                        encode_state_value_columns(std::vector<RichtextSpanRow>{{0, 2, 5, 3}}, {}, {})})});
  // The end anchor is the style op's second atom: counter + 1, the same
  // lamport - counter.
  const auto b = bold(9, 4, 6);
  // The start row is counter 4 with 6 - 4 = 2 and length 0. Both anchors share one mark record.
  cases.push_back({"bold range",
                   ContainerState::from(text, TextBuilder()
                                                  .anchor(b, AnchorType::Start)
                                                  .run("xy", IdFull{9, 0, 0})
                                                  .anchor(b, AnchorType::End)
                                                  .done()),
                   cat({{0x02, 0x01, 0x00}, {0x02, 0x78, 0x79}, peers({9}),
                        encode_state_value_columns(
                            std::vector<RichtextSpanRow>{{0, 4, 2, 0}, {0, 0, 0, 2}, {0, 5, 2, -1}},
                            std::vector<InternalString>{"bold"},
                            std::vector<StyleMarkRecord>{{0, RuvoValue::from_bool(true), 1}})})});
  cases.push_back({"list of two by one peer", ContainerState::from(list, std::move(two)),
                   cat({{0x01, 0x01, 0x00}, {0x02, 0x03, 0x02, 0x03, 0x04}, peers({4}),
                        encode_state_columns_a(std::vector<ListIdRow>{{0, 0, 10}, {0, 1, 10}})})});
  // The state is moved out of the case, so the loop variable can't be const.
  for (auto& c : cases) EXPECT_EQ(entry_of(arena, std::move(c.state)), c.bytes) << c.name;
}

// Depth and parent come from the arena's links, and the chain r, list, map gives depth 3. The
// parent record numbers kinds differently from the leading kind byte: List is 2 in the record but
// 1 at the start of a list's own entry.
TEST(StateLayout, ChildHeaderNamesItsParentInRecordForm) {
  SharedArena arena;
  const ContainerID parent = ContainerID::normal(3, 1, K::List);
  const auto p = arena.register_container(parent);
  const auto child = arena.register_container(ContainerID::normal(3, 2, K::Map));
  arena.set_parent(p, root(arena, "r", K::Map));
  arena.set_parent(child, p);
  // flag 1, variant 1 (normal), peer 3, counter 1 zigzag, List in the
  // in-memory kind order (2), then the empty map.
  EXPECT_EQ(entry_of(arena, ContainerState::from(child, MapState(child))),
            (Bytes{0x00, 0x03, 0x01, 0x01, 0x03, 0x02, 0x02, 0x00, 0x00, 0x00}));
}

TEST(StateLayout, MovableListRows) {
  SharedArena arena;
  const auto ml = root(arena, "ml", K::MovableList);
  // An empty list still writes one row: the sentinel that the decoder insists on.
  MovableListState empty(ml);
  EXPECT_EQ(entry_of(arena, ContainerState::from(ml, std::move(empty))),
            cat({{0x04, 0x01, 0x00}, {0x00}, {0x00},
                 encode_movable_list_columns(std::vector<MovableItemRow>{{0, true, true}}, {}, {}, {})}));

  // An invisible place, then a visible one whose element was born at the
  // first place and never set again.
  MovableListState moved(ml);
  moved.push_decoded_item(IdFull{5, 3, 3}, std::nullopt);
  moved.push_decoded_item(IdFull{9, 4, 4},
                          MovableListState::DecodedElement{IdLp{5, 3}, RuvoValue::from_i64(7), IdLp{5, 3}});
  // The sentinel's 1 counts the invisible place that follows it. In the second row, false says
  // that the element id {5, 3} differs from the place's {9, 4}, so it gets a row in a table of its
  // own; true says that the last set carries the element's id, so nothing more is stored for it.
  // The value 7 is 0x0E in zigzag.
  EXPECT_EQ(entry_of(arena, ContainerState::from(ml, std::move(moved))),
            cat({{0x04, 0x01, 0x00}, {0x01, 0x03, 0x0E}, peers({5, 9}),
                 encode_movable_list_columns(std::vector<MovableItemRow>{{1, true, true}, {0, false, true}},
                                             std::vector<ListIdRow>{{0, 3, 0}, {1, 4, 0}},
                                             std::vector<IdLpRow>{{0, 3}}, {})}));
}

}  // namespace
}  // namespace vael::crdt
