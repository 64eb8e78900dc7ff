// Every kind encodes and decodes back to an equal state, over random
// states built with the states' own primitives.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "crdt/state/tests/entry_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using K = ContainerType::Kind;

// The draws come from one seeded engine with a plain modulo, so on a given build the same seed
// gives the same states and a failing seed can be run again.
struct Rng {
  std::mt19937_64 g;
  explicit Rng(std::uint64_t seed) : g(seed) {}
  // Gives 0 to n - 1. n must not be 0, so callers check for an empty vector before they pick from
  // it.
  std::uint64_t below(std::uint64_t n) { return g() % n; }
  bool coin() { return below(2) == 0; }
  // Half the draws come from 1 to 3, so that ids often share an entry in the peer table; the
  // others range over 64 bits.
  PeerID peer() { return coin() ? below(3) + 1 : g(); }
  // Lamports stay below 2^31, because the id columns hold lamport minus counter and their decoder
  // refuses a sum of 2^31. With counters in the same range, the difference fits a signed 32-bit
  // integer too.
  Lamport lamport() { return Lamport(below(1u << 31)); }
  Counter counter() { return Counter(below(1u << 31)); }
  // Doubles are multiples of 1/8, exact in binary and never NaN, so they can be compared for
  // equality after a round trip.
  RuvoValue value() {
    switch (below(5)) {
      case 0: return RuvoValue::from_i64(std::int64_t(g()));
      case 1: return RuvoValue::from_string(std::string(below(4), char('a' + below(3))));
      case 2: return RuvoValue::from_list({RuvoValue::from_bool(coin()), RuvoValue::null()});
      case 3: return RuvoValue::from_container(ContainerID::normal(peer(), counter(), K::Map));
      default: return RuvoValue::from_double(double(below(1000)) / 8);
    }
  }
  // Zero to three copies of one letter, a or b, which makes seven possible keys, the empty one
  // included. Inserts therefore often hit the same key, and many keys are prefixes of others.
  std::string key() { return std::string(below(3) + (coin() ? 0 : 1), char('a' + below(2))); }
  // One to four pieces, so never empty. The pieces take one to four bytes in UTF-8, so character
  // and byte counts often differ.
  std::string text() {
    static const char* pieces[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "};
    std::string s;
    for (std::uint64_t i = 0, n = below(4) + 1; i < n; ++i) s += pieces[below(6)];
    return s;
  }
};

// Encodes `state`, decodes the entry, and checks that encoding the result
// gives the same bytes again.
ContainerWrapper round_trip(SharedArena& arena, ContainerState state) {
  // Read first, because the state is moved away on the next line.
  const ContainerIdx idx = state.idx();
  Bytes entry = entry_of(arena, std::move(state));
  auto w = decoded(entry, idx);
  // With nothing decoded, the caller gets an empty state of the right kind, so its own comparison
  // can still run instead of reading through an empty result.
  if (!w) return ContainerWrapper::new_live(ContainerState::new_empty(idx), arena);
  // Wrapped anew as a live state, so that the second encoding is made from the decoded state and
  // not from the entry it came from.
  auto again = ContainerWrapper::new_live(std::move(*w->state()), arena);
  auto bytes = again.encode();
  EXPECT_EQ(Bytes(bytes.span().begin(), bytes.span().end()), entry);
  return again;
}

using MapRows = std::vector<std::tuple<std::string, std::optional<RuvoValue>, Lamport, PeerID>>;
// Tombstones are kept as rows without a value. The rows hold their own strings, so they outlast
// the state, which the caller moves into the encoder.
MapRows rows_of(const MapState& m) {
  MapRows out;
  m.for_each([&](const InternalString& k, const MapValue& v) { out.emplace_back(k.as_str(), v.value, v.lamp, v.peer); });
  return out;
}

using ItemRows = std::vector<std::tuple<IdFull, std::optional<IdLp>, std::optional<RuvoValue>, std::optional<IdLp>>>;
ItemRows rows_of(const MovableListState& m) {
  ItemRows out;
  m.for_each_item([&](const MovableListItem& i) {
    // An invisible place has no element, so its row is the id and three blanks.
    if (!i.pointed_by) {
      out.emplace_back(i.id, std::nullopt, std::nullopt, std::nullopt);
      return;
    }
    IdLp e{i.pointed_by->peer, i.pointed_by->lamport};
    // The value and the last-set id sit in the element, not in the item. An item that points at an
    // element implies that the state holds it, which the next line depends on.
    const MovableListElement* el = m.element(e);
    out.emplace_back(i.id, e, el->value, el->value_id);
  });
  return out;
}

// Text runs as (text, id) and anchors as (start?, the style's fields).
using TextRows = std::vector<std::string>;
// Works on the loader's items, so the state must still be in its decoded-item form. Runs are
// listed as stored: one that was split or merged on the way would give different rows even with
// the same text.
TextRows rows_of(const RichtextContainerState& t) {
  TextRows out;
  for (const auto& item : t.loader()->items) {
    if (const TextChunk* c = item.text()) {
      out.push_back("run " + std::string(c->text()) + " " + std::to_string(c->id.peer) + "/" +
                    std::to_string(c->id.lamport) + "/" + std::to_string(c->id.counter));
      continue;
    }
    // Both anchors print the style op's own id, so an end shows the op's counter and not counter +
    // 1.
    const StyleOp& s = *item.anchor()->style;
    out.push_back(std::string(item.anchor()->is_start() ? "start " : "end ") + std::string(s.key.as_str()) + " " +
                  std::to_string(s.peer) + "/" + std::to_string(s.lamport) + "/" + std::to_string(s.cnt) + " " +
                  std::to_string(s.info.data) + " " + to_debug(s.value));
  }
  return out;
}

using TreeRows = std::vector<std::string>;
// The deleted side is read as well, since removed nodes are part of the saved state. nodes_under
// covers whole subtrees, so the two calls reach nodes at every depth.
TreeRows rows_of(const TreeState& t) {
  TreeRows out;
  for (auto parent : {TreeParentId::root(), TreeParentId::deleted()})
    for (const auto& r : t.nodes_under(parent))
      out.push_back(r.id.to_string() + " under " + (r.parent.is_node() ? r.parent.tree_id().to_string()
                                                                          : r.parent.is_root() ? "root" : "deleted") +
                    " at " + r.position.to_string() + " #" + std::to_string(r.index) + " by " +
                    std::to_string(r.last_op.peer) + "/" + std::to_string(r.last_op.lamport) + "/" +
                    std::to_string(r.last_op.counter));
  return out;
}

// Each kind takes the same path: build a random state, note its contents in plain form, move it
// through round_trip and compare. The contents have to be noted before the move. They catch what
// the byte comparison inside round_trip can't, such as a field that encoder and decoder both leave
// out.
TEST(StateRoundTrip, EveryKindOverRandomStates) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Puts the seed into the failure messages, so the run that broke can be found.
    SCOPED_TRACE(seed);
    Rng rng(seed);
    SharedArena arena;

