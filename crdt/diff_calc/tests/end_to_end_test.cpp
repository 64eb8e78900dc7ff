// Diffs applied through the document state: concurrent edits merge
// on import, replicas exchanging random edits in random orders converge,
// and a checkout to any earlier version and back gives the states built
// from nothing at each version.

#include <gtest/gtest.h>

#include <random>

#include "crdt/diff_calc/tests/diff_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

// Puts whole replicas through edits, imports and checkouts and compares the values their states
// end with. An Editor reads the replica's current document state to build an op that is valid
// there, commits it to the op log and syncs the state, so the state must stand at the log's
// version before each edit. exchange keeps the same order for imports, the log first and then the
// state. Replicas are compared with each other and with rebuilt_values, which computes a state
// from the empty version and so catches a mistake that incremental moves make alike on all
// replicas.
constexpr PeerID kA = 1, kB = 2, kC = 3;

TEST(DiffEndToEnd, ConcurrentInsertAndDeleteMergeOnImport) {
  StatefulReplica a(kA), b(kB);
  a.commit({a.text_insert("abc")});
  a.sync();
  b.import(a.updates_from(b.vv()));
  b.sync();
  ASSERT_EQ(b.text_value(), "abc");
  a.commit({a.text_insert("X", 1)});
  a.sync();
  // The delete names "c" by its id, 2@1, and by its position in b's text, 2. In a's text, "aXbc",
  // that character sits at 3, so the merge has to translate the position instead of reusing it.
  b.commit({b.text_delete({kA, 2}, 2, 1)});
  b.sync();
  StatefulReplica::cross_exchange(a, b);
  EXPECT_EQ(a.text_value(), "aXb");
  EXPECT_EQ(b.text_value(), "aXb");
}

// Concurrent edits whose merge once failed to apply: crossing tree moves
// (the later one closes a cycle) and a movable-list element deleted on one
// side while set and moved on the other.
TEST(DiffEndToEnd, CrossingTreeMovesAndEditsOfDeletedElementsMerge) {
  StatefulReplica a(kA), b(kB);
  a.commit({a.tree_create(0), a.tree_create(1),
            a.mov_insert({RuvoValue::from_i64(1), RuvoValue::from_i64(2), RuvoValue::from_i64(3)})});
  a.sync();
  b.import(a.updates_from(b.vv()));
  b.sync();
  const VersionVector before = a.vv();
  const Frontiers before_f = a.frontiers();
  // With a single writer so far, Lamports equal counters: the tree creates take 0 and 1 and the
  // three elements 2, 3 and 4. These two are the elements holding 1 and 2, the same ones a's
  // delete covers.
  const IdLp set_one{kA, 2}, moved_one{kA, 3};
  a.commit({RawOp{0, a.tree, std::make_shared<const TreeOp>(TreeOp::move({kA, 0}, TreeID{kA, 1}, FractionalIndex()))},
            RawOp{0, a.mov, ListOp(DeleteSpanWithId{{kA, 2}, {0, 2}})}});
  // Reached by recomputing, the delete takes the elements out of a's state.
  a.checkout(before, before_f);
  // The commit above was not synced, so the state still stood at `before` and the first checkout
  // covers an empty range. This one carries the move and the delete into the state through the
  // kept calculator, where sync would use a one-shot one.
  a.checkout(a.vv(), a.frontiers());
  // Both replicas have seen Lamports 0 to 4, so this move and a's both get Lamport 5 and the peer
  // decides: b's is the later one.
  b.commit({RawOp{0, b.tree, std::make_shared<const TreeOp>(TreeOp::move({kA, 1}, TreeID{kA, 0}, FractionalIndex()))},
            b.mov_set(set_one, RuvoValue::from_i64(9))});
  b.commit({b.mov_move(moved_one, 1, 2)});
  b.sync();
  StatefulReplica::cross_exchange(a, b);
  EXPECT_EQ(a.values(), b.values());
  // Agreement between the replicas would not show a mistake both make, so the result is also held
  // against a state computed in one go.
  EXPECT_EQ(a.values(), a.rebuilt_values(a.vv(), a.frontiers()));
}

// Random edits that are valid on the replica's current states.
struct Editor {
  StatefulReplica& r;
  // Held by reference because an Editor lives for one edit only, while the random sequence has to
  // go on from one edit to the next for a seed to reproduce a run.
  std::mt19937_64& rng;

  // Both ends are included: pick(2) chooses among three. To choose an item callers pass len - 1,
  // so they must rule out an empty container first, or the unsigned subtraction wraps.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n)(rng); }
  RuvoValue value() { return RuvoValue::from_i64(std::int64_t(pick(99))); }

  template <class S>
  S* state(ContainerIdx idx) {
    return r.state_of<S>(idx);
  }

