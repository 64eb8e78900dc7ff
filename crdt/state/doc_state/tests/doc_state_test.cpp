// The document state: applying diffs (all or nothing, parents first),
// emptiness and existence, paths, deep values and reachability.

#include "crdt/state/doc_state/doc_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/common/append_only_bytes.hpp"
#include "crdt/common/mergeable.hpp"
#include "crdt/state/container_store/kv_locked.hpp"
#include "crdt/state/lazy_state.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::crdt {
namespace {

using K = ContainerType::Kind;

const ContainerID kNotes = ContainerID::root("notes", K::Map);

SeqDeltaItem del(std::uint64_t n) { return {SeqDeltaItem::Delete{n}}; }
SeqDeltaItem retain(std::uint64_t n) { return {SeqDeltaItem::Retain{n}}; }
RawDiff seq(std::vector<SeqDeltaItem> items) {
  SeqDelta d;
  for (auto& i : items) d.push(std::move(i));
  return RawDiff::list(std::move(d));
}
// A one-key map change written by peer 1, at Lamport time 1 unless told otherwise.
RawDiff map_set(const char* key, RuvoValue v, Lamport lamp = 1) {
  MapDelta d;
  d.updated[InternalString(key)] = MapValue{std::move(v), lamp, 1};
  return RawDiff::map(std::move(d));
}

// An entry with an unresolved change, as apply_diff takes it. The route here should match the one
// passed to apply_diff.
ContainerDiffEntry raw(ContainerIdx idx, RawDiff d, DiffRoute route = DiffRoute::Checkout) {
  return ContainerDiffEntry{idx, false, route, DiffSlot::raw(std::move(d))};
}

// The fold pushes the entries in argument order, which the ordering test relies on. The target
// version is fixed at counter 9 of peer 1, so a diff that was applied shows as that version in
// frontiers().
template <class... E>
StateDiff state_diff(E... entries) {
  StateDiff d{"", Frontiers(ID{1, 9}), {}, BatchCause::Import};
  (d.entries.push_back(std::move(entries)), ...);
  return d;
}

// The helpers below write container states directly into the store, without apply_diff, so a test
// can set up content while the document's version stays empty.
struct Doc {
  SharedArena arena;
  DocState ds{arena};
  AppendOnlyBytes text_buf;