    const auto map = root(arena, "m", K::Map);
    MapState m(map);
    for (std::uint64_t i = 0, n = rng.below(12); i < n; ++i)
      m.insert(InternalString(rng.key()), MapValue{rng.coin() ? std::optional(rng.value()) : std::nullopt, rng.lamport(), rng.peer()});
    const MapRows map_rows = rows_of(m);
    auto mw = round_trip(arena, ContainerState::from(map, std::move(m)));
    EXPECT_EQ(rows_of(*mw.state()->as<MapState>()), map_rows);

    const auto list = root(arena, "l", K::List);
    ListState l(list);
    std::vector<std::pair<RuvoValue, IdFull>> list_rows;
    for (std::uint64_t i = 0, n = rng.below(10); i < n; ++i) {
      IdFull id{rng.peer(), rng.lamport(), rng.counter()};
      auto v = rng.value();
      // Appends, so index i of the state matches index i of the recorded rows.
      l.insert(l.len(), v, id);
      list_rows.emplace_back(v, id);
    }
    auto lw = round_trip(arena, ContainerState::from(list, std::move(l)));
    const ListState& back = *lw.state()->as<ListState>();
    // An assert, because the loop below indexes both sides by the same i.
    ASSERT_EQ(back.len(), list_rows.size());
    for (std::size_t i = 0; i < back.len(); ++i) {
      EXPECT_EQ(back.at(i).v, list_rows[i].first);
      EXPECT_EQ(back.at(i).id, list_rows[i].second);
    }