  std::vector<RawOp> map_op() {
    static const char* keys[] = {"a", "b", "c"};
    const char* k = keys[pick(2)];
    // One edit in four writes no value, which deletes the key. With only three keys, replicas
    // often write the same one concurrently.
    if (pick(3) == 0) return {r.map_set(k, std::nullopt)};
    return {r.map_set(k, value())};
  }
  std::vector<RawOp> list_op() {
    ListState* s = state<ListState>(r.list);
    const std::uint64_t len = s ? s->len() : 0;
    if (len > 0 && pick(2) == 0) {
      const std::uint64_t p = pick(len - 1);
      // A delete carries the id of the element as well as its position, so both are read from the
      // same state.
      return {RawOp{0, r.list, ListOp(DeleteSpanWithId{s->at(p).id.id(), {std::int64_t(p), 1}})}};
    }
    // pick(len) may return len itself, which appends, and gives 0 on an empty list.
    return {r.list_insert({value(), value()}, std::uint32_t(pick(len)))};
  }
  // Tells characters from style anchors, which take up entity positions too. It finds the op that
  // holds the id in the change store and checks that it is a text insert; an id that is not found
  // counts as no character.
  bool is_text_char(ID id) {
    auto log = r.oplog->lock();
    auto found = log->change_store().find_change_containing(id);
    if (!found) return false;
    const Op& op = (*found->block->changes())[found->change_index].ops[found->op_index];
    const ListOp* l = op.content.as_list();
    return l && l->get_if<ListOp::InsertText>();
  }
  std::vector<RawOp> text_op() {
    RichtextContainerState* s = state<RichtextContainerState>(r.text);
    const std::uint64_t len = s ? s->state().len(PosType::Entity) : 0;
    const std::uint64_t roll = pick(4);
    if (len > 0 && roll == 0) {
      const std::uint64_t p = pick(len - 1);
      auto id = s->state().id_at_pos(p, PosType::Entity);
      // When the position holds an anchor nothing is deleted. The roll is 0, so the style branch
      // is passed over as well and the edit becomes an insert.
      if (id && is_text_char(*id)) return {r.text_delete(*id, std::int64_t(p), 1)};
    }
    if (len > 1 && roll == 1) {
      const auto start = std::uint32_t(pick(len - 2));
      // The end is exclusive and lies in start + 1 to len, so the range is not empty. With len 4
      // and start 2, pick(1) gives an end of 3 or 4.
      const auto end = std::uint32_t(start + 1 + pick(len - start - 1));
      // The end op follows its start in the same commit and so gets the next counter.
      return {RawOp{0, r.text, ListOp(ListOp::StyleStart{start, end, InternalString::intern(pick(1) ? "bold" : "link"),
                                                        value(), 1})},
              RawOp{0, r.text, ListOp(ListOp::StyleEnd{})}};
    }
    static const char* words[] = {"x", "yz", "éa"};
    const char* w = words[pick(2)];
    const std::string text(w);
    std::uint32_t n = 0;
    // Counts code points by leaving out UTF-8 continuation bytes, whose top bits are 10: "éa" is
    // three bytes but has length 2.
    for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
    return {RawOp{0, r.text, RawTextInsert{text, n, std::uint32_t(pick(len))}}};
  }
  std::vector<RawOp> movable_op() {
    MovableListState* s = state<MovableListState>(r.mov);
    std::vector<std::pair<IdFull, IdLp>> visible;  // place, element
    if (s)
      s->for_each_item([&](const MovableListItem& i) {
        // Places that no element points at are left out, so an index into `visible` is the
        // position a user sees.
        if (i.pointed_by) visible.emplace_back(i.id, IdLp{i.pointed_by->peer, i.pointed_by->lamport});
      });
    const std::uint64_t len = visible.size();
    const std::uint64_t roll = pick(3);
    if (len > 0 && roll == 0) {
      const std::uint64_t p = pick(len - 1);
      // A delete names the place's id, while the set and move below name the element, which stays
      // the same when it moves to another place.
      return {RawOp{0, r.mov, ListOp(DeleteSpanWithId{visible[p].first.id(), {std::int64_t(p), 1}})}};
    }
    if (len > 0 && roll == 1) return {r.mov_set(visible[pick(len - 1)].second, value())};
    if (len > 1 && roll == 2) {
      // Two elements are needed, or len - 2 would wrap. With len 3, `from` is 0 to 2 and `to` is 0
      // or 1.
      const std::uint64_t from = pick(len - 1), to = pick(len - 2);
      return {r.mov_move(visible[from].second, std::uint32_t(from), std::uint32_t(to))};
    }
    return {r.mov_insert({value()}, std::uint32_t(pick(len)))};
  }
  std::vector<RawOp> tree_op() {
    TreeState* s = state<TreeState>(r.tree);
    std::vector<TreeID> alive;
    if (s)
      for (const TreeNodeRecord& n : s->nodes_under(TreeParentId::root())) alive.push_back(n.id);
    const std::uint64_t roll = pick(3);
    // Gives the root when no node is there, and otherwise in one case of three.
    auto parent = [&]() -> std::optional<TreeID> {
      if (alive.empty() || pick(2) == 0) return std::nullopt;
      return alive[pick(alive.size() - 1)];
    };
    if (!alive.empty() && roll == 0)
      return {RawOp{0, r.tree, std::make_shared<const TreeOp>(TreeOp::remove(alive[pick(alive.size() - 1)]))}};
    if (!alive.empty() && roll == 1) {
      const TreeID target = alive[pick(alive.size() - 1)];
      const auto to = parent();
      // A move under one of the target's own descendants would close a cycle, so such a pick falls
      // through to a create. `s` is not null here because `alive` has entries.
      if (!to || !s->is_ancestor_of(target, TreeParentId::node(*to)))
        return {RawOp{0, r.tree, std::make_shared<const TreeOp>(TreeOp::move(target, to, FractionalIndex()))}};
    }
    return {RawOp{0, r.tree, std::make_shared<const TreeOp>(TreeOp::create({}, parent(), FractionalIndex()))}};
  }
  // Whole numbers from -10 to 10: a double adds these exactly, so the order in which replicas sum
  // them cannot make the values differ.
  std::vector<RawOp> counter_op() { return {r.counter_add(double(pick(20)) - 10.0)}; }