  ContainerIdx idx(const ContainerID& id) { return arena.register_container(id); }
  // Sets the parent link only. The parent's value does not mention the child until put or push
  // stores its id there, and several tests depend on that difference.
  ContainerIdx child(ContainerIdx parent, const ContainerID& id) {
    ContainerIdx c = arena.register_container(id);
    arena.set_parent(c, parent);
    return c;
  }
  // Creates the state when there is none, so even a check through list(), map() or tree() can
  // leave an empty state behind. Use peek_wrapper to ask without creating.
  ContainerState& state(ContainerIdx i) { return ds.store().get_or_create_state_mut(i); }
  // The cast gives null for another kind of container, so the index must be of the kind the helper
  // names; the same holds for the helpers below.
  ListState& list(ContainerIdx i) { return *state(i).as<ListState>(); }
  MapState& map(ContainerIdx i) { return *state(i).as<MapState>(); }
  TreeState& tree(ContainerIdx i) { return *state(i).as<TreeState>(); }
  void put(ContainerIdx m, const char* key, RuvoValue v) { map(m).insert(key, MapValue{std::move(v), 1, 1}); }
  // Appends at the current length, so values pushed in turn keep their order.
  void push(ContainerIdx l, RuvoValue v) { list(l).insert(list(l).len(), std::move(v), IdFull{1, 0, 0}); }
  void text(ContainerIdx t, std::string_view s) {
    // Inserts at the front: a second call on the same container would put its text before the
    // first.
    state(t).as<RichtextContainerState>()->state().insert_at_entity_index(0, text_buf.push_str(s), IdFull{1, 0, 0});
  }
  // A container recorded as having no parent at all.
  ContainerIdx orphan(const ContainerID& id) {
    ContainerIdx c = arena.register_container(id);
    arena.with_registry_mut([&](ContainerRegistry& r) { r.set_parent(c, std::nullopt); });
    return c;
  }
};

using vael::testing::LogCapture;

RuvoValue i64(std::int64_t v) { return RuvoValue::from_i64(v); }
RuvoValue str(const char* s) { return RuvoValue::from_string(s); }
RuvoValue cid(const ContainerID& id) { return RuvoValue::from_container(id); }

// ---- apply_diff ----

TEST(DocStateApplyDiff, RefusedInsideATransaction) {
  Doc d;
  auto m = d.idx(kNotes);
  // The flag alone makes apply_diff refuse; the change to the map would be valid otherwise.
  d.ds.set_in_txn(true);
  auto r = d.ds.apply_diff(state_diff(raw(m, map_set("k", i64(1)))), DiffRoute::Checkout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::TransactionError);
  EXPECT_EQ(r.error().text(), "apply_diff should not be called in a transaction");
  EXPECT_TRUE(d.ds.frontiers().is_empty());
  // The refusal comes before any state is touched, so the key is absent and the version is still
  // empty.
  EXPECT_EQ(d.map(m).get("k"), nullptr);
}

// One bad entry refuses the whole diff: the map sorted before it stays as
// it was, and the frontiers do not move, so a later import cannot apply
// the same changes twice.
TEST(DocStateApplyDiff, AnyFailingEntryChangesNothing) {
  struct Case {
    const char* what;
    // Prepares the document and builds the failing entry; it runs after the case's own Doc exists,
    // so no content carries over between cases.
    std::function<ContainerDiffEntry(Doc&)> bad;
    std::string text;  // how the error text begins; empty: not checked
    DiffRoute route = DiffRoute::Checkout;
  };
  const Case cases[] = {
      {"list delete past the end",
       [](Doc& d) {
         auto l = d.idx(ContainerID::root("items", K::List));
         d.push(l, i64(1));
         d.push(l, i64(2));
         // The list holds two items, so a delete of three at index 0 runs one past the end.
         return raw(l, seq({del(3)}));
       },
       "list diff deletes 3 at 0 but state only has 2"},
      {"list retain past the end of an unwritten list",
       [](Doc& d) { return raw(d.idx(ContainerID::root("items", K::List)), seq({retain(1), del(1)})); },
       "list diff retains 1 items but state only has 0"},
      {"text retain past the end",
       [](Doc& d) {
         auto t = d.idx(ContainerID::root("body", K::Text));
         d.text(t, "ab");
         RichtextDeltaRope rope;
         // The text has two characters, so a retain of 5 already overruns it before the delete is
         // reached. The error text of this case is not checked.
         rope.push(RichtextDeltaKind::Elem{RichtextDeltaKind::Elem::Retain{5, nullptr}});
         rope.push(RichtextDeltaKind::delete_only(1));
         return raw(t, RawDiff::richtext(std::move(rope)));
       },
       ""},
      {"movable list delete past its items",
       [](Doc& d) {
         MovableListInnerDelta m;
         // The list was not written before, so it holds 0 items and a delete of 2 must fail.
         m.list.del(2);
         return raw(d.idx(ContainerID::root("todo", K::MovableList)), RawDiff::movable_list(std::move(m)));
       },
       "movable list diff deletes 2 at 0 but state only has 0"},
      {"movable list element new to the state without a position",
       [](Doc& d) {
         MovableListInnerDelta m;
         // The first field is the position, left empty. The state does not know this element yet,
         // so there is nowhere to take a position from.
         m.elements[CompactIdLp{2, 3}] = ElementDelta{std::nullopt, IdLp{2, 3}, true, i64(1)};
         return raw(d.idx(ContainerID::root("todo", K::MovableList)), RawDiff::movable_list(std::move(m)));
       },
       "movable list diff brings element L3@2 without a position or a value id"},
      {"checked tree move under a missing node",
       [](Doc& d) {
         auto t = d.idx(ContainerID::root("tree", K::Tree));
         TreeDelta td;
         // This create is valid by itself. The next one names the parent 9@9, which does not
         // exist, and has to undo or prevent this one too.
         td.diff.push_back({TreeID{1, 0}, {TreeDeltaAction::Create{TreeParentId::root(), FractionalIndex()}}, {1, 1, 0}});
         td.diff.push_back({TreeID{1, 1}, {TreeDeltaAction::Create{TreeParentId::node(TreeID{9, 9}), FractionalIndex()}}, {1, 2, 1}});
         return raw(t, RawDiff::tree(std::move(td)), DiffRoute::Import);
       },
       "", DiffRoute::Import},
  };
  for (const Case& c : cases) {
    Doc d;
    auto m = d.idx(kNotes);
    ContainerDiffEntry bad = c.bad(d);
    ContainerIdx bad_idx = bad.idx;
    // The map is a root container and comes first in the input, so it would be applied before the
    // bad entry. A check made only entry by entry would leave "k" set.
    auto r = d.ds.apply_diff(state_diff(raw(m, map_set("k", i64(1)), c.route), std::move(bad)), c.route);
    ASSERT_FALSE(r) << c.what;
    // rfind with start 0 matches only at the beginning, so longer error texts pass as long as they
    // start as given.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
    }
    EXPECT_EQ(d.map(m).get("k"), nullptr) << c.what;
    EXPECT_TRUE(d.ds.frontiers().is_empty()) << c.what;
    // The cast is null for the other kinds. For the tree case the count of 0 shows that the valid
    // first create left no node behind.
    if (const TreeState* t = d.state(bad_idx).as<TreeState>()) {
      EXPECT_EQ(t->node_count(), 0u) << c.what;
    }
  }
}

// Items of a checked route come in (Lamport, peer) order: a move that
// would close a cycle lost to a concurrent move before it and is not
// effective; the rest of the diff applies.
TEST(DocStateApplyDiff, ACheckedMoveClosingACycleIsNotEffective) {
  Doc d;
  auto t = d.idx(ContainerID::root("tree", K::Tree));
  TreeDelta td;
  auto at = [](TreeParentId p) { return TreeDeltaAction{TreeDeltaAction::Create{p, FractionalIndex()}}; };
  td.diff.push_back({TreeID{1, 0}, at(TreeParentId::root()), {1, 1, 0}});
  td.diff.push_back({TreeID{1, 1}, at(TreeParentId::node(TreeID{1, 0})), {1, 2, 1}});
  // By now 1@1 is a child of 1@0, so moving 1@0 under 1@1 would make each the ancestor of the
  // other.
  td.diff.push_back({TreeID{1, 0}, {TreeDeltaAction::Move{TreeParentId::node(TreeID{1, 1}), FractionalIndex()}}, {1, 3, 2}});
  auto r = d.ds.apply_diff(state_diff(raw(t, RawDiff::tree(std::move(td)), DiffRoute::ImportGreaterUpdates)),
                           DiffRoute::ImportGreaterUpdates);
  // The move is dropped without an error: the diff succeeds, 1@0 stays at the root and 1@1 stays
  // below it.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_NE(d.tree(t).node(TreeID{1, 0}), nullptr);
  EXPECT_TRUE(d.tree(t).node(TreeID{1, 0})->parent.is_root());
  EXPECT_EQ(d.tree(t).node(TreeID{1, 1})->parent, TreeParentId::node(TreeID{1, 0}));
}

