/*
 * Checks the list state's contents, element ids, child positions, storage form and events. Small
 * builders make values, sequence deltas and child ids, which the tests feed in through direct
 * edits, local ops or diffs. Fixed cases pin down the boundaries, and a random run then compares
 * the list with a plain vector after each step. Inserts by range take their values from the
 * fixture's arena, so those values must be allocated there before the op or diff is applied.
 */
#include "crdt/state/list_state.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vael::crdt {
namespace {

// The document is declared before the list because members are built in that order and the list's
// index comes from the document's arena.
struct Fixture {
  StateDoc doc;
  ListState list;
  Fixture() : list(doc.arena.register_container(ContainerID::root("l", ContainerType::Kind::List))) {}
};

RuvoValue iv(std::int64_t v) { return RuvoValue::from_i64(v); }
ContainerID child(Counter c) { return ContainerID::normal(5, c, ContainerType::Kind::Map); }

// Reads the list as integers, with -1 in place of a child container, so that one vector can show
// both order and kind.
std::vector<std::int64_t> ints(const ListState& l) {
  std::vector<std::int64_t> out;
  for (auto& v : l.get_values()) out.push_back(v.as_i64() ? *v.as_i64() : -1);
  return out;
}

SeqDeltaItem retain(std::uint64_t n) { return {SeqDeltaItem::Retain{n}}; }
SeqDeltaItem del(std::uint64_t n) { return {SeqDeltaItem::Delete{n}}; }
SeqDeltaItem ins_range(SliceRange r, IdFull id = {}) { return {SeqDeltaItem::Insert{SliceWithId{r, std::nullopt, id}}}; }
SeqDeltaItem ins_value(RuvoValue v, IdFull id = {}) {
  return {SeqDeltaItem::Insert{SliceWithId{std::move(v), std::nullopt, id}}};
}
RawDiff seq(std::vector<SeqDeltaItem> items) {
  SeqDelta d;
  for (auto& i : items) d.push(std::move(i));
  return RawDiff::list(std::move(d));
}

// The value counts of the Replace items of a list event.
std::vector<std::size_t> replace_sizes(const Diff& d) {
  std::vector<std::size_t> out;
  d.as_list()->for_each([&](const ListDeltaKind::Elem& e) {
    if (auto* r = std::get_if<ListDeltaKind::Elem::Replace>(&e.v)) out.push_back(r->value.values.size());
  });
  return out;
}

// Lamport and counter rise together by one per element. The id is passed by reference and ends
// just past the batch, at 13 and 23 for three elements starting from 10 and 20.
TEST(ListState, InsertBatchGivesConsecutiveIds) {
  Fixture f;
  IdFull id{7, 10, 20};
  f.list.insert_batch(0, {iv(1), iv(2), iv(3)}, id);
  EXPECT_EQ(f.list.at(0).id, (IdFull{7, 10, 20}));
  EXPECT_EQ(f.list.at(1).id, (IdFull{7, 11, 21}));
  EXPECT_EQ(f.list.at(2).id, (IdFull{7, 12, 22}));
  EXPECT_EQ(id, (IdFull{7, 13, 23}));
}

// Four elements stay in the flat form, the fifth switches to the tree and going back to four
// switches back. Contents and child positions must survive both changes.
TEST(ListState, FormsSwitchAtTheFifthAndBack) {
  Fixture f;
  for (int i = 0; i < 4; ++i) f.list.insert(std::size_t(i), i == 2 ? RuvoValue::from_container(child(2)) : iv(i), {});
  EXPECT_FALSE(f.list.is_tree_form());
  f.list.insert(0, iv(9), {});
  EXPECT_TRUE(f.list.is_tree_form());
  EXPECT_EQ(ints(f.list), (std::vector<std::int64_t>{9, 0, 1, -1, 3}));
  // The insert at the front moved the child from 2 to 3, so its index has to follow edits made
  // before it.
  EXPECT_EQ(f.list.child_index(child(2)), 3u);
  f.list.delete_at(0);
  EXPECT_FALSE(f.list.is_tree_form());
  EXPECT_EQ(ints(f.list), (std::vector<std::int64_t>{0, 1, -1, 3}));
  EXPECT_EQ(f.list.child_index(child(2)), 2u);
  f.list.insert(4, iv(4), {});  // at the length: appends
  EXPECT_DEATH(f.list.insert(6, iv(5), {}), "Index 6 out of range. The length is 5");
  std::vector<ContainerID> removed;
  // The second argument is an exclusive end, not a length: (1, 1) removes nothing, while (1, 4)
  // below removes the three elements at 1, 2 and 3.
  f.list.delete_range(1, 1, &removed);
  EXPECT_EQ(f.list.len(), 5u);
  f.list.delete_range(1, 4, &removed);
  EXPECT_EQ(removed, std::vector<ContainerID>{child(2)});
  // A removed child must leave the position index too, not just the list.
  EXPECT_EQ(f.list.child_index(child(2)), std::nullopt);
  EXPECT_EQ(ints(f.list), (std::vector<std::int64_t>{0, 4}));
}

// The diff is checked against a length that grows with its own inserts, and the state is not
// changed beforehand.
TEST(ListState, CheckDiffAgainstTheLength) {
  struct Case {
    std::vector<SeqDeltaItem> diff;
    std::size_t n;
    const char* want;  // null: passes
  };
  std::vector<Case> cases;
  cases.push_back({{retain(3), ins_value(iv(1))}, 2, "list diff retains 3 items but state only has 2 at "});
  cases.push_back({{retain(2), ins_value(iv(1))}, 2, nullptr});
  cases.push_back({{del(3)}, 2, "list diff deletes 3 at 0 but state only has 2 at "});
  cases.push_back({{ins_range({0, 2}), retain(1)}, 1, nullptr});
  // Two inserted and two retained items reach 4, but one existing element plus the two inserted
  // gives a length of only 3.
  cases.push_back({{ins_range({0, 2}), retain(2)}, 1, "list diff retains 4 items but state only has 3 at "});
  cases.push_back({{retain(1), ins_range({5, 3}), retain(2)}, 3, nullptr});  // an empty range counts 0
  for (auto& c : cases) {
    Fixture f;
    for (std::size_t i = 0; i < c.n; ++i) f.list.insert(i, iv(std::int64_t(i)), {});
    auto r = f.list.check_diff(seq(std::move(c.diff)));
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::Unknown);
    // The expected text is matched as a prefix because the message goes on with a source position,
    // which the next check looks for.
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find("list_state.cpp:"), std::string::npos) << r.error().text();
  }
}

