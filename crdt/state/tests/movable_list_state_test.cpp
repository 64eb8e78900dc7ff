/*
 * Applies local ops and import or checkout diffs to a movable list, where the sequence holds
 * places and each element records the place it is at and the value it has, with the id that set
 * each. A place that no element points to stays in the sequence but isn't shown, so op_len counts
 * places and len counts shown values. Diffs combine sequence items with per-element changes, and
 * several tests replay the event on a snapshot of the old values to check that it gives the new
 * ones. Two seeded random tests cover longer mixes of steps.
 */
#include "crdt/state/movable_list_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace vael::crdt {
namespace {

RuvoValue sv(const std::string& s) { return RuvoValue::from_string(s); }

struct Fixture {
  StateDoc doc;
  MovableListState list;
  Fixture() : list(doc.arena.register_container(ContainerID::root("ml", ContainerType::Kind::MovableList))) {}

  // Local insert of values at an op position by peer 1.
  void insert(std::size_t pos, std::vector<RuvoValue> vals, IdFull id) {
    // The values go into the arena first and the op carries their range. Value k of the run
    // becomes the element with id (peer, lamport + k).
    SliceRange r = doc.arena.alloc_values(std::move(vals));
    Op op{id.counter, list.container_idx(), ListOp(ListOp::Insert{r, pos})};
    ASSERT_TRUE(list.apply_local_op(op, id, doc));
  }
  // [a, b, c, d, e], places and elements (1, 0..4).
  void abcde() { insert(0, {sv("a"), sv("b"), sv("c"), sv("d"), sv("e")}, IdFull{1, 0, 0}); }
};

std::vector<std::string> strs(const std::vector<RuvoValue>& v) {
  std::vector<std::string> out;
  for (auto& x : v) out.emplace_back(x.as_string() ? std::string(x.as_string()->str()) : "?");
  return out;
}

// Applies a list event to the values it was computed against; `moved`
// collects the values the event marks as put in by a move.
std::vector<RuvoValue> apply_event(const Diff& d, const std::vector<RuvoValue>& before, std::vector<RuvoValue>* moved) {
  std::vector<RuvoValue> out;
  // Index into before. Retained and deleted values move it; inserted ones don't, because they have
  // no old counterpart. Whatever lies past it after the last item is kept as is.
  std::size_t at = 0;
  d.as_list()->for_each([&](const ListDeltaKind::Elem& e) {
    if (auto* r = std::get_if<ListDeltaKind::Elem::Retain>(&e.v)) {
      for (std::int64_t k = 0; k < r->len; ++k) out.push_back(before.at(at++));
      return;
    }
    auto& r = std::get<ListDeltaKind::Elem::Replace>(e.v);
    for (auto& v : r.value.values) {
      out.push_back(v.to_value());
      if (moved && r.attr.from_move) moved->push_back(v.to_value());
    }
    at += std::size_t(r.del);
  });
  while (at < before.size()) out.push_back(before[at++]);
  return out;
}

// Counts in items are of places, hidden ones included, while elems holds changes keyed by element
// id; a repeated id keeps the last change.
RawDiff ml_diff(std::vector<MovableListSeqItem> items, std::vector<std::pair<IdLp, ElementDelta>> elems) {
  MovableListInnerDelta d;
  for (auto& i : items) {
    if (auto* r = std::get_if<MovableListSeqItem::Retain>(&i.v)) d.list.retain(r->retain);
    else if (auto* x = std::get_if<MovableListSeqItem::Insert>(&i.v)) d.list.insert(x->ids);
    else d.list.del(std::get<MovableListSeqItem::Delete>(i.v).del);
  }
  for (auto& [id, e] : elems) d.elements[CompactIdLp{id.peer, id.lamport}] = e;
  return RawDiff::movable_list(std::move(d));
}
MovableListSeqItem keep(std::uint64_t n) { return {MovableListSeqItem::Retain{n}}; }
MovableListSeqItem place(IdFull id) { return {MovableListSeqItem::Insert{{id}}}; }
MovableListSeqItem drop(std::uint64_t n) { return {MovableListSeqItem::Delete{n}}; }
// Moves an element and leaves its value alone: value_id is unset and the update flag is false, so
// the null isn't taken as a new value.
ElementDelta at_place(IdLp pos) { return ElementDelta{pos, std::nullopt, false, RuvoValue::null()}; }
ElementDelta set_to(RuvoValue v, IdLp id) { return ElementDelta{std::nullopt, id, true, std::move(v)}; }

const IdLp kB{1, 1};  // element b of abcde

// Three concurrent sets of one element: A (x, a), B (x, c), C (y, b) with
// a < b < c. In every order the element ends on x with id c.
TEST(MovableListState, ConcurrentSetsConvergeInEveryOrder) {
  const IdLp a{5, 10}, b{6, 11}, c{7, 12};
  // By id the entries are a, c, b, so the starting order 0, 1, 2 applies the equal value x twice
  // before the stale y.
  std::vector<std::pair<RuvoValue, IdLp>> sets = {{sv("x"), a}, {sv("x"), c}, {sv("y"), b}};
  std::vector<int> order = {0, 1, 2};
  int orders = 0;
  // next_permutation reaches all six orders because it starts from the sorted one.
  do {
    Fixture f;
    f.abcde();
    for (int i : order)
      f.list.apply_diff_and_convert(ml_diff({}, {{kB, set_to(sets[std::size_t(i)].first, sets[std::size_t(i)].second)}}),
                                    f.doc, DiffMode::Import);
    const MovableListElement* e = f.list.element(kB);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, sv("x")) << order[0] << order[1] << order[2];
    // The id must advance even when the value is equal. If c had been skipped as no change, the id
    // would stay at Lamport 10 and y with 11 would win.
    EXPECT_EQ(e->value_id, c) << order[0] << order[1] << order[2];
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 6);
  // A winning set of an equal value reports nothing.
  Fixture f;
  f.abcde();
  Diff d = f.list.apply_diff_and_convert(ml_diff({}, {{kB, set_to(sv("b"), {9, 20})}}), f.doc, DiffMode::Import);
  EXPECT_TRUE(d.is_empty());
  // The event is empty but the winning id is kept, so later sets compare with Lamport 20.
  EXPECT_EQ(f.list.element(kB)->value_id, (IdLp{9, 20}));
}