// With recording on, the recorded entries show the order of application:
// depth first, input order within a depth.
TEST(DocStateApplyDiff, ParentsBeforeChildrenAndEqualDepthsInInputOrder) {
  Doc d;
  auto m = d.idx(kNotes);
  // Linked under the map, so its depth is one more than that of the three roots.
  auto l = d.child(m, ContainerID::normal(1, 4, K::List));
  auto c1 = d.idx(ContainerID::root("c1", K::Counter));
  auto c2 = d.idx(ContainerID::root("c2", K::Counter));
  // Switched on just before the diff, so the single recorded diff is the one under test.
  d.ds.set_recording_for_tests(true);
  SeqDelta ins;
  ins.push({SeqDeltaItem::Insert{SliceWithId{i64(7), std::nullopt, IdFull{1, 0, 0}}}});
  ASSERT_TRUE(d.ds.apply_diff(state_diff(raw(l, RawDiff::list(std::move(ins))), raw(c2, RawDiff::counter(1)),
                                         raw(m, map_set("k", i64(1))), raw(c1, RawDiff::counter(2))),
                              DiffRoute::Checkout));
  ASSERT_EQ(d.ds.recorded_diffs().size(), 1u);
  std::vector<ContainerIdx> order;
  for (const auto& e : d.ds.recorded_diffs()[0].entries) order.push_back(e.idx);
  // The input was l, c2, m, c1. The roots c2, m and c1 keep that order, and the deeper l moves
  // from first place to last.
  EXPECT_EQ(order, (std::vector<ContainerIdx>{c2, m, c1, l}));
  EXPECT_EQ(d.list(l).len(), 1u);
  EXPECT_EQ(d.ds.frontiers(), Frontiers(ID{1, 9}));
}

TEST(DocStateApplyDiff, EntryOfUndeterminedDepthIsSkippedWithAWarning) {
  Doc d;
  auto lost = d.idx(ContainerID::normal(3, 8, K::Counter));  // no parent anyone knows
  // The list is empty, so its del(4) would refuse the whole diff if the entry were checked.
  auto lost_list = d.idx(ContainerID::normal(3, 9, K::List));
  auto c = d.idx(ContainerID::root("c", K::Counter));
  LogCapture log("warn");
  // A skipped entry is not checked either.
  ASSERT_TRUE(d.ds.apply_diff(state_diff(raw(lost, RawDiff::counter(5)), raw(c, RawDiff::counter(2)),
                                         raw(lost_list, seq({del(4)}))),
                              DiffRoute::Checkout));
  EXPECT_TRUE(log.has("WARN ruvo_internal::state: Some(Normal(Counter 8@3)) is not in arena. It could be a dangling "
                      "container that was deleted before the shallow start version."))
      << (log.lines().empty() ? "" : log.lines()[0]);
  EXPECT_EQ(d.state(c).as<CounterState>()->value, 2.0);
  // Nothing was stored for the skipped container; peek_wrapper asks without creating a state.
  EXPECT_EQ(d.ds.store().peek_wrapper(lost), nullptr);
  // Skipped entries do not hold the document back: the version moves to the diff's target.
  EXPECT_EQ(d.ds.frontiers(), Frontiers(ID{1, 9}));
}

// While recording, a key set to a child container brings the child's whole
// content along, layer by layer; with recording off nothing extra appears.
TEST(DocStateApplyDiff, RecordingReportsTheContentOfChildrenComingIntoView) {
  for (bool recording : {false, true}) {
    Doc d;
    auto m = d.idx(kNotes);
    const ContainerID list_id = ContainerID::normal(1, 4, K::List), inner_id = ContainerID::normal(1, 5, K::Map);
    auto l = d.child(m, list_id);
    auto inner = d.child(l, inner_id);
    // The children get their content before the diff runs, though the map does not show the list
    // yet. The diff brings both into view with a single key.
    d.push(l, cid(inner_id));
    d.put(inner, "x", i64(1));
    d.ds.set_recording_for_tests(recording);
    ASSERT_TRUE(d.ds.apply_diff(state_diff(raw(m, map_set("items", cid(list_id)))), DiffRoute::Checkout));
    if (!recording) {
      EXPECT_TRUE(d.ds.recorded_diffs().empty());
      continue;
    }
    ASSERT_EQ(d.ds.recorded_diffs().size(), 1u);
    const auto& entries = d.ds.recorded_diffs()[0].entries;
    // One entry went in and three are recorded: the map's own change, then the list it now shows,
    // then the map inside that list.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].idx, m);
    EXPECT_EQ(entries[1].idx, l);
    EXPECT_TRUE(entries[1].brought_back);
    EXPECT_EQ(entries[2].idx, inner);
    // The inner map was not in the input, so its entry is its whole content given as a resolved
    // diff: the one key "x".
    const Diff& whole = std::get<Diff>(entries[2].diff.v);
    ASSERT_TRUE(whole.as_map());
    EXPECT_EQ(whole.as_map()->updated.size(), 1u);
  }
}