// A negative length deletes backwards and includes the element at the position: 5 with -2 removes
// 4 and 5, while 5 with 2 removes 5 and 6.
TEST(ListState, LocalDeletesBothWaysAndPastTheEnd) {
  struct Case {
    std::int64_t pos, signed_len;
    std::vector<std::int64_t> want;  // empty: OutOfBound
  };
  const Case cases[] = {
      {5, -2, {0, 1, 2, 3, 6, 7}},
      {5, 2, {0, 1, 2, 3, 4, 7}},
      {0, -1, {1, 2, 3, 4, 5, 6, 7}},
      {7, 1, {0, 1, 2, 3, 4, 5, 6}},
      {7, 2, {}},
      {0, -2, {}},
      {9, -1, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    IdFull id{1, 0, 0};
    std::vector<RuvoValue> vals;
    for (int i = 0; i < 8; ++i) vals.push_back(iv(i));
    f.list.insert_batch(0, vals, id);
    Op op{9, f.list.container_idx(), ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{c.pos, c.signed_len}})};
    auto r = f.list.apply_local_op(op, IdFull{2, 9, 9}, f.doc);
    // A refused delete must leave the list whole, so the length is checked as well as the error
    // kind.
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.pos;
      EXPECT_EQ(r.error().kind(), CrdtError::Kind::OutOfBound);
      EXPECT_EQ(f.list.len(), 8u);
    } else {
      ASSERT_TRUE(r.has_value()) << c.pos;
      EXPECT_EQ(ints(f.list), c.want) << c.pos << " " << c.signed_len;
    }
  }
  // Removed child containers come back in list order.
  Fixture f;
  IdFull id{1, 0, 0};
  f.list.insert_batch(0, {RuvoValue::from_container(child(1)), iv(0), RuvoValue::from_container(child(2))}, id);
  // Starting at 2 and going back three covers the whole list from its end, yet the children are
  // reported front to back.
  Op op{9, f.list.container_idx(), ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{2, -3}})};
  EXPECT_EQ(f.list.apply_local_op(op, IdFull{2, 9, 9}, f.doc).value(), (std::vector<ContainerID>{child(1), child(2)}));
}

