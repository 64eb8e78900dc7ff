/*
 * Builds a causal graph over a change store and makes the changes that tests feed it. A change
 * takes its text from the fixture's own arena, so the store can encode it, but it enters the graph
 * only when a test adds it. Blocks can also be written straight to the byte store, bypassing the
 * graph. Nodes are copied into plain views, so that lists of them compare by value.
 */
#pragma once

// A causal graph over a change store with a small arena, and changes of
// text inserts to feed it.

#include <gtest/gtest.h>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/oplog/ruvo_dag.hpp"

namespace vael::crdt::test {

inline constexpr PeerID kA = 1, kB = 2, kC = 3, kD = 4;
inline const ContainerID kTextId = ContainerID::root("t", ContainerType(ContainerType::Kind::Text));

struct NodeView {
  PeerID peer;
  Counter cnt;
  std::size_t len;
  Lamport lamport;
  Frontiers deps;
  bool has_succ;
  friend bool operator==(const NodeView&, const NodeView&) = default;
};

inline NodeView view(const CausalGraphNode& n) { return {n.peer, n.cnt, n.len, n.lamport, n.deps, n.has_succ}; }

inline std::vector<NodeView> views(const std::vector<SharedConstGraphNode>& ns) {
  std::vector<NodeView> out;
  for (const auto& n : ns) out.push_back(view(*n));
  return out;
}
inline std::vector<NodeView> views(const std::vector<SharedGraphNode>& ns) {
  return views(std::vector<SharedConstGraphNode>(ns.begin(), ns.end()));
}

inline Frontiers one(PeerID p, Counter c) { return Frontiers(ID{p, c}); }

inline CausalGraphNode make_node(PeerID peer, Counter cnt, std::size_t len, Lamport lamport, Frontiers deps,
                          bool has_succ = false) {
  CausalGraphNode n;
  n.peer = peer;
  n.cnt = cnt;
  n.len = len;
  n.lamport = lamport;
  n.deps = std::move(deps);
  n.has_succ = has_succ;
  return n;
}

// Members are built in declaration order and depend on it: the store takes the arena and the
// interval, and the graph takes the store.
struct GraphFixture {
  SharedArena arena;
  std::shared_ptr<std::atomic<std::int64_t>> interval = std::make_shared<std::atomic<std::int64_t>>(0);
  ChangeStore store{arena, interval};
  ContainerIdx text = arena.register_container(kTextId);
  CausalGraph graph{store};


  // A change of `len` text atoms.
  Change change(PeerID peer, Counter c, std::uint32_t len, Lamport lamport, Frontiers deps) {
    // Each 'x' is one character, so the allocation spans exactly `len` atoms.
    StrAllocation a = arena.alloc_str(std::string(len, 'x'));
    ListOp::InsertText t;
    t.slice = a.slice;
    t.unicode_start = a.unicode_start;
    t.unicode_len = a.unicode_len();
    t.pos = 0;
    Change ch;
    ch.id = {peer, c};
    ch.lamport = lamport;
    ch.deps = std::move(deps);
    ch.ops.push(Op{c, text, ListOp(t)});
    return ch;
  }
  // Writes one encoded block of `changes` into the byte store only.
  void store_block(const std::vector<Change>& changes) {
    std::lock_guard g(store.external_kv()->mutex);
    // The block is keyed by its first change, so `changes` must not be empty and must begin with
    // the earliest one.
    const BlockKey k = block_key(changes.front().id);
    store.external_kv()->store->set(k, SharedBytes(encode_block(changes, arena)));
  }
  std::size_t blocks_in_memory() const { return store.inner_blocks().size(); }
};

}  // namespace vael::crdt::test