// ---- local ops ----

TEST(DocStateLocalOps, RegistersChildrenAndForgetsAliveCacheEntriesOnRemoval) {
  Doc d;
  auto m = d.idx(kNotes);
  const ContainerID kid = ContainerID::normal(1, 4, K::Text);
  // Local ops belong to a transaction; the test reads the containers changed in it through
  // changed_idx_in_txn below.
  d.ds.set_in_txn(true);
  ASSERT_TRUE(d.ds.apply_local_op(Op{4, m, MapSet{"body", cid(kid)}}, IdFull{1, 4, 4}));
  // Storing the id was enough to register the child in the arena and link it to the map; the test
  // does neither itself.
  ASSERT_TRUE(d.arena.id_to_idx(kid).has_value());
  EXPECT_EQ(d.arena.get_parent(*d.arena.id_to_idx(kid)), m);
  EXPECT_TRUE(d.ds.changed_idx_in_txn().contains(m));
  EXPECT_EQ(d.ds.get_child_index(m, kid), PathIndex::map_key("body"));

  auto alive = d.idx(ContainerID::root("alive", K::List)), dead = d.idx(ContainerID::root("dead", K::List));
  // The cached flag says whether a container is dead, so this sets up one known live and one known
  // dead container.
  d.ds.dead_containers_cache() = {{alive, false}, {dead, true}};
  ASSERT_TRUE(d.ds.apply_local_op(Op{5, m, MapSet{"other", i64(1)}}, IdFull{1, 5, 5}));
  EXPECT_EQ(d.ds.dead_containers_cache().size(), 2u);  // nothing was taken out
  ASSERT_TRUE(d.ds.apply_local_op(Op{6, m, MapSet{"body", i64(2)}}, IdFull{1, 6, 6}));
  // Overwriting "body" takes a child out, which may turn live containers dead. The false answer
  // for `alive` is therefore forgotten, even though it is unrelated to the text, while the true
  // one stays.
  EXPECT_EQ(d.ds.dead_containers_cache(), (std::unordered_map<ContainerIdx, bool>{{dead, true}}));
  EXPECT_FALSE(d.ds.contains_child(m, kid));
}

// ---- emptiness, existence, lengths, reset ----

TEST(DocStateQuestions, Emptiness) {
  {
    Doc d;
    EXPECT_TRUE(d.ds.is_empty());
    d.idx(kNotes);  // registering alone adds nothing
    EXPECT_TRUE(d.ds.is_empty());
  }
  {
    Doc d;
    // Asking for the state creates it, and a counter counts as content even at 0.
    d.state(d.idx(ContainerID::root("c", K::Counter)));  // a counter at 0
    EXPECT_FALSE(d.ds.is_empty());
  }
  {
    Doc d;
    d.state(d.idx(ContainerID::root("empty", K::Map)));  // an empty map is nothing
    EXPECT_TRUE(d.ds.is_empty());
    d.ds.set_in_txn(true);
    // An open transaction makes the document count as not empty, whatever its containers hold.
    EXPECT_FALSE(d.ds.is_empty());
  }
  {
    // Stored bytes not decoded yet count as content.
    Doc src;
    auto m = src.idx(kNotes);
    src.put(m, "k", i64(1));
    ContainerWrapper live = ContainerWrapper::new_live(std::move(src.state(m)), src.arena);
    // Goes through the encoded form so that the wrapper put into `d` below holds bytes and no
    // decoded state. is_empty must then answer without knowing that the map has a key.
    auto w = ContainerWrapper::new_from_bytes(live.encode());
    ASSERT_TRUE(w);
    Doc d;
    d.ds.store().insert_wrapper(d.idx(kNotes), std::move(*w));
    EXPECT_FALSE(d.ds.is_empty());
  }
}

TEST(DocStateQuestions, TextLengthsByUnit) {
  Doc d;
  auto t = d.idx(ContainerID::root("body", K::Text));
  // A missing text gives no length at all, which differs from a length of 0.
  EXPECT_EQ(d.ds.text_len(t, TextLenUnit::Unicode), std::nullopt);  // no state anywhere
  d.text(t, "h\xC3\xA9\xF0\x9F\x98\x80");                           // h, é, one emoji
  // The bytes are 1 + 2 + 4 = 7. There are 3 code points, and UTF-16 needs 1 + 1 + 2 = 4 units
  // because the emoji takes a surrogate pair.
  EXPECT_EQ(d.ds.text_len(t, TextLenUnit::Utf8), 7u);
  EXPECT_EQ(d.ds.text_len(t, TextLenUnit::Unicode), 3u);
  EXPECT_EQ(d.ds.text_len(t, TextLenUnit::Utf16), 4u);
  EXPECT_EQ(d.ds.text_len(t, TextLenUnit::UnicodeAlt), d.ds.text_len(t, TextLenUnit::Unicode));
  // The text carries no styles, so its entities are just the three characters.
  EXPECT_EQ(d.ds.text_len(t, TextLenUnit::Entity), 3u);
}

