// The causal-graph view of stored blocks: what the graph's lazy parse reads.

#include <limits>

#include "crdt/oplog/change_store/change_block.hpp"
#include "crdt/oplog/change_store/change_store.hpp"
#include "crdt/oplog/ruvo_dag.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

// Works from the parsed changes when they are there and otherwise from the header, so asking for
// nodes never parses ops or adds to the arena. Both paths go through add, and insert_node sees the
// changes in order.
std::vector<SharedGraphNode> ChangeBlock::graph_nodes() const {
  std::vector<SharedGraphNode> out;
  auto add = [&](Frontiers deps, Counter cnt, std::size_t len, Lamport lamport) {
    CausalGraphNode n;
    n.peer = peer_;
    n.cnt = cnt;
    n.len = len;
    n.lamport = lamport;
    n.deps = std::move(deps);
    CausalGraph::insert_node(out, std::move(n));
  };
  if (changes_) {
    for (const Change& c : *changes_) add(c.deps, c.id.counter, c.atom_len(), c.lamport);
    return out;
  }
  auto header = bytes_->header();
  if (!header) vael::fatal("ChangeBlock::graph_nodes: the block header cannot be decoded");
  const ChangeBlockHeader& h = **header;
  const auto counters = h.counters();
  const auto lamports = h.lamports();
  const auto deps = h.deps();
  // counters holds one boundary more than there are changes, so that each length is a difference
  // of neighbours. Counters 0, 2, 5 with two lamports give changes of length 2 and 3.
  if (counters.size() != lamports.size() + 1 || deps.size() != lamports.size())
    vael::fatal("ChangeBlock::graph_nodes: the block header is inconsistent");
  for (std::size_t i = 0; i < lamports.size(); ++i)
    add(deps[i], counters[i], std::size_t(counters[i + 1] - counters[i]), lamports[i]);
  return out;
}

SharedConstChangeBlock ChangeStore::memory_block_at_or_before(ID id) const {
  std::lock_guard inner_lock(s_->inner_mutex);
  auto& kv = s_->inner.inner_kv;
  // upper_bound finds the first block past id, so the one before it is the candidate. With blocks
  // at 0 and 10, counter 7 leads to the block at 0. That block may belong to another peer or end
  // before id, and only the peer is checked here.
  auto it = kv.upper_bound(id);
  if (it == kv.begin()) return nullptr;
  --it;
  if (it->second->peer() != id.peer) return nullptr;
  return it->second;
}

std::optional<std::vector<SharedGraphNode>> ChangeStore::nodes_of_block_at(PeerID peer, Counter counter) const {
  const ID id{peer, counter};
  load_blocks_in_range(IdBound::included(id), IdBound::included(id));
  SharedConstChangeBlock block = memory_block_at_or_before(id);
  // The candidate is merely the nearest block at or before the counter, so a counter past its
  // exclusive end has no nodes.
  if (!block || counter < block->counter_start() || counter >= block->counter_end()) return std::nullopt;
  return block->graph_nodes();
}

std::optional<std::vector<SharedGraphNode>> ChangeStore::nodes_of_last_block(PeerID peer) const {
  // The largest counter makes the lookup land on the peer's last block. Memory is searched after
  // loading, so a newer block that exists only there wins over the stored one.
  const ID id{peer, std::numeric_limits<Counter>::max()};
  load_block_before(id);
  SharedConstChangeBlock block = memory_block_at_or_before(id);
  if (!block) return std::nullopt;
  return block->graph_nodes();
}

}  // namespace vael::crdt
