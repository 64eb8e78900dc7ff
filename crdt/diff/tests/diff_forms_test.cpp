// Diagnostic forms of deltas, diffs and the values of one diff calculation.

#include <gtest/gtest.h>

#include <memory>

#include "crdt/common/tests/form_checks.hpp"
#include "crdt/delta/delta_rope_append.hpp"
#include "crdt/diff/diff_forms.hpp"

namespace vael::crdt {
namespace {

// Both option fields are set at once here; the tree and sink-failure tests use it beside the
// default options.
const FmtOptions kAltHex{true, HexMode::Lower};

// A retain of 3 followed by an insert of "a". Without attr the pointer is null, and the first case
// below expects an empty TextMeta for it.
TextDeltaRope keep_then_insert(std::shared_ptr<const ValueMap> attr = nullptr) {
  TextDeltaRope t;
  push_retain(t, 3);
  push_insert(t, std::string("a"), std::move(attr));
  return t;
}

TEST(DiffForms, ResolvedDiffs) {
  ListDeltaRope l;
  ListDeltaValue v;
  v.values.push_back(RuvoValue::from_i64(4));
  // One Replace item both inserts the value 4 and deletes 2 old entries. The Retain after it has
  // from_move set, so the expected text shows both states of that flag.
  l.push(ListDeltaKind::Elem{ListDeltaKind::Elem::Replace{std::move(v), {}, 2}});
  l.push(ListDeltaKind::Elem{ListDeltaKind::Elem::Retain{1, ListDeltaMeta{true}}});
  auto bold = std::make_shared<const ValueMap>(ValueMap{{"bold", RuvoValue::from_bool(true)}});
  TreeDiff tree;
  tree.diff.push_back({TreeID{1, 2}, {TreeDiffAction::Delete{TreeParentId::root(), 3}}});

  struct Case {
    Diff diff;
    const char* form;
  };
  // Diff is move-only, so the cases live in a plain array that each temporary initialises
  // directly; a vector built from a braced list would have to copy them.
  Case cases[] = {
      {Diff::text(keep_then_insert()),
       "Text([Retain { len: 3, attr: TextMeta({}) }, Replace { value: StringSlice { bytes: \"a\" }, "
       "attr: TextMeta({}), delete: 0 }])"},
      {Diff::text(keep_then_insert(bold)),
       "Text([Retain { len: 3, attr: TextMeta({}) }, Replace { value: StringSlice { bytes: \"a\" }, "
       "attr: TextMeta({\"bold\": Bool(true)}), delete: 0 }])"},
      {Diff::list(std::move(l)),
       "List([Replace { value: ArrayVec { vec: [Value(I64(4))] }, attr: ListDeltaMeta { from_move: false }, "
       "delete: 2 }, Retain { len: 1, attr: ListDeltaMeta { from_move: true } }])"},
      {Diff::map({}), "Map(ResolvedMapDelta { updated: {} })"},
      {Diff::tree({}), "Tree(TreeDiff { diff: [] })"},
      {Diff::tree(std::move(tree)),
       "Tree(TreeDiff { diff: [TreeDiffItem { target: TreeID { peer: 1, counter: 2 }, "
       "action: Delete { old_parent: Root, old_index: 3 } }] })"},
      {Diff::counter(1.0), "Counter(1.0)"},
      {Diff::unknown(), "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_debug(c.diff), c.form);
}

TEST(DiffForms, FlatDeltaItems) {
  SeqDelta d;
  d.push({SeqDeltaItem::Retain{1}});
  // This insert carries a range and no element id, which print as Left and None.
  d.push({SeqDeltaItem::Insert{SliceWithId{SliceRange{0, 2}, std::nullopt, IdFull{1, 2, 3}}}});
  d.push({SeqDeltaItem::Delete{2}});
  EXPECT_EQ(to_debug(RawDiff::list(std::move(d))),
            "ListRaw(Delta { vec: [Retain { retain: 1, attributes: () }, "
            "Insert { insert: SliceWithId { values: Left(SliceRange(0..2)), elem_id: None, "
            "id: IdFull { peer: 1, lamport: 2, counter: 3 } }, attributes: () }, "
            "Delete { delete: 2, attributes: () }] })");
  EXPECT_EQ(to_debug(SeqDeltaItem{SeqDeltaItem::Delete{2}}), "Delete { delete: 2, attributes: () }");
  // The counterpart of the insert above: a value in place of a range prints as Right, and a
  // present element id as Some.
  EXPECT_EQ(to_debug(SliceWithId{RuvoValue::from_i64(5), CompactId{1, 0}, IdFull{1, 0, 0}}),
            "SliceWithId { values: Right(I64(5)), elem_id: Some(CompactId { peer: 1, counter: 0 }), "
            "id: IdFull { peer: 1, lamport: 0, counter: 0 } }");

  MovableListInnerDelta m;
  m.list.insert({IdFull{2, 4, 0}});
  // The key repeats peer 2 and lamport 4 of the inserted place. The initialiser follows the
  // declaration order (pos, value_id, value_updated, value), whereas the form writes value second
  // and value_id last. A single element keeps the expected text independent of hash order.
  m.elements[CompactIdLp{2, 4}] = ElementDelta{IdLp{2, 4}, std::nullopt, true, RuvoValue::null()};
  EXPECT_EQ(to_debug(RawDiff::movable_list(std::move(m))),
            "MovableList(MovableListInnerDelta { list: Delta { vec: [Insert { insert: [IdFull { peer: 2, "
            "lamport: 4, counter: 0 }], attributes: () }] }, elements: {CompactIdLp { peer: 2, lamport: 4 }: "
            "ElementDelta { pos: Some(L4@2), value: Null, value_updated: true, value_id: None }} })");

  RichtextDeltaRope r;
  push_retain(r, 2);
  // Raw rich text prints its attribute as (), unlike the TextMeta of the resolved ropes.
  EXPECT_EQ(to_debug(RawDiff::richtext(std::move(r))), "RichtextRaw([Retain { len: 2, attr: () }])");
}

TEST(DiffForms, TreeDeltaIsTheSameTextUnderEveryOption) {
  TreeDelta empty;
  TreeDelta one;
  // 255, 16 and 10 would read ff, 10 and a in hex, so a hex option leaking into the numbers would
  // change the text.
  one.diff.push_back({TreeID{255, 2}, {TreeDeltaAction::UnCreate{}}, IdFull{255, 16, 10}});
  const std::string item =
      "TreeDeltaItem { target: TreeID { peer: 255, counter: 2 }, action: UnCreate, "
      "last_effective_move_op_id: IdFull { peer: 255, lamport: 16, counter: 10 } }";
  // The four settings are neither field set, the first alone, both together and the second alone.
  for (FmtOptions o : {FmtOptions{}, FmtOptions{true}, kAltHex, FmtOptions{false, HexMode::Upper}}) {
    // The line breaks and the tab belong to the form itself: even an empty delta has one break,
    // and the last item still ends in a comma and a space.
    EXPECT_EQ(to_debug(empty, o), "TreeDelta{ diff: [\n]}");
    EXPECT_EQ(to_debug(one, o), "TreeDelta{ diff: [\n\t" + item + ", \n]}");
  }
  // Nested in the tuple, the text keeps its breaks without extra indentation. The delta is moved
  // away here, so this check has to come after the loop.
  EXPECT_EQ(to_debug(RawDiff::tree(std::move(one))), "Tree(TreeDelta{ diff: [\n\t" + item + ", \n]})");
}

TEST(DiffForms, SlotsModesAndVersions) {
  EXPECT_EQ(to_debug(DiffSlot::empty()), "None");
  // A raw and a resolved counter differ in the outer wrapper, which is how a reader tells the two
  // apart.
  EXPECT_EQ(to_debug(DiffSlot::raw(RawDiff::counter(2.0))), "Internal(Counter(2.0))");
  EXPECT_EQ(to_debug(DiffSlot::resolved(Diff::counter(-0.5))), "External(Counter(-0.5))");

  const std::pair<DiffMode, const char*> modes[] = {{DiffMode::Checkout, "Checkout"},
                                                    {DiffMode::Import, "Import"},
                                                    {DiffMode::ImportGreaterUpdates, "ImportGreaterUpdates"},
                                                    {DiffMode::Linear, "Linear"}};
  for (const auto& [m, name] : modes) EXPECT_EQ(to_debug(m), name);

  VersionVector from, none;
  from.set_max(12, 6);
  Frontiers at = Frontiers::from_ids({ID{12, 5}});
  Frontiers empty;
  // The struct only holds references, so the versions are named locals that outlive the call;
  // `none` serves as both to_vv and lca_vv.
  EXPECT_EQ(to_debug(DiffCalcVersionInfo{from, none, at, empty, none}),
            "DiffCalcVersionInfo { from_vv: VersionVector({12: 6}), to_vv: VersionVector({}), "
            "from_frontiers: Frontiers([5@12]), to_frontiers: Frontiers([]), lca_vv: VersionVector({}) }");
}

// The bold attribute gives the text form a nested map, so there are writes at deeper levels that
// can fail too. The tree delta is tried separately because it has its own line-broken layout.
TEST(DiffForms, SinkFailureStopsTheForm) {
  auto bold = std::make_shared<const ValueMap>(ValueMap{{"bold", RuvoValue::from_bool(true)}});
  const Diff text = Diff::text(keep_then_insert(bold));
  testing::expect_stops_at_every_failing_write(text);
  testing::expect_stops_at_every_failing_write(text, kAltHex);
  TreeDelta one;
  one.diff.push_back({TreeID{1, 2}, {TreeDeltaAction::Create{TreeParentId::root(), FractionalIndex()}}, IdFull{}});
  testing::expect_stops_at_every_failing_write(one);
}

}  // namespace
}  // namespace vael::crdt