TEST(DocStateQuestions, ResetKeepsRecordingAndDropsTheStoresResolver) {
  Doc d;
  d.ds.set_recording_for_tests(true);
  d.state(d.idx(ContainerID::root("c", K::Counter)));
  d.ds.set_frontiers(Frontiers(ID{1, 3}));
  d.ds.set_in_txn(true);
  d.ds.dead_containers_cache()[d.idx(kNotes)] = true;
  const ContainerID parent = ContainerID::normal(2, 0, K::Map);
  // Stands in for the store's own resolver. It names a parent for any normal container of peer 5
  // and stays silent for the rest.
  d.arena.set_parent_resolver(std::make_shared<const ParentResolver>(
      [parent](const ContainerID& id) -> std::optional<ContainerID> {
        if (id.is_normal() && id.as_normal()->peer == 5) return parent;
        return std::nullopt;
      }));
  d.ds.reset();
  // A recording document gets a fresh batch start at the empty version; the one below that does
  // not record gets none.
  ASSERT_TRUE(d.ds.batch_start_version().has_value());
  EXPECT_TRUE(d.ds.batch_start_version()->is_empty());
  EXPECT_TRUE(d.ds.recording());
  EXPECT_TRUE(d.ds.frontiers().is_empty());
  EXPECT_FALSE(d.ds.in_txn());
  EXPECT_TRUE(d.ds.dead_containers_cache().empty());
  EXPECT_TRUE(d.ds.is_empty());
  // The dropped store's resolver answers no more.
  EXPECT_EQ(d.arena.get_parent(d.idx(ContainerID::normal(5, 1, K::List))), std::nullopt);

  Doc off;
  off.ds.reset();
  EXPECT_FALSE(off.ds.batch_start_version().has_value());
}

// A mergeable child under key "k" of a map that hangs under the root "notes".
struct Mergeable : Doc {
  // The members are initialized in this order and each uses the ones before it: `parent` needs
  // `notes` and `map_id`, and `kid` is derived from `map_id`. Keep the order when adding fields.
  ContainerIdx notes = idx(kNotes);
  ContainerID map_id = ContainerID::normal(1, 2, K::Map);
  ContainerIdx parent = child(notes, map_id);
  ContainerID kid = mergeable_child_container_id(map_id, "k", ContainerType(K::List));
  Mergeable() {
    // Both links of the chain are needed: "m" makes the map reachable from the root, and the
    // marker under "k" makes the child exist. Tests take one away and expect the child to be gone.
    put(notes, "m", cid(map_id));
    put(parent, "k", mergeable_marker_value(map_id, "k", ContainerType(K::List)));
  }
};

TEST(DocStateQuestions, HasContainer) {
  Doc d;
  // A root container exists by its name alone, while a normal id is unknown until something
  // registers it.
  EXPECT_TRUE(d.ds.has_container(ContainerID::root("never written", K::Text)));
  EXPECT_FALSE(d.ds.has_container(ContainerID::normal(4, 4, K::Map)));
  // Registered and linked but not stored in the map's value, and still reported as present: for
  // this normal id the link is enough.
  d.child(d.idx(kNotes), ContainerID::normal(4, 4, K::Map));
  EXPECT_TRUE(d.ds.has_container(ContainerID::normal(4, 4, K::Map)));

  Mergeable a;
  EXPECT_TRUE(a.ds.has_container(a.kid));
  Mergeable no_marker;
  // The map itself stays attached; without the marker the derived child id no longer counts as a
  // container of the document.
  no_marker.map(no_marker.parent).remove("k");
  EXPECT_FALSE(no_marker.ds.has_container(no_marker.kid));
  Mergeable detached;  // the parent map was taken out of "notes"
  detached.map(detached.notes).remove("m");
  EXPECT_FALSE(detached.ds.has_container(detached.kid));
}

TEST(DocStateQuestions, AliveWalkEndsOnACycleOfLinks) {
  Doc d;
  auto a = d.child(d.idx(kNotes), ContainerID::normal(1, 1, K::Map));
  auto b = d.child(a, ContainerID::normal(1, 2, K::Map));
  // Each map really holds the other's id, so a walk finds the child at every step and cannot stop
  // for a missing entry; it has to notice the repeat itself.
  d.put(a, "b", cid(ContainerID::normal(1, 2, K::Map)));
  d.put(b, "a", cid(ContainerID::normal(1, 1, K::Map)));
  // Replaces the link from a to "notes", so going up runs a, b, a and so on without meeting a
  // root.
  d.arena.set_parent(a, b);  // links as damaged stored states can give them
  EXPECT_FALSE(d.ds.is_container_alive(ContainerID::normal(1, 1, K::Map)));
  EXPECT_EQ(d.ds.resolve_container_path(a).error(), PathFailure::MissingInParent);
}

// ---- paths ----

std::string describe(const ContainerPath& p) {
  // Writes each step as the container id, "=", the kind of index and its value, then a space. The
  // expected strings in the tests therefore end in a space.
  std::string out;
  for (const auto& [id, at] : p) {
    out += id.to_string() + "=";
    if (auto* k = at.as_map_key()) out += "key:" + std::string(k->as_str());
    if (auto* i = at.as_list_position()) out += "pos:" + std::to_string(*i);
    if (auto* t = at.as_tree_node()) out += "node:" + t->to_string();
    out += " ";
  }
  return out;
}

// The root map "notes" holding a list under "items", which holds a map.
struct Nested : Doc {
  // Initialized top down, since each index is registered under the one before it.
  ContainerIdx notes = idx(kNotes);
  ContainerID list_id = ContainerID::normal(1, 1, K::List), kid_id = ContainerID::normal(1, 2, K::Map);
  ContainerIdx items = child(notes, list_id);
  ContainerIdx kid = child(items, kid_id);
  explicit Nested(std::size_t kid_at = 0) {
    put(notes, "items", cid(list_id));
    // Fills the list with `kid_at` plain numbers first, so the inner map ends up at exactly that
    // index.
    for (std::size_t i = 0; i < kid_at; ++i) push(items, i64(std::int64_t(i)));
    push(items, cid(kid_id));
  }
};

