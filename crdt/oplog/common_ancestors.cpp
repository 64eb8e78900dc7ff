/*
 * Relates two versions of a causal graph by walking it backwards from their newest ops.
 * find_common_ancestors first tries fast_path for the simple cases and otherwise runs one heap
 * over the pieces of both sides, ordered by Lamport, until the sides meet. Pieces are cut so that
 * both sides end at the same op, which marks a common ancestor, and two or more of these go
 * through reduce_ancestors. shrink_frontiers does a similar reduction on whole nodes and reports
 * an unknown id as an error.
 */
#include "crdt/oplog/common_ancestors.hpp"

#include <algorithm>
#include <queue>
#include <set>
#include <vector>

#include "crdt/common/debug_fmt.hpp"
#include "crdt/common/ids.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

Counter last_counter(const NodePiece& p) { return saturating_counter_add(p.counter, std::int64_t(p.len) - 1); }
Lamport last_lamport(const NodePiece& p) { return p.lamport + Lamport(p.len) - 1; }
bool piece_contains(const NodePiece& p, PeerID peer, Counter c) {
  return p.peer == peer && p.counter <= c && c <= last_counter(p);
}

// Newest last op first; of two pieces ending alike the shorter comes first.
bool piece_less(const NodePiece& a, const NodePiece& b) {
  if (last_lamport(a) != last_lamport(b)) return last_lamport(a) < last_lamport(b);
  if (a.peer != b.peer) return a.peer < b.peer;
  // The longer piece counts as less, so a max-heap hands out the shorter one first and the merge
  // loop in find_common_ancestors keeps that one.
  return a.len > b.len;
}

enum class WalkSide : std::uint8_t { From = 0, To = 1, Both = 2 };

struct Entry {
  NodePiece piece;
  WalkSide side;
};

struct EntryLess {
  bool operator()(const Entry& a, const Entry& b) const {
    if (piece_less(a.piece, b.piece)) return true;
    if (piece_less(b.piece, a.piece)) return false;
    return a.side < b.side;
  }
};

// Whether the op ending `x` is reached from the version ending `k`.
bool piece_reaches(const CausalGraph& graph, const NodePiece& k, const NodePiece& x) {
  const Counter x_last = last_counter(x);
  std::vector<NodePiece> stack{k};
  std::set<ID> visited;
  while (!stack.empty()) {
    NodePiece s = std::move(stack.back());
    stack.pop_back();
    if (piece_contains(s, x.peer, x_last)) return true;
    // An ancestor has a smaller Lamport than its descendants, so nothing behind a piece that ends
    // below x can lead to x.
    if (last_lamport(s) < last_lamport(x)) continue;
    if (!visited.insert(ID{s.peer, s.counter}).second) continue;
    if (auto parents = graph.node_pieces_with_parent(s))
      for (auto& p : *parents) stack.push_back(std::move(p));
  }
  return false;
}

// Drops the result ids that are ancestors of other result ids.
Frontiers reduce_ancestors(const CausalGraph& graph, const Frontiers& result) {
  auto pieces = graph.node_pieces_for_frontiers(result);
  if (!pieces) vael::fatal("common ancestors should be in dag");
  std::stable_sort(pieces->begin(), pieces->end(), piece_less);
  std::vector<NodePiece> kept;
  // Newest first, since only a newer id can descend from the current one. Testing against kept ids
  // is enough: a dropped id is itself reached from a kept one.
  for (auto it = pieces->rbegin(); it != pieces->rend(); ++it) {
    const bool ancestor = std::any_of(kept.rbegin(), kept.rend(), [&](const NodePiece& k) { return piece_reaches(graph, k, *it); });
    if (!ancestor) kept.push_back(*it);
  }
  std::vector<ID> ids;
  for (const NodePiece& k : kept) ids.push_back({k.peer, last_counter(k)});
  return Frontiers::from_ids(ids);
}

SharedConstGraphNode known_node(const CausalGraph& graph, ID id) {
  auto node = graph.get_node(id);
  if (!node) vael::fatal("find_common_ancestors: id " + id.to_string() + " is not in the graph");
  return node;
}