// Twenty inserted values must arrive as items of 8, 8 and 4, which shows that a full item is not
// extended.
TEST(ListState, EventsGroupValuesByEight) {
  Fixture f;
  std::vector<RuvoValue> vals;
  for (int i = 0; i < 20; ++i) vals.push_back(i == 3 ? RuvoValue::from_container(child(3)) : iv(i));
  SliceRange r = f.doc.arena.alloc_values(vals);
  Diff d = f.list.apply_diff_and_convert(seq({ins_range(r, {4, 1, 1})}), f.doc);
  EXPECT_EQ(replace_sizes(d), (std::vector<std::size_t>{8, 8, 4}));
  EXPECT_EQ(f.list.len(), 20u);
  // The range starts at lamport and counter 1, so the element at index 19 gets 1 + 19 = 20 for
  // both.
  EXPECT_EQ(f.list.at(19).id, (IdFull{4, 20, 20}));
  // The child arrives as a handle registered in the arena.
  auto event = d.as_list()->to_vec();
  const auto& first = std::get<ListDeltaKind::Elem::Replace>(event[0].v).value.values;
  ASSERT_TRUE(first[3].is_handler());
  EXPECT_EQ(first[3].as_handler()->idx(), f.doc.arena.id_to_idx(child(3)));
  // Retains, deletes of nothing and empty ranges add nothing.
  Diff e = f.list.apply_diff_and_convert(seq({retain(2), del(0), ins_range({3, 3}), del(2)}), f.doc);
  auto items = e.as_list()->to_vec();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<ListDeltaKind::Elem::Retain>(items[0].v).len, 2);
  EXPECT_EQ(std::get<ListDeltaKind::Elem::Replace>(items[1].v).del, 2);
  EXPECT_EQ(f.list.len(), 18u);

  // Full diffs follow the same grouping. Nine values leave one over, and an empty list gives an
  // event that counts as empty.
  for (auto [n, want] : std::vector<std::pair<int, std::vector<std::size_t>>>{{9, {8, 1}}, {17, {8, 8, 1}}, {0, {}}}) {
    Fixture g;
    IdFull id{1, 0, 0};
    std::vector<RuvoValue> v(std::size_t(n), iv(1));
    g.list.insert_batch(0, v, id);
    Diff full = g.list.full_diff(g.doc);
    EXPECT_EQ(replace_sizes(full), want);
    EXPECT_EQ(full.is_empty(), n == 0);
  }
}