TEST(MovableListState, DiffMoveEventInsertsThenDeletes) {
  Fixture f;
  f.abcde();
  auto before = f.list.get_values();
  // b goes to a new place after d; its old place stays, invisible.
  Diff d = f.list.apply_diff_and_convert(ml_diff({keep(4), place({2, 10, 0})}, {{kB, at_place({2, 10})}}), f.doc,
                                         DiffMode::ImportGreaterUpdates);
  EXPECT_EQ(strs(f.list.get_values()), (std::vector<std::string>{"a", "c", "d", "b", "e"}));
  std::vector<RuvoValue> moved;
  EXPECT_EQ(apply_event(d, before, &moved), f.list.get_values());
  EXPECT_EQ(moved, std::vector<RuvoValue>{sv("b")});
  EXPECT_EQ(f.list.op_len(), 6u);
  EXPECT_EQ(f.list.len(), 5u);
  // The shape: keep 1, delete 1 (b's old place), keep 2, insert b.
  auto items = d.as_list()->to_vec();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<ListDeltaKind::Elem::Replace>(items[1].v).del, 1);
  EXPECT_TRUE(std::get<ListDeltaKind::Elem::Replace>(items[3].v).attr.from_move);

  // Deleting places [1, 4) (b's old invisible place, c, d) deletes 2 shown values.
  before = f.list.get_values();
  Diff del = f.list.apply_diff_and_convert(ml_diff({keep(1), drop(3)}, {}), f.doc, DiffMode::Import);
  // The places were a, old b, c, d, new b, e. b survives because its element points to the new
  // place, not the one dropped.
  EXPECT_EQ(strs(f.list.get_values()), (std::vector<std::string>{"a", "b", "e"}));
  auto ditems = del.as_list()->to_vec();
  ASSERT_EQ(ditems.size(), 2u);
  EXPECT_EQ(std::get<ListDeltaKind::Elem::Replace>(ditems[1].v).del, 2);
  EXPECT_EQ(apply_event(del, before, nullptr), f.list.get_values());
  EXPECT_EQ(f.list.element(IdLp{1, 2}), nullptr);  // c is gone
}