std::optional<std::pair<Frontiers, DiffMode>> fast_path(const CausalGraph& graph, const Frontiers& a,
                                                        const Frontiers& b) {
  if (b.is_empty()) return std::pair{Frontiers(), DiffMode::Checkout};
  if (a.is_empty()) {
    if (!b.is_one()) return std::pair{Frontiers(), DiffMode::ImportGreaterUpdates};
    auto node = known_node(graph, *b.as_single());
    // Follow single deps down to a root. A node with several deps, or a dep without a node, means
    // the target is not one known chain.
    for (;;) {
      if (node->deps.is_empty()) return std::pair{Frontiers(), DiffMode::Linear};
      if (!node->deps.is_one()) return std::pair{Frontiers(), DiffMode::ImportGreaterUpdates};
      node = graph.get_node(*node->deps.as_single());
      if (!node) return std::pair{Frontiers(), DiffMode::ImportGreaterUpdates};
    }
  }
  const auto ia = a.as_single(), ib = b.as_single();
  if (ia && ib && ia->peer == ib->peer) {
    auto na = known_node(graph, *ia), nb = known_node(graph, *ib);
    if (na->id_start() == nb->id_start()) {
      // With a at counter 5 and b at 9 of one node, a is the ancestor and the step is Linear. With
      // equal counters, or b behind a, b is the ancestor and the mode is Checkout.
      if (ia->counter < ib->counter) return std::pair{a, DiffMode::Linear};
      return std::pair{b, DiffMode::Checkout};
    }
    if (auto d = na->deps.as_single(); d && nb->contains(*d)) return std::pair{b, DiffMode::Checkout};
    if (auto d = nb->deps.as_single(); d && na->contains(*d)) return std::pair{a, DiffMode::Linear};
  }
  return std::nullopt;
}

}  // namespace

std::pair<Frontiers, DiffMode> find_common_ancestors(const CausalGraph& graph, const Frontiers& from,
                                                     const Frontiers& to) {
  if (auto fast = fast_path(graph, from, to)) return std::move(*fast);
  bool one_id = from.is_one() && to.is_one();

  std::priority_queue<Entry, std::vector<Entry>, EntryLess> heap;
  for (auto [f, side] : {std::pair{&from, WalkSide::From}, std::pair{&to, WalkSide::To}}) {
    auto pieces = graph.node_pieces_for_frontiers(*f);
    if (!pieces) vael::fatal("find_common_ancestors: a version holds an id that is not in the graph");
    for (auto& p : *pieces) heap.push({std::move(p), side});
  }
  bool from_untouched = true, clean = true;
  Frontiers result;
  while (!heap.empty()) {
    Entry cur = heap.top();
    heap.pop();
    // Pieces ending at the same op share Lamport and peer, so they follow each other at the top.
    // Repeats from one side collapse, and a match across the sides becomes Both.
    while (!heap.empty() && heap.top().piece.peer == cur.piece.peer &&
           last_counter(heap.top().piece) == last_counter(cur.piece)) {
      if (heap.top().side != cur.side) cur.side = WalkSide::Both;
      heap.pop();
    }
    if (cur.side == WalkSide::Both) {
      // The parents of a common ancestor are not pushed, so the walk does not go on below it from
      // here.
      result.push({cur.piece.peer, last_counter(cur.piece)});
      continue;
    }
    if (heap.empty()) {
      clean = false;
      from_untouched = false;
      break;
    }
    // This refers into the heap, so what is needed from it is read before the pushes below, which
    // may move the entries.
    const Entry& top = heap.top();
    // Stays true only while each unmatched entry comes from the target, so that the start holds
    // nothing the target lacks.
    from_untouched = from_untouched && cur.side == WalkSide::To;
    const Counter top_last = last_counter(top.piece);
    // With cur at counters 0 to 9 and the other side ending at 4, the length becomes 5. Both then
    // end at 4 and the next round merges them.
    if (top.side != cur.side && piece_contains(cur.piece, top.piece.peer, top_last)) {
      // Meet the other side's piece where it ends.
      cur.piece.len = std::size_t(top_last - cur.piece.counter + 1);
      heap.push(std::move(cur));
      continue;
    }
    if (cur.piece.len > 1) {
      // Skip the part newer than anything else in the heap in one step.
      const Lamport top_lamport = last_lamport(top.piece);
      // Lamports 10 to 19 against a top ending at 14 leave min(9, 5) = 5 ops, 10 to 14. The cap of
      // len - 1 makes the piece shrink even when both end at the same Lamport. A top older than
      // the whole piece leaves one op, whose parents come next.
      cur.piece.len = top_lamport < cur.piece.lamport
                          ? 1
                          : std::min<std::size_t>(cur.piece.len - 1, std::size_t(top_lamport - cur.piece.lamport) + 1);
      heap.push(std::move(cur));
      continue;
    }
    auto parents = graph.node_pieces_with_parent(cur.piece);
    if (!parents || parents->empty()) {
      clean = false;
      from_untouched = false;
      continue;
    }
    for (auto& p : *parents) heap.push({std::move(p), cur.side});
    // After a step to parents this walk no longer reports Linear; chains across nodes get that
    // mode from fast_path.
    one_id = false;
  }

  if (result.size() >= 2) result = reduce_ancestors(graph, result);
  // Some history ended without meeting the other side, so the found ids do not bound both versions
  // and the empty version replaces them. They are kept if one of them has unknown deps.
  if (!clean) {
    const auto ids = result.ids();
    if (!std::any_of(ids.begin(), ids.end(), [&](const ID& id) { return graph.has_unknown_deps(id); }))
      result = Frontiers();
  }
  const DiffMode mode =
      !from_untouched ? DiffMode::Checkout : (one_id ? DiffMode::Linear : DiffMode::ImportGreaterUpdates);
  return {std::move(result), mode};
}