TEST(DocStatePaths, PathsFromTheRoot) {
  // Two numbers precede the inner map, so its position is 2.
  Nested d(2);
  auto notes = d.notes, l = d.items, kid = d.kid;
  const ContainerID kid_id = d.kid_id;
  auto tree = d.idx(ContainerID::root("tree", K::Tree));
  ASSERT_TRUE(d.tree(tree).move_node(TreeID{1, 7}, TreeParentId::root(), IdFull{1, 7, 7}, FractionalIndex(), true));
  auto meta = d.child(tree, tree_node_meta_id(TreeID{1, 7}));

  EXPECT_EQ(describe(*d.ds.resolve_container_path(notes)), "cid:root-notes:Map=key:notes ");
  EXPECT_EQ(describe(*d.ds.resolve_container_path(kid)),
            "cid:root-notes:Map=key:notes cid:1@1:List=key:items cid:2@1:Map=pos:2 ");
  // An item in front of the others moves the inner map from 2 to 3; the index is looked up in the
  // list's present content, not remembered.
  d.list(l).insert(0, i64(9), IdFull{1, 5, 5});
  EXPECT_EQ(d.ds.get_child_index(l, kid_id), PathIndex::list_position(3));
  // A metadata map is reached through its node: the path step is the tree node id, here 7@1, and
  // the map's own id carries the same peer and counter.
  EXPECT_EQ(describe(*d.ds.resolve_container_path(meta)), "cid:root-tree:Tree=key:tree cid:7@1:Map=node:7@1 ");

  // Deleting the node leaves the metadata map's parent link in place, so the way up reaches the
  // tree and fails there.
  ASSERT_TRUE(d.tree(tree).move_node(TreeID{1, 7}, TreeParentId::deleted(), IdFull{1, 8, 8}, std::nullopt, true));
  EXPECT_EQ(d.ds.get_child_index(tree, tree_node_meta_id(TreeID{1, 7})), std::nullopt);
  EXPECT_EQ(d.ds.resolve_container_path(meta).error(), PathFailure::MissingInParent);
}

TEST(DocStatePaths, ChildLookupsThatFindNothing) {
  Mergeable m;
  EXPECT_EQ(m.ds.get_child_index(m.parent, m.kid), PathIndex::map_key("k"));
  // Same peer and counter as the parent map but another kind, hence another container. The marker
  // belongs to the map, so the list must not claim the child.
  auto list = m.idx(ContainerID::normal(1, 2, K::List));  // a list index for the same parent
  EXPECT_EQ(m.ds.get_child_index(list, m.kid), std::nullopt);
  m.map(m.parent).remove("k");
  EXPECT_EQ(m.ds.get_child_index(m.parent, m.kid), std::nullopt);

  Doc d;
  const ContainerID child = ContainerID::normal(1, 1, K::Map);
  // Texts and counters hold no child containers, so the answer is no even when their state exists.
  for (K kind : {K::Text, K::Counter}) {
    auto p = d.idx(ContainerID::root("p", kind));
    d.state(p);
    EXPECT_FALSE(d.ds.contains_child(p, child));
  }
}

TEST(DocStatePaths, FailuresByWhatTheWayUpMeets) {
  Doc d;
  // Has the prefix of a mergeable id but a rest that does not parse as one. Such a name must be
  // handled like that of an ordinary root, with itself as the only path step.
  const std::string bad_text = std::string(kMergeablePrefix) + "not a path";
  const InternalString bad_mergeable(std::string_view{bad_text});
  auto plain = d.idx(ContainerID::root(bad_mergeable, K::Map));
  EXPECT_EQ(describe(*d.ds.resolve_container_path(plain)), describe({{ContainerID::root(bad_mergeable, K::Map),
                                                                       PathIndex::map_key(bad_mergeable)}}));
  EXPECT_TRUE(d.ds.has_container(ContainerID::root(bad_mergeable, K::Map)));

  auto deleted = d.orphan(ContainerID::normal(2, 2, K::List));
  EXPECT_EQ(d.ds.resolve_container_path(deleted).error(), PathFailure::ParentDeleted);
  Mergeable m;
  // The marker is still in the map, but the link is recorded as absent. The same lack of a parent
  // gives another failure than for the normal id above, because this id is a mergeable one.
  auto inactive = m.orphan(m.kid);
  EXPECT_EQ(m.ds.resolve_container_path(inactive).error(), PathFailure::MergeableInactive);
}

TEST(LazyState, ForceBuildsOnce) {
  LazyState<std::vector<int>, int> cell(std::vector<int>{1, 2, 3});
  int builds = 0;
  // Takes the vector by value, as the source is consumed by the build, and counts its runs.
  auto sum = [&](std::vector<int> v) {
    ++builds;
    int s = 0;
    for (int x : v) s += x;
    return s;
  };
  EXPECT_FALSE(cell.is_built());
  EXPECT_EQ(cell.force(sum), 6);
  // The second call returns the stored result, 1 + 2 + 3 = 6, at the same address and without
  // running the builder again.
  int& again = cell.force(sum);
  EXPECT_EQ(again, 6);
  EXPECT_EQ(&again, cell.value());
  EXPECT_EQ(builds, 1);
}