TEST(MovableListState, ConcurrentMovesEndAtTheGreaterId) {
  // move1 (peer 2, lamport 10) puts b after d; move2 (peer 3, lamport 11) after e.
  for (bool move1_first : {true, false}) {
    Fixture f;
    f.abcde();
    RawDiff m1 = ml_diff({keep(4), place({2, 10, 0})}, {{kB, at_place({2, 10})}});
    // m2 goes after e: that is six places in when m1 has already added its own, five when it
    // hasn't. m1 needs no such shift, as m2's place lies behind its position.
    RawDiff m2 = ml_diff({keep(move1_first ? 6 : 5), place({3, 11, 0})}, {{kB, at_place({3, 11})}});
    if (move1_first) {
      f.list.apply_diff_and_convert(m1, f.doc, DiffMode::Import);
      f.list.apply_diff_and_convert(m2, f.doc, DiffMode::Import);
    } else {
      f.list.apply_diff_and_convert(m2, f.doc, DiffMode::Import);
      // The late move still adds its place, but Lamport 10 loses to 11, so b stays put and nothing
      // visible changes.
      Diff late = f.list.apply_diff_and_convert(m1, f.doc, DiffMode::Import);
      EXPECT_TRUE(late.is_empty());
    }
    EXPECT_EQ(strs(f.list.get_values()), (std::vector<std::string>{"a", "c", "d", "e", "b"})) << move1_first;
    EXPECT_EQ(f.list.len(), 5u);
    EXPECT_EQ(f.list.op_len(), 7u);
    EXPECT_EQ(f.list.element(kB)->pos, (IdLp{3, 11}));
  }
}

TEST(MovableListState, OlderSetIgnoredOnlyWhenComparing) {
  for (DiffMode mode : {DiffMode::Import, DiffMode::Checkout}) {
    Fixture f;
    f.abcde();
    f.list.apply_diff_and_convert(ml_diff({}, {{kB, set_to(sv("x"), {2, 10})}}), f.doc, mode);
    // Lamport 5 is below 10, so the larger peer 3 doesn't help this second set under Import;
    // Checkout takes it without comparing.
    Diff d = f.list.apply_diff_and_convert(ml_diff({}, {{kB, set_to(sv("y"), {3, 5})}}), f.doc, mode);
    bool applied = mode == DiffMode::Checkout;
    EXPECT_EQ(f.list.element(kB)->value, applied ? sv("y") : sv("x"));
    EXPECT_EQ(d.is_empty(), !applied);
  }
}

TEST(MovableListState, LocalMoveForwardLandsAtTo) {
  Fixture f;
  f.abcde();
  // The last argument is the index after the move, so going from 1 to 3 puts b behind d.
  Op op{9, f.list.container_idx(), ListOp(ListOp::Move{1, kB, 3})};
  ASSERT_TRUE(f.list.apply_local_op(op, IdFull{2, 9, 9}, f.doc));
  EXPECT_EQ(strs(f.list.get_values()), (std::vector<std::string>{"a", "c", "d", "b", "e"}));
  EXPECT_EQ(f.list.op_len(), 5u);  // the old place is gone
  EXPECT_EQ(f.list.visible_index_of(kB), 3u);
  Op back{10, f.list.container_idx(), ListOp(ListOp::Move{3, kB, 0})};
  ASSERT_TRUE(f.list.apply_local_op(back, IdFull{2, 10, 10}, f.doc));
  EXPECT_EQ(strs(f.list.get_values()), (std::vector<std::string>{"b", "a", "c", "d", "e"}));
  // Deletes past the places are errors, the state unchanged.
  Op bad{11, f.list.container_idx(), ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{4, 2}})};
  // Five places remain after the two moves, so a span from 4 of length 2 would end at 6.
  auto r = f.list.apply_local_op(bad, IdFull{2, 11, 11}, f.doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::OutOfBound);
  EXPECT_EQ(f.list.len(), 5u);
}