[[nodiscard]] std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& ids, const CausalGraph& graph) {
  if (ids.size() <= 1) return ids;
  struct Item {
    ID id;
    Lamport lamport;
  };
  std::vector<Item> items;
  for (const ID& id : ids.ids()) {
    auto l = graph.lamport_of(id);
    if (!l) return std::unexpected(id);
    items.push_back({id, *l});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.lamport < b.lamport; });

  // Whether x is reached from the node of k, newest nodes first.
  auto reaches = [&](const Item& k, const Item& x) {
    auto node_less = [](const SharedConstGraphNode& a, const SharedConstGraphNode& b) {
      const Lamport ea = a->lamport + Lamport(a->len), eb = b->lamport + Lamport(b->len);
      return ea != eb ? ea < eb : a->peer < b->peer;
    };
    std::priority_queue<SharedConstGraphNode, std::vector<SharedConstGraphNode>, decltype(node_less)> heap(node_less);
    std::set<ID> visited;
    heap.push(graph.get_node(k.id));
    while (!heap.empty()) {
      SharedConstGraphNode n = heap.top();
      heap.pop();
      if (n->contains(x.id)) return true;
      // The heap gives the newest node first, so once the top ends below x, the rest do too. A
      // node at Lamport 10 with 5 ops ends at 14 and stops the search for an x at 15.
      if (n->lamport + Lamport(n->len) - 1 < x.lamport) return false;
      for (const ID& d : n->deps.ids()) {
        auto dn = graph.get_node(d);
        // Visited nodes are keyed by their start, so several deps into one node queue it once.
        if (dn && visited.insert(dn->id_start()).second) heap.push(std::move(dn));
      }
    }
    return false;
  };
  std::vector<Item> kept;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const bool ancestor = std::any_of(kept.rbegin(), kept.rend(), [&](const Item& k) { return reaches(k, *it); });
    if (!ancestor) kept.push_back(*it);
  }
  std::vector<ID> out;
  for (const Item& k : kept) out.push_back(k.id);
  return Frontiers::from_ids(out);
}

bool debug_fmt(Formatter& f, DiffMode m) {
  switch (m) {
    case DiffMode::Checkout: return f.write("Checkout");
    case DiffMode::Import: return f.write("Import");
    case DiffMode::ImportGreaterUpdates: return f.write("ImportGreaterUpdates");
    case DiffMode::Linear: return f.write("Linear");
  }
  // A value outside the enumerators is written as Checkout.
  return f.write("Checkout");
}

}  // namespace vael::crdt
