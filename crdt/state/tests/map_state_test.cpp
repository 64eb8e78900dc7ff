/*
 * Drives a map state through direct inserts and removes, local ops and diffs, then checks its
 * entries, the events it emits and its index from child container to key. Entries hold a value or
 * a tombstone with a Lamport and peer stamp; import modes compare those stamps, while local ops
 * and checkouts overwrite. Tests start from a fresh state whose document arena supplies the
 * container index. The last test runs random steps against a std::map model and compares the two
 * after each step.
 */
#include "crdt/state/map_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>
#include <random>

#include "crdt/common/mergeable.hpp"

namespace vael::crdt {
namespace {

const ContainerID kSelf = ContainerID::root("m", ContainerType::Kind::Map);

// Members are built in declaration order, so doc must stay above map, whose constructor argument
// comes from doc.arena.
struct Fixture {
  StateDoc doc;
  MapState map;
  Fixture() : map(doc.arena.register_container(kSelf)) {}
};

MapValue val(std::int64_t v, Lamport lamp, PeerID peer) { return MapValue{RuvoValue::from_i64(v), lamp, peer}; }
MapValue tomb(Lamport lamp, PeerID peer) { return MapValue{std::nullopt, lamp, peer}; }
ContainerID child(Counter c) { return ContainerID::normal(9, c, ContainerType::Kind::List); }
MapValue cval(Counter c, Lamport lamp = 1) { return MapValue{RuvoValue::from_container(child(c)), lamp, 1}; }

// Lists keys in the order for_each visits them, tombstoned ones included, so tests can check
// ordering without sorting.
std::vector<std::string> keys(const MapState& m) {
  std::vector<std::string> out;
  m.for_each([&](const InternalString& k, const MapValue&) { out.emplace_back(k.as_str()); });
  return out;
}

// An empty outer optional asks for the entry itself to be removed, while a MapValue without a
// value writes a tombstone that stays as an entry.
RawDiff delta(std::initializer_list<std::pair<const char*, std::optional<MapValue>>> entries) {
  MapDelta d;
  for (auto& [k, v] : entries) d.updated[InternalString(k)] = v;
  return RawDiff::map(std::move(d));
}

TEST(MapState, FormsSwitchAtFiveAndBackKeepingKeyOrder) {
  Fixture f;
  for (const char* k : {"e", "d", "c", "b"}) f.map.insert(k, val(1, 1, 1));
  EXPECT_FALSE(f.map.is_tree_form());
  EXPECT_EQ(keys(f.map), (std::vector<std::string>{"b", "c", "d", "e"}));
  f.map.insert("a", val(1, 1, 1));
  EXPECT_TRUE(f.map.is_tree_form());
  EXPECT_EQ(keys(f.map), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  f.map.remove("c");
  EXPECT_FALSE(f.map.is_tree_form());
  EXPECT_EQ(keys(f.map), (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_EQ(f.map.present_count(), 4u);
  f.map.remove("zz");  // absent: nothing changes
  EXPECT_EQ(f.map.present_count(), 4u);
}

TEST(MapState, KeysOrderByBytesPrefixFirst) {
  // Four keys alone stay in the small form; with the x keys in first, the next insert makes five
  // entries and the same order is checked in the tree form.
  for (bool tree : {false, true}) {
    Fixture f;
    if (tree)
      for (const char* k : {"x1", "x2", "x3", "x4"}) f.map.insert(k, val(1, 1, 1));
    for (const char* k : {"b", "ab", "a", "\xC3\xA9"}) f.map.insert(k, val(1, 1, 1));
    auto got = keys(f.map);
    auto pos = [&](const std::string& k) { return std::find(got.begin(), got.end(), k) - got.begin(); };
    EXPECT_LT(pos("a"), pos("ab"));
    EXPECT_LT(pos("ab"), pos("b"));
    // 0xC3 is 195 unsigned but -61 as a signed char, which would sort it ahead of "a" (97).
    EXPECT_EQ(got.back(), "\xC3\xA9");  // bytes compare unsigned
  }
}

TEST(MapState, TombstonesCountAsAbsent) {
  Fixture f;
  EXPECT_EQ(f.map.insert("k", tomb(4, 7)), std::nullopt);
  EXPECT_EQ(f.map.len(), 1u);
  EXPECT_EQ(f.map.present_count(), 0u);
  EXPECT_EQ(f.map.get("k"), nullptr);
  auto old = f.map.insert("k", val(2, 5, 3));
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, tomb(4, 7));
  EXPECT_EQ(f.map.present_count(), 1u);
  f.map.insert("k", tomb(6, 3));
  EXPECT_EQ(f.map.present_count(), 0u);
  EXPECT_TRUE(f.map.to_value().as_map()->get().empty());
  // full_diff reports the tombstone as deleted with its op's id.
  Diff d = f.map.full_diff(f.doc);
  const auto& e = d.as_map()->updated.at("k");
  EXPECT_FALSE(e.value);
  // tomb takes the Lamport then the peer, IdLp the peer then the Lamport, so tomb(6, 3) has the id
  // {3, 6}.
  EXPECT_EQ(e.idlp, (IdLp{3, 6}));
}

TEST(MapState, ChildIndexFollowsContainerValues) {
  Fixture f;
  f.map.insert("k", cval(1));
  // Setting the key again to the container it holds keeps the mapping.
  f.map.insert("k", cval(1, 2));
  EXPECT_EQ(f.map.child_key(child(1)), InternalString("k"));
  // A plain value in its place drops it; a local op reports the displaced child.
  Op op{3, f.map.container_idx(), MapSet{"k", RuvoValue::from_i64(5)}};
  EXPECT_EQ(f.map.apply_local_op(op, IdFull{1, 3, 3}), std::vector<ContainerID>{child(1)});
  EXPECT_EQ(f.map.child_key(child(1)), std::nullopt);
  Op again{4, f.map.container_idx(), MapSet{"k", RuvoValue::from_i64(6)}};
  EXPECT_TRUE(f.map.apply_local_op(again, IdFull{1, 4, 4}).empty());
  // A fifth container switches the index to the hash form and back.
  for (Counter c = 10; c < 15; ++c) f.map.insert(InternalString("c" + std::to_string(c)), cval(c));
  EXPECT_TRUE(f.map.child_index_is_hash());
  // Four containers remain, with counters 10, 11, 13 and 14, and their mappings must survive the
  // change of form.
  f.map.remove("c12");
  EXPECT_FALSE(f.map.child_index_is_hash());
  EXPECT_EQ(f.map.child_key(child(12)), std::nullopt);
  EXPECT_EQ(f.map.child_key(child(14)), InternalString("c14"));
}

TEST(MapState, LastWriterWinsOnlyInImportModes) {
  struct Case {
    DiffMode mode;
    MapValue incoming;
    bool applied;
  };
  // The held value is 1 and each incoming one is 2, so the value read back tells which write won.
  // Stamps compare by Lamport first, then by peer.
  const MapValue cur = val(1, 5, 5);
  const Case cases[] = {
      {DiffMode::Import, val(2, 4, 9), false},  // smaller Lamport
      {DiffMode::ImportGreaterUpdates, val(2, 4, 9), false},
      {DiffMode::Import, val(2, 5, 4), false},  // equal Lamport, smaller peer
      {DiffMode::Import, val(2, 5, 6), true},   // equal Lamport, larger peer
      {DiffMode::ImportGreaterUpdates, val(2, 5, 5), true},  // exact tie: applied and reported
      {DiffMode::Import, val(2, 6, 0), true},
      {DiffMode::Checkout, val(2, 1, 0), true},  // overwrite
      {DiffMode::Linear, val(2, 1, 0), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.map.insert("k", cur);
    Diff d = f.map.apply_diff_and_convert(delta({{"k", c.incoming}}), f.doc, c.mode);
    EXPECT_EQ(*f.map.get("k")->as_i64(), c.applied ? 2 : 1) << int(c.mode);
    EXPECT_EQ(d.as_map()->updated.size(), c.applied ? 1u : 0u) << int(c.mode);
    if (c.applied) {
      EXPECT_EQ(d.as_map()->updated.at("k").idlp, c.incoming.idlp());
    }
  }
  // An older write does not bring a tombstoned key back.
  Fixture f;
  f.map.insert("k", tomb(9, 1));
  f.map.apply_diff_and_convert(delta({{"k", val(1, 3, 1)}}), f.doc, DiffMode::Import);
  EXPECT_EQ(f.map.get("k"), nullptr);
}

TEST(MapState, RemovalsOnlyInCheckout) {
  Fixture f;
  f.map.insert("k", val(1, 1, 1));
  f.map.insert("t", tomb(2, 1));
  Diff d = f.map.apply_diff_and_convert(delta({{"k", std::nullopt}, {"t", std::nullopt}}), f.doc, DiffMode::Checkout);
  EXPECT_TRUE(f.map.empty());
  EXPECT_EQ(f.map.present_count(), 0u);
  const auto& e = d.as_map()->updated.at("k");
  EXPECT_FALSE(e.value);
  // A removed key has no op to name, so the event carries peer 0 and the largest 32-bit number as
  // its Lamport.
  EXPECT_EQ(e.idlp, (IdLp{0, 4294967295u}));
  for (DiffMode m : {DiffMode::Import, DiffMode::ImportGreaterUpdates, DiffMode::Linear}) {
    Fixture g;
    // EXPECT_DEATH runs the call in a child process. g holds no "k", so the refusal depends on the
    // diff and its mode, not on the key being present.
    EXPECT_DEATH(g.map.apply_diff_and_convert(delta({{"k", std::nullopt}}), g.doc, m), "a key removed by a diff outside a checkout");
  }
}

TEST(MapState, MergeableMarkerIsReportedAsItsChild) {
  Fixture f;
  RuvoValue marker = mergeable_marker_value(kSelf, "notes", ContainerType::Kind::List);
  // Made for key "other" but stored below under "x", so it doesn't match the key it sits under.
  RuvoValue foreign = mergeable_marker_value(kSelf, "other", ContainerType::Kind::List);
  Diff d = f.map.apply_diff_and_convert(
      delta({{"notes", MapValue{marker, 1, 1}}, {"x", MapValue{foreign, 1, 1}}, {"c", cval(3)}}), f.doc,
      DiffMode::Linear);
  const auto& notes = d.as_map()->updated.at("notes");
  ASSERT_TRUE(notes.value && notes.value->is_handler());
  ContainerID want = mergeable_child_container_id(kSelf, "notes", ContainerType::Kind::List);
  EXPECT_EQ(notes.value->as_handler()->id(), want);
  EXPECT_EQ(notes.value->as_handler()->idx(), f.doc.arena.id_to_idx(want));
  // A marker for another key stays a Binary value.
  EXPECT_FALSE(d.as_map()->updated.at("x").value->is_handler());
  EXPECT_TRUE(d.as_map()->updated.at("c").value->is_handler());
  // Reading the whole map keeps the marker's raw eight bytes; the child appears in the event, not
  // here.
  RuvoValue value = f.map.to_value();
  const RuvoValue& shown = value.as_map()->get().at("notes");
  ASSERT_NE(shown.as_binary(), nullptr);
  EXPECT_EQ(shown.as_binary()->bytes().size(), 8u);
}

// Random local ops and diffs against a std::map model, with the forms,
// the count and the child index checked after every step.
TEST(MapState, ModelAgainstStdMap) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    Fixture f;
    std::map<std::string, MapValue> model;
    Lamport clock = 1;
    for (int step = 0; step < 200; ++step) {
      std::string key(1, char('a' + rng() % 8));
      int what = int(rng() % 10);
      // Cases 0 to 3 write an integer and 4 to 6 a container. v stays empty for the rest: 7
      // deletes by a local op, 8 imports a tombstone, and 9 removes the entry by a checkout.
      std::optional<RuvoValue> v;
      if (what < 4) v = RuvoValue::from_i64(std::int64_t(rng() % 100));
      else if (what < 7) v = RuvoValue::from_container(child(Counter((key[0] - 'a') * 3 + rng() % 3)));
      PeerID peer = rng() % 3;
      // Half the steps take a fresh Lamport and the others reuse one up to three behind the last,
      // so stale writes and ties turn up. The min stops unsigned wraparound: with clock 3 and a
      // draw of 3 it gives 2 - 2 = 0.
      Lamport lamp = Lamport(rng() % 2 ? clock++ : clock - 1 - std::min<Lamport>(clock - 1, rng() % 4));
      MapValue mv{v, lamp, peer};
      if (what == 9) {
        f.map.apply_diff_and_convert(delta({{key.c_str(), std::nullopt}}), f.doc, DiffMode::Checkout);
        model.erase(key);
      } else if (what == 8) {
        auto it = model.find(key);
        // An exact tie wins, hence the negated less-than with the incoming id on the left.
        bool wins = it == model.end() || !lww_less(mv.idlp(), it->second.idlp());
        Diff d = f.map.apply_diff_and_convert(delta({{key.c_str(), mv}}), f.doc, DiffMode::Import);
        ASSERT_EQ(d.as_map()->updated.size(), wins ? 1u : 0u);
        if (wins) model[key] = mv;
      } else {
        // Local ops don't compare stamps, so the model overwrites too, even when lamp is older
        // than the entry's.
        Op op{Counter(step), f.map.container_idx(), MapSet{InternalString(key), v}};
        f.map.apply_local_op(op, IdFull{peer, lamp, Counter(step)});
        model[key] = mv;
      }
      // Compare.
      ASSERT_EQ(f.map.len(), model.size());
      ASSERT_EQ(f.map.is_tree_form(), model.size() > 4);
      std::vector<std::string> want_keys;
      std::uint64_t present = 0;
      std::unordered_map<ContainerID, std::string, ContainerIDHash> children;
      for (auto& [k, e] : model) {
        want_keys.push_back(k);
        present += e.value.has_value();
        ASSERT_EQ(*f.map.get_entry(k), e);
        if (e.value && e.value->as_container()) children[*e.value->as_container()] = k;
      }
      ASSERT_EQ(keys(f.map), want_keys);
      ASSERT_EQ(f.map.present_count(), present);
      // Each key owns its own containers: the index is exactly the present ones.
      ASSERT_EQ(f.map.child_index_len(), children.size());
      // Key n owns counters 3n to 3n + 2, so the eight keys cover 0 to 23 without overlap; "c",
      // for instance, owns 6 to 8.
      for (Counter c = 0; c < 24; ++c) {
        auto got = f.map.child_key(child(c));
        auto it = children.find(child(c));
        if (it == children.end()) {
          ASSERT_FALSE(got) << c;
        } else {
          ASSERT_TRUE(got) << c;
          ASSERT_EQ(got->as_str(), it->second);
        }
      }
      // The index picks its form by its own length, so it can be small while the map is a tree.
      ASSERT_EQ(f.map.child_index_is_hash(), f.map.child_index_len() > 4);
    }
  }
}

}  // namespace
}  // namespace vael::crdt