TEST(MovableListState, LocalSetAndDeleteReportChildren) {
  Fixture f;
  ContainerID c1 = ContainerID::normal(4, 1, ContainerType::Kind::Map);
  ContainerID c2 = ContainerID::normal(4, 2, ContainerType::Kind::Map);
  f.insert(0, {RuvoValue::from_container(c1), sv("z")}, IdFull{1, 0, 0});
  EXPECT_EQ(f.list.child_element(c1), (IdLp{1, 0}));
  // Setting the same container again removes nothing.
  Op same{2, f.list.container_idx(), ListOp(ListOp::Set{IdLp{1, 0}, RuvoValue::from_container(c1)})};
  EXPECT_TRUE(f.list.apply_local_op(same, IdFull{1, 2, 2}, f.doc)->empty());
  EXPECT_EQ(f.list.child_element(c1), (IdLp{1, 0}));
  Op set{3, f.list.container_idx(), ListOp(ListOp::Set{IdLp{1, 0}, RuvoValue::from_container(c2)})};
  EXPECT_EQ(*f.list.apply_local_op(set, IdFull{1, 3, 3}, f.doc), std::vector<ContainerID>{c1});
  EXPECT_EQ(f.list.child_element(c1), std::nullopt);
  Op del{4, f.list.container_idx(), ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{0, 2}})};
  // The span covers c2's element and the plain z, so c2 alone is reported; c1 was already
  // displaced by the set.
  EXPECT_EQ(*f.list.apply_local_op(del, IdFull{1, 4, 4}, f.doc), std::vector<ContainerID>{c2});
  EXPECT_TRUE(f.list.is_state_empty());
}

// Random diffs (deleted places, a new place, moves and sets that win by
// id) applied in Import mode: every event, applied to the values before,
// gives the values after, and the counts agree.
TEST(MovableListState, RandomDiffEventsReplayOnTheOldValues) {
  std::mt19937 rng(9);
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    std::vector<RuvoValue> vals;
    for (int i = 0; i < 12; ++i) vals.push_back(RuvoValue::from_i64(i));
    f.insert(0, vals, IdFull{1, 0, 0});
    // The initial values use Lamports 0 to 11, so every id from 100 up wins the comparison that
    // Import makes.
    for (Lamport l = 100; l < 180; ++l) {
      // Collected before the diff, so the element picked may be one whose place the same diff
      // drops.
      std::vector<IdLp> shown;
      f.list.for_each_item([&](const MovableListItem& it) {
        if (it.pointed_by) shown.push_back({it.pointed_by->peer, it.pointed_by->lamport});
      });
      std::size_t n = f.list.op_len();
      // The draws depend on each other in this order, which keeps a + d + b within n. With n = 12
      // and a = 11, d is at most 1, and when it is 1, b must be 0.
      std::size_t a = rng() % (n + 1), d = std::min<std::size_t>(rng() % 3, n - a), b = rng() % (n - a - d + 1);
      IdFull fresh{9, l, Counter(l)};
      std::vector<std::pair<IdLp, ElementDelta>> elems;
      // With anything shown, about three in four diffs move an element to the fresh place, and
      // half of those set its value as well. The others set a value alone, so they point no
      // element at the fresh place.
      if (!shown.empty() && rng() % 4) {
        ElementDelta e = at_place(fresh.idlp());
        if (rng() % 2) {
          e.value_id = IdLp{9, l};
          e.value = RuvoValue::from_i64(1000 + l);
          e.value_updated = true;
        }
        elems.push_back({shown[rng() % shown.size()], e});
      } else if (!shown.empty()) {
        elems.push_back({shown[rng() % shown.size()], set_to(RuvoValue::from_i64(2000 + l), {9, l})});
      }
      RawDiff diff = ml_diff({keep(a), drop(d), keep(b), place(fresh)}, elems);
      auto before = f.list.get_values();
      Diff ev = f.list.apply_diff_and_convert(diff, f.doc, DiffMode::Import);
      auto after = f.list.get_values();
      ASSERT_EQ(apply_event(ev, before, nullptr), after) << round << " " << l;
      ASSERT_EQ(f.list.len(), after.size());
      std::size_t visible = 0;
      f.list.for_each_item([&](const MovableListItem& it) { visible += it.pointed_by.has_value(); });
      ASSERT_EQ(visible, after.size());
    }
  }
}