// ---- values and reachability ----

TEST(DocStateValues, DeepValuesReplaceEveryChild) {
  Nested d;
  d.put(d.kid, "x", i64(1));
  d.put(d.notes, "same list", cid(d.list_id));  // a second reference
  RuvoValue v = d.ds.get_deep_value_of(d.notes);
  const RuvoValue& items = v.as_map()->get().at("items");
  ASSERT_TRUE(items.as_list());
  // With the default `kid_at` of 0 the inner map is the list's only item.
  const RuvoValue& third = items.as_list()->get().at(0);
  ASSERT_TRUE(third.as_map());
  EXPECT_EQ(third.as_map()->get().at("x"), i64(1));
  // The list was expanded once; both keys share the result.
  EXPECT_EQ(v.as_map()->get().at("same list").as_list()->p.get(), items.as_list()->p.get());

  // Without containers a stored map's cached value comes back shared, not
  // copied.
  const ContainerID plain_id = ContainerID::root("plain", K::Map);
  d.put(d.idx(plain_id), "a", str("b"));
  // Writes the live states to the key-value store first, as the export below reads only from
  // there.
  d.ds.store().flush_and_encode();
  Doc loaded;
  ASSERT_TRUE(loaded.ds.store().decode_state_store(export_locked(d.ds.store().kv())));
  auto plain = loaded.idx(plain_id);
  RuvoValue first = loaded.ds.get_deep_value_of(plain), second = loaded.ds.get_deep_value_of(plain);
  EXPECT_EQ(first.as_map()->get().at("a"), str("b"));
  // The map has no children, so get_deep_value_of moves the value through unchanged and two calls
  // give the same map data.
  EXPECT_EQ(first.as_map()->p.get(), second.as_map()->p.get());
}

TEST(DocStateValues, NeverWrittenContainersGiveTheirKindsEmptyValue) {
  struct Case {
    K kind;
    RuvoValue want;
  };
  const Case cases[] = {{K::Text, str("")},
                        {K::Map, RuvoValue::from_map({})},
                        {K::List, RuvoValue::from_list({})},
                        {K::MovableList, RuvoValue::from_list({})},
                        {K::Tree, RuvoValue::from_list({})},
                        {K::Counter, RuvoValue::from_double(0.0)}};
  for (const Case& c : cases) {
    Doc d;
    // idx only registers the container, so the store has no value for it and the walk falls back
    // to the default of the kind.
    EXPECT_EQ(d.ds.get_deep_value_of(d.idx(ContainerID::root("x", c.kind))), c.want) << int(c.kind);
  }
}

TEST(DocStateValues, MergeableChildIsReachableAndReplacesItsMarker) {
  Mergeable m;
  auto kid = m.idx(m.kid);
  m.push(kid, i64(4));
  RuvoValue v = m.ds.get_deep_value_of(m.parent);
  // The marker under "k" is gone: the child's deep value, a list with the single item 4, has taken
  // its place.
  EXPECT_EQ(v.as_map()->get().at("k"), RuvoValue::from_list({i64(4)}));
  auto reach = m.ds.collect_reachable_containers();
  // Found by way of values: "notes" holds the parent map, and the marker in that map yields the
  // child's id.
  EXPECT_TRUE(reach.contains(m.kid));
  EXPECT_TRUE(reach.contains(m.map_id));
}

TEST(DocStateValues, ReachabilityFollowsValuesNotState) {
  Doc d;
  auto notes = d.idx(kNotes);
  const ContainerID gone = ContainerID::normal(1, 1, K::Text), kept = ContainerID::normal(1, 2, K::Text);
  // Has content and a parent link, yet no value holds its id, so the reachable set must leave it
  // out.
  d.text(d.child(notes, gone), "still stored");
  d.child(notes, kept);
  d.put(notes, "kept", cid(kept));
  auto tree = d.idx(ContainerID::root("tree", K::Tree));
  ASSERT_TRUE(d.tree(tree).move_node(TreeID{1, 10}, TreeParentId::root(), IdFull{1, 10, 10}, FractionalIndex(), true));
  // The nodes form a chain, 10 over 11 over 12, so two of the three metadata maps are found only
  // by descending through "children".
  ASSERT_TRUE(d.tree(tree).move_node(TreeID{1, 11}, TreeParentId::node(TreeID{1, 10}), IdFull{1, 11, 11},
                                     FractionalIndex(), true));
  ASSERT_TRUE(d.tree(tree).move_node(TreeID{1, 12}, TreeParentId::node(TreeID{1, 11}), IdFull{1, 12, 12},
                                     FractionalIndex(), true));
  auto reach = d.ds.collect_reachable_containers();
  EXPECT_FALSE(reach.contains(gone));
  EXPECT_TRUE(reach.contains(kept));
  for (Counter c : {10, 11, 12}) EXPECT_TRUE(reach.contains(tree_node_meta_id(TreeID{1, c}))) << c;
  EXPECT_EQ(reach.size(), 6u);  // notes, kept, tree and three metadata maps

  RuvoValue deep = d.ds.get_deep_value_of(tree);
  const ValueMap& top = deep.as_list()->get().at(0).as_map()->get();
  // The metadata maps were not written, so each id is replaced by an empty map and not left as an
  // id.
  EXPECT_EQ(top.at("meta"), RuvoValue::from_map({}));
  // Two steps down through "children", from node 10 to node 12, to see that nested nodes are
  // replaced as well.
  const ValueMap& deepest =
      top.at("children").as_list()->get().at(0).as_map()->get().at("children").as_list()->get().at(0).as_map()->get();
  EXPECT_EQ(deepest.at("meta"), RuvoValue::from_map({}));
}