  void edit() {
    // pick(5) has six outcomes; the counter takes the last through default.
    switch (pick(5)) {
      case 0: r.commit(map_op()); break;
      case 1: r.commit(list_op()); break;
      case 2: r.commit(text_op()); break;
      case 3: r.commit(movable_op()); break;
      case 4: r.commit(tree_op()); break;
      default: r.commit(counter_op()); break;
    }
    // The next edit reads positions and ids from the state, so it must already include this op.
    r.sync();
  }
};

// One way only: `to` receives the ops its version lacks, and its state follows once the log has
// them.
void exchange(StatefulReplica& from, StatefulReplica& to) {
  to.import(from.updates_from(to.vv()));
  to.sync();
}

TEST(DiffEndToEnd, RandomConcurrentEditsConverge) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    StatefulReplica a(kA), b(kB), c(kC);
    StatefulReplica* rs[] = {&a, &b, &c};
    for (int step = 0; step < 120; ++step) {
      const auto i = std::size_t(rng() % 3);
      if (rng() % 4 == 0) {
        // Adds 1 or 2 modulo 3, so j differs from i: for i = 2 it is 0 or 1.
        const auto j = std::size_t((i + 1 + rng() % 2) % 3);
        exchange(*rs[i], *rs[j]);
      } else {
        Editor{*rs[i], rng}.edit();
      }
      // Stops at the first failure, since later steps would build on a state that is already
      // wrong.
      if (::testing::Test::HasFailure()) return;
    }
    // One round over the six ordered pairs already brings each replica all ops. The second has
    // nothing new to send and must leave the states as they are.
    for (int round = 0; round < 2; ++round)
      for (auto* x : rs)
        for (auto* y : rs)
          if (x != y) exchange(*x, *y);
    EXPECT_EQ(a.vv(), b.vv());
    EXPECT_GE(a.values().size(), 4u) << "the edits reached most kinds";
    EXPECT_EQ(a.values(), b.values());
    EXPECT_EQ(a.values(), c.values());
    // The merged states equal the states built from nothing.
    EXPECT_EQ(a.values(), a.rebuilt_values(a.vv(), a.frontiers()));
  }
}

TEST(DiffEndToEnd, CheckoutToEarlierVersionsAndBackMatchesRebuiltStates) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed * 977);
    StatefulReplica a(kA), b(kB);
    StatefulReplica* rs[] = {&a, &b};
    std::vector<std::pair<VersionVector, Frontiers>> versions;
    for (int step = 0; step < 40; ++step) {
      const auto i = std::size_t(rng() % 2);
      if (rng() % 4 == 0)
        exchange(*rs[i], *rs[1 - i]);
      else
        Editor{*rs[i], rng}.edit();
      // Recorded after each step, also when only b changed, so a version can occur more than once.
      versions.emplace_back(a.vv(), a.frontiers());
      if (::testing::Test::HasFailure()) return;
    }
    for (int k = 0; k < 8; ++k) {
      const auto& [vv, f] = versions[rng() % versions.size()];
      // Each checkout starts from where the last one ended and goes through the same kept
      // calculator, so the moves run forwards and backwards over history it has already built up.
      a.checkout(vv, f);
      ASSERT_EQ(a.values(), a.rebuilt_values(vv, f)) << "checkout " << k;
    }
    // a.vv() is the op log's version, which the checkouts leave alone, so this returns to the
    // newest state.
    a.checkout(a.vv(), a.frontiers());
    EXPECT_EQ(a.values(), a.rebuilt_values(a.vv(), a.frontiers()));
  }
}

}  // namespace
}  // namespace vael::crdt