// Random local inserts, deletes, moves and sets against a model of places
// and elements kept in plain vectors and maps.
TEST(MovableListState, ModelAgainstStdVector) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    // A place keeps its own id apart from the element at it, because a move gives the element a
    // new place while the element id stays.
    struct Place {
      IdLp id;
      std::optional<IdLp> elem;
    };
    std::vector<Place> places;
    std::map<IdLp, RuvoValue> values;
    Lamport clock = 0;
    for (int step = 0; step < 250; ++step) {
      IdFull id{1, clock, Counter(clock)};
      // 0 to 2 insert, 3 and 4 delete, 5 and 6 move, and 7 sets a value.
      int what = int(rng() % 8);
      std::vector<std::size_t> shown;
      for (std::size_t i = 0; i < places.size(); ++i)
        if (places[i].elem) shown.push_back(i);
      // An empty list must insert, since the other branches take a remainder by a size that would
      // be zero.
      if (what < 3 || shown.empty()) {
        std::size_t pos = rng() % (places.size() + 1), n = rng() % 3 + 1;
        std::vector<RuvoValue> vals;
        for (std::size_t k = 0; k < n; ++k) {
          vals.push_back(rng() % 5 ? RuvoValue::from_i64(step) : RuvoValue::from_container(ContainerID::normal(3, Counter(clock + k), ContainerType::Kind::Text)));
          IdLp e{1, Lamport(clock + k)};
          places.insert(places.begin() + std::ptrdiff_t(pos + k), Place{e, e});
          values[e] = vals.back();
        }
        f.insert(pos, vals, id);
        clock += Lamport(n);
        // Skips the comparison below, so an insert is checked at the next step of another kind.
        continue;
      }
      ++clock;
      if (what < 5) {
        std::size_t s = rng() % places.size(), e = std::min(places.size(), s + rng() % 3 + 1);
        Op op{id.counter, f.list.container_idx(), ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{std::int64_t(s), std::int64_t(e - s)}})};
        ASSERT_TRUE(f.list.apply_local_op(op, id, f.doc));
        for (std::size_t i = s; i < e; ++i)
          if (places[i].elem) values.erase(*places[i].elem);
        places.erase(places.begin() + std::ptrdiff_t(s), places.begin() + std::ptrdiff_t(e));
      } else if (what < 7) {
        std::size_t from = shown[rng() % shown.size()];
        std::size_t to = rng() % places.size();
        IdLp elem = *places[from].elem;
        Op op{id.counter, f.list.container_idx(), ListOp(ListOp::Move{std::uint32_t(from), elem, std::uint32_t(to)})};
        ASSERT_TRUE(f.list.apply_local_op(op, id, f.doc));
        // The new place goes in before the old one is erased. From 1 to 3 it goes in at 4 and
        // index 1 is erased, leaving it at 3. From 3 to 0 it goes in at 0, which pushes the old
        // place to 4. When from equals to, the new place takes over the index and the old one, now
        // just behind it, is erased.
        std::size_t at = from < to ? to + 1 : to;
        places.insert(places.begin() + std::ptrdiff_t(at), Place{id.idlp(), elem});
        places.erase(places.begin() + std::ptrdiff_t(from < at ? from : from + 1));
      } else {
        IdLp elem = *places[shown[rng() % shown.size()]].elem;
        Op op{id.counter, f.list.container_idx(), ListOp(ListOp::Set{elem, RuvoValue::from_i64(-step)})};
        ASSERT_TRUE(f.list.apply_local_op(op, id, f.doc));
        values[elem] = RuvoValue::from_i64(-step);
      }
      std::vector<RuvoValue> want;
      for (auto& p : places)
        if (p.elem) want.push_back(values.at(*p.elem));
      ASSERT_EQ(f.list.get_values(), want) << step;
      ASSERT_EQ(f.list.op_len(), places.size());
      ASSERT_EQ(f.list.element_count(), values.size());
      for (auto& [e, v] : values) {
        ASSERT_TRUE(f.list.visible_index_of(e));
        // The lookup from child to element holds through moves, because the element id doesn't
        // change with its place.
        if (auto* c = v.as_container()) {
          ASSERT_EQ(f.list.child_element(*c), e);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vael::crdt