    const auto ml = root(arena, "ml", K::MovableList);
    MovableListState mv(ml);
    std::set<std::pair<PeerID, Lamport>> used;
    // Elements are looked up by peer and lamport, so this pair must not repeat. The counter plays
    // no part in that lookup and is left out of the check.
    auto fresh = [&] {
      for (;;) {
        IdFull id{rng.peer(), rng.lamport(), rng.counter()};
        if (used.insert({id.peer, id.lamport}).second) return id;
      }
    };
    for (std::uint64_t i = 0, n = rng.below(10); i < n; ++i) {
      IdFull place = fresh();
      if (rng.coin()) {
        mv.push_decoded_item(place, std::nullopt);
        continue;
      }
      // Two coins cover the four mixes of flags in an item row: the element born at this place or
      // elsewhere, and last set by its birth or by another op.
      IdLp elem = rng.coin() ? place.idlp() : fresh().idlp();
      IdLp last = rng.coin() ? elem : IdLp{rng.peer(), rng.lamport()};
      mv.push_decoded_item(place, MovableListState::DecodedElement{elem, rng.value(), last});
    }
    const ItemRows item_rows = rows_of(mv);
    auto mlw = round_trip(arena, ContainerState::from(ml, std::move(mv)));
    EXPECT_EQ(rows_of(*mlw.state()->as<MovableListState>()), item_rows);

    const auto text = root(arena, "t", K::Text);
    AppendOnlyBytes buf;
    RichtextStateLoader loader;
    std::vector<StyleOpRef> open;
    for (std::uint64_t i = 0, n = rng.below(10); i < n; ++i) {
      auto r = rng.below(4);
      if (r == 0) {
        // The end anchor takes the op's counter plus one, and the bound of 2^30 leaves room for
        // it.
        auto s = std::make_shared<const StyleOp>(StyleOp{rng.lamport(), rng.peer(), Counter(rng.below(1u << 30)),
                                                         InternalString(rng.coin() ? "bold" : "link"), rng.value(),
                                                         TextStyleInfo{std::uint8_t(rng.below(256))}});
        RichtextState::push_item_pairing_styles(loader, RichtextRopeItem{StyleAnchor{s, AnchorType::Start}});
        open.push_back(s);
      } else if (r == 1 && !open.empty()) {
        // Whichever open style is drawn ends next, so ranges can overlap as well as nest. With
        // none open, the draw falls through to a text run.
        auto at = open.begin() + std::ptrdiff_t(rng.below(open.size()));
        RichtextState::push_item_pairing_styles(loader, RichtextRopeItem{StyleAnchor{*at, AnchorType::End}});
        open.erase(at);
      } else {
        IdFull id{rng.peer(), rng.lamport(), rng.counter()};
        RichtextState::push_item_pairing_styles(loader,
                                                RichtextRopeItem{TextChunk::from_slice(buf.push_str(rng.text()), id)});
      }
    }
    // A style left open would be refused on decoding as an unclosed style mark.
    for (auto& s : open) RichtextState::push_item_pairing_styles(loader, RichtextRopeItem{StyleAnchor{s, AnchorType::End}});
    RichtextContainerState ts(std::move(loader));
    const TextRows text_rows = rows_of(ts);
    auto tw = round_trip(arena, ContainerState::from(text, std::move(ts)));
    EXPECT_EQ(rows_of(*tw.state()->as<RichtextContainerState>()), text_rows);