// Random local inserts and deletes and diffs against a std::vector model;
// forms and child positions checked after every step.
TEST(ListState, ModelAgainstStdVector) {
  // The fixed seed repeats the same sequence of edits on each run, so a failing step can be
  // reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    std::vector<RuvoValue> model;
    Counter next_child = 0;
    for (int step = 0; step < 300; ++step) {
      // About one value in four is a child. Each takes a new counter, so no id occurs twice in a
      // round and each child has one position to compare.
      auto value = [&] { return rng() % 4 == 0 ? RuvoValue::from_container(child(next_child++)) : iv(step); };
      // Values 0 and 1 insert, 2 and 3 delete, and 4 and 5 apply a diff without or with its event.
      // An empty list always inserts, which also keeps the delete branch from taking a remainder
      // by zero.
      int what = int(rng() % 6);
      std::size_t n = model.size();
      if (what < 2 || n == 0) {  // local insert of 1..3
        std::size_t pos = rng() % (n + 1);
        std::vector<RuvoValue> vals;
        for (std::size_t k = rng() % 3 + 1; k > 0; --k) vals.push_back(value());
        SliceRange r = f.doc.arena.alloc_values(vals);
        Op op{Counter(step), f.list.container_idx(), ListOp(ListOp::Insert{r, pos})};
        ASSERT_TRUE(f.list.apply_local_op(op, IdFull{1, Lamport(step), Counter(step)}, f.doc));
        model.insert(model.begin() + std::ptrdiff_t(pos), vals.begin(), vals.end());
      } else if (what < 4) {  // local delete, either direction
        std::int64_t pos = std::int64_t(rng() % n);
        std::int64_t len = std::int64_t(rng() % 4 + 1);
        bool back = rng() % 2;
        // Turns either direction into a half-open range for the model: position 5 with length 2
        // gives 4 to 6 backwards and 5 to 7 forwards.
        std::int64_t s = back ? pos - len + 1 : pos, e = back ? pos + 1 : pos + len;
        Op op{Counter(step), f.list.container_idx(),
              ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{pos, back ? -len : len}})};
        auto r = f.list.apply_local_op(op, IdFull{1, Lamport(step), Counter(step)}, f.doc);
        // Deletes that run past either end are generated on purpose. They must fail, and the model
        // is left untouched so the comparison below proves the list was too.
        if (s < 0 || std::size_t(e) > n) {
          ASSERT_FALSE(r);
        } else {
          ASSERT_TRUE(r);
          std::vector<ContainerID> want;
          for (std::int64_t i = s; i < e; ++i)
            if (auto* c = model[std::size_t(i)].as_container()) want.push_back(*c);
          ASSERT_EQ(*r, want);
          model.erase(model.begin() + s, model.begin() + e);
        }
      } else {  // a diff: retain, delete, insert an inline value
        std::size_t at = rng() % (n + 1);
        // Clamped to what follows the retain, so the diff always fits and the length check must
        // accept it.
        std::size_t d = std::min<std::size_t>(rng() % 3, n - at);
        RuvoValue v = value();
        RawDiff diff = seq({retain(at), del(d), ins_value(v, {2, Lamport(step), Counter(step)})});
        ASSERT_TRUE(f.list.check_diff(diff));
        if (what == 4)
          f.list.apply_diff(diff, f.doc);
        else
          f.list.apply_diff_and_convert(diff, f.doc);
        // The model deletes before it inserts at the same position, matching the order of the
        // items in the diff.
        model.erase(model.begin() + std::ptrdiff_t(at), model.begin() + std::ptrdiff_t(at + d));
        model.insert(model.begin() + std::ptrdiff_t(at), v);
      }
      ASSERT_EQ(f.list.get_values(), model);
      ASSERT_EQ(f.list.is_tree_form(), model.size() > 4);
      std::size_t children = 0;
      for (std::size_t i = 0; i < model.size(); ++i)
        if (auto* c = model[i].as_container()) {
          ++children;
          ASSERT_EQ(f.list.child_index(*c), i);
        }
      // Comparing the count as well catches entries left behind by removed children, which the
      // lookups above would not reveal.
      ASSERT_EQ(f.list.child_index_len(), children);
    }
  }
}

}  // namespace
}  // namespace vael::crdt