// Stored container ids can form a cycle; both walks end, and each
// container is expanded once.
TEST(DocStateValues, CycleOfStoredContainersEndsTheWalk) {
  Doc src;
  auto notes = src.idx(kNotes);
  const ContainerID a_id = ContainerID::normal(1, 1, K::Map), b_id = ContainerID::normal(1, 2, K::Map);
  auto a = src.child(notes, a_id);
  auto b = src.child(a, b_id);
  src.put(notes, "a", cid(a_id));
  src.put(a, "b", cid(b_id));
  // Closes the cycle a, b, a; the next line adds the shortest one, a map that holds itself.
  src.put(b, "a", cid(a_id));
  src.put(b, "again", cid(b_id));
  src.ds.store().flush_and_encode();
  // The same states in memory, and read back from their stored form.
  Doc loaded;
  ASSERT_TRUE(loaded.ds.store().decode_state_store(export_locked(src.ds.store().kv())));
  for (Doc* d : {&src, &loaded}) {
    RuvoValue v = d->ds.get_deep_value_of(d->idx(kNotes));
    const ValueMap& av = v.as_map()->get().at("a").as_map()->get();
    const ValueMap& bv = av.at("b").as_map()->get();
    // When b is expanded, notes, a and b are all open, so neither reference inside b can be
    // replaced by a finished value.
    EXPECT_EQ(bv.at("a"), cid(a_id));      // its own ancestor stays an id
    EXPECT_EQ(bv.at("again"), cid(b_id));  // and so does the container itself
    auto reach = d->ds.collect_reachable_containers();
    // Every id appears once, however many values refer to it.
    EXPECT_EQ(reach, (std::unordered_set<ContainerID, ContainerIDHash>{kNotes, a_id, b_id}));
  }
}

// A movable list finds a child by the element holding it, at the
// element's visible index.
TEST(DocStatePaths, MovableListChildAtItsVisibleIndex) {
  Doc d;
  auto todo = d.idx(ContainerID::root("todo", K::MovableList));
  const ContainerID kid = ContainerID::normal(1, 1, K::Map);
  auto insert = [&](std::uint32_t pos, RuvoValue v, Counter c) {
    // Goes through the arena's conversion and apply_local_op, as a local edit does, so the list
    // builds its elements itself. The counter also serves as Lamport time, so later inserts are
    // newer.
    Op op = d.arena.convert_raw_op(RawOp{c, todo, RawListInsert{{std::move(v)}, pos}});
    ASSERT_TRUE(d.ds.apply_local_op(op, IdFull{1, Lamport(c), c}));
  };
  insert(0, i64(0), 0);
  insert(1, cid(kid), 1);
  EXPECT_EQ(d.ds.get_child_index(todo, kid), PathIndex::list_position(1));
  // A new item at the front moves the child from index 1 to 2, while the element that holds it
  // stays the same.
  insert(0, i64(9), 2);
  EXPECT_EQ(d.ds.get_child_index(todo, kid), PathIndex::list_position(2));
  EXPECT_EQ(describe(*d.ds.resolve_container_path(d.idx(kid))), "cid:root-todo:MovableList=key:todo cid:1@1:Map=pos:2 ");
  EXPECT_EQ(d.ds.get_child_index(todo, ContainerID::normal(1, 9, K::Map)), std::nullopt);
}


// A tree far deeper than native recursion could walk: its deep value and
// its reachable set come out whole, and the value is freed without
// recursing per level.
TEST(DocStateValues, TreeOfHundredThousandLevels) {
  constexpr Counter kDepth = 100000;
  Doc d;
  auto tree = d.idx(ContainerID::root("tree", K::Tree));
  for (Counter k = 0; k < kDepth; ++k) {
    // Each node is created below the previous one and the first at the root, so the tree is a
    // single chain with one node per level.
    const Op op{k, tree, TreeOp::create(TreeID{1, k}, k == 0 ? std::nullopt : std::optional(TreeID{1, k - 1}),
                                        FractionalIndex())};
    ASSERT_TRUE(d.tree(tree).apply_local_op(op, IdFull{1, Lamport(k), k}));
  }
  // One metadata map for each node and the tree itself, 100001 in all.
  EXPECT_EQ(d.ds.collect_reachable_containers().size(), std::size_t(kDepth) + 1);
  RuvoValue deep = d.ds.get_deep_value_of(tree);
  Counter levels = 0;
  // Steps from one "children" list to the next and stops at the empty list below the last node, so
  // `levels` counts the nodes passed. The check itself is a loop for the same reason as the walks.
  for (const RuvoValue* level = &deep; !level->as_list()->get().empty(); ++levels) {
    const ValueMap& node = level->as_list()->get().at(0).as_map()->get();
    if (node.at("meta") != RuvoValue::from_map({})) {
      // ADD_FAILURE does not end the test, so this stops at the first bad level and avoids a
      // report for each of the others.
      ADD_FAILURE() << "level " << levels << " keeps its metadata id";
      break;
    }
    level = &node.at("children");
  }
  EXPECT_EQ(levels, kDepth);
}

}  // namespace
}  // namespace vael::crdt