    const auto tree = root(arena, "tr", K::Tree);
    TreeState t(tree, seed);
    std::vector<TreeID> nodes;
    for (std::uint64_t i = 0, n = rng.below(24); i < n; ++i) {
      TreeParentId parent = TreeParentId::root();
      if (!nodes.empty() && rng.below(3) != 0) parent = TreeParentId::node(nodes[rng.below(nodes.size())]);
      if (rng.below(6) == 0) parent = TreeParentId::deleted();
      // A fresh id uses i as its counter, so it can't equal an earlier one. Reusing a known id
      // turns the call into a move.
      TreeID target = nodes.empty() || rng.coin() ? TreeID{rng.peer(), Counter(i)} : nodes[rng.below(nodes.size())];
      // The first byte is 1, 65, 129 or 193, so siblings can easily share a position and the order
      // among them has to survive too.
      std::vector<std::uint8_t> pos{std::uint8_t(rng.below(4) * 64 + 1)};
      if (rng.coin()) pos.push_back(std::uint8_t(rng.below(256)));
      IdFull op{rng.peer(), Lamport(i + 1), Counter(i)};
      // A move can be refused, for instance when it would put a node below itself. Only accepted
      // targets are recorded, once each, so later parents are drawn from nodes the tree has taken
      // in.
      if (t.move_node(target, parent, op, FractionalIndex::from_vec(pos), true) &&
          std::find(nodes.begin(), nodes.end(), target) == nodes.end())
        nodes.push_back(target);
    }
    const TreeRows tree_rows = rows_of(t);
    auto trw = round_trip(arena, ContainerState::from(tree, std::move(t)));
    EXPECT_EQ(rows_of(*trw.state()->as<TreeState>()), tree_rows);

    const auto counter = root(arena, "c", K::Counter);
    // A 64-bit integer divided by 3 is finite and never NaN, so the values can be compared
    // exactly.
    const double value = double(std::int64_t(rng.g())) / 3;
    auto cw = round_trip(arena, ContainerState::new_counter(counter, value));
    EXPECT_EQ(cw.state()->as<CounterState>()->value, value);
  }
}


// The levels of a tree value that is one chain: the ids from the top down,
// read without recursion.
std::vector<std::string> chain_ids(const RuvoValue& value) {
  std::vector<std::string> out;
  // Points into `value` while the ids are copied out, so the result outlives a temporary argument.
  // The walk ends at the first empty child list.
  const RuvoValue* level = &value;
  while (true) {
    const auto& items = level->as_list()->get();
    if (items.empty()) return out;
    EXPECT_EQ(items.size(), 1u);
    const ValueMap& node = items[0].as_map()->get();
    out.emplace_back(node.at("id").as_string()->str());
    level = &node.at("children");
  }
}

// Local edits can build a tree far deeper than any bound a walk by native
// recursion could take; such a tree must save, load and be walked.
TEST(StateRoundTrip, TreeOfHundredThousandLevels) {
  constexpr Counter kDepth = 100000;
  SharedArena arena;
  const auto idx = root(arena, "deep", K::Tree);
  const PeerID peer = 7;
  // The create ops use up counters 0 to kDepth - 1 in order, so node k's id carries the counter of
  // the op that made it. That holds as long as the loop below is the first to draw from the clock.
  Counter clock = 0;
  auto edit = [&](TreeOp op) {
    const Counter c = clock++;
    return Op{c, idx, OpContent(std::move(op))};
  };
  // With a single peer the counter can double as the lamport, as it grows with each edit.
  auto id_of = [&](const Op& op) { return IdFull{peer, Lamport(op.counter), op.counter}; };
  auto node = [&](Counter k) { return TreeID{peer, k}; };
  TreeState t(idx, 1);
  // Built from the top down, so that a node's parent is already there when the node is created.
  for (Counter k = 0; k < kDepth; ++k) {
    const Op op = edit(TreeOp::create(node(k), k == 0 ? std::nullopt : std::optional(node(k - 1)), FractionalIndex()));
    ASSERT_TRUE(t.apply_local_op(op, id_of(op)));
  }
  std::vector<std::string> want_ids;
  for (Counter k = 0; k < kDepth; ++k) want_ids.push_back(node(k).to_string());
  // Kept for later: the same id has to resolve while the chain is alive and give nothing once the
  // top node is deleted.
  const ContainerID deepest_meta = tree_node_meta_id(node(kDepth - 1));

  // Walks of the live state.
  EXPECT_EQ(t.children_of(TreeParentId::node(node(kDepth - 2)))->len(), 1u);
  // A leaf has a null child list, not an empty one.
  EXPECT_EQ(t.children_of(TreeParentId::node(node(kDepth - 1))), nullptr);
  EXPECT_EQ(t.nodes_under(TreeParentId::root()).size(), std::size_t(kDepth));
  EXPECT_EQ(t.iter_bfs(TreeParentId::root()).back().id, node(kDepth - 1));
  EXPECT_EQ(t.full_diff().as_tree()->diff.size(), std::size_t(kDepth));
  EXPECT_EQ(t.get_child_index(deepest_meta), node(kDepth - 1));
  EXPECT_EQ(chain_ids(t.get_value()), want_ids);
  {
    auto forest = t.collect_forest(TreeParentId::root());
    std::size_t levels = 0;
    // Follows the first child by pointer, since a recursive count would need a stack frame for
    // each of the 100000 levels.
    for (const auto* level = &forest; !level->empty(); level = &(*level)[0].children) ++levels;
    EXPECT_EQ(levels, std::size_t(kDepth));
  }
  {
    // Putting the top under the deepest node gives the longest cycle this chain allows. The
    // refused op still uses up a counter.
    const Op cycle = edit(TreeOp::move(node(0), node(kDepth - 1), FractionalIndex()));
    auto r = t.apply_local_op(cycle, id_of(cycle));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cause()->kind(), TreeError::Kind::CyclicMoveError);
  }

  // Saved and loaded, it is the same tree.
  const TreeRows rows = rows_of(t);
  // `t` is moved from here on. `back` refers into `w`, which has to stay alive as long as `back`
  // is used.
  auto w = round_trip(arena, ContainerState::from(idx, std::move(t)));
  TreeState& back = *w.state()->as<TreeState>();
  EXPECT_EQ(rows_of(back), rows);

  // Deleting the top node takes the whole chain under Deleted, and it
  // survives another save.
  const Op del = edit(TreeOp::remove(node(0)));
  auto gone = back.apply_local_op(del, id_of(del));
  ASSERT_TRUE(gone);
  // One meta container is reported, the top node's, though the whole chain went with it.
  EXPECT_EQ(*gone, std::vector<ContainerID>{tree_node_meta_id(node(0))});
  EXPECT_TRUE(chain_ids(back.get_value()).empty());
  // The nodes are kept under Deleted with their links, which is what lets the later move bring
  // them all back.
  EXPECT_EQ(back.nodes_under(TreeParentId::deleted()).size(), std::size_t(kDepth));
  EXPECT_EQ(back.get_child_index(deepest_meta), std::nullopt);
  const TreeRows deleted_rows = rows_of(back);
  auto w2 = round_trip(arena, ContainerState::from(idx, std::move(back)));
  TreeState& again = *w2.state()->as<TreeState>();
  EXPECT_EQ(rows_of(again), deleted_rows);

  // Moved back, the subtree comes with it.
  const Op restore = edit(TreeOp::move(node(0), std::nullopt, FractionalIndex()));
  ASSERT_TRUE(again.apply_local_op(restore, id_of(restore)));
  EXPECT_EQ(chain_ids(again.get_value()), want_ids);
}

}  // namespace
}  // namespace vael::crdt
