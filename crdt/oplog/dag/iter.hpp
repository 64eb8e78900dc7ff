#pragma once

// Causal iteration: the changes between the common ancestors of two versions
// and their union, in an order where each comes after all of its deps. The
// iterator works on node slices (runs of one peer) and per-peer counter
// spans, so its bookkeeping grows with the nodes walked, not the ops.
// Single-threaded, under the op-log lock for the whole walk.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crdt/oplog/common_ancestors.hpp"
#include "crdt/oplog/ruvo_dag.hpp"

namespace vael::crdt {

// Ops [node.cnt + start, node.cnt + end) of one node.
struct NodeSlice {
  SharedConstGraphNode node;
  Counter start = 0;
  Counter end = 0;
};

// One yielded change, used only on counters [start, end); current_vv is the
// version just before `start`, rewritten for the next change.
struct CausalChange {
  SharedConstChangeBlock block;
  std::size_t index = 0;
  Counter start = 0;
  Counter end = 0;
  std::shared_ptr<const VersionVector> current_vv;
  const Change& change() const { return (*block->changes())[index]; }
};

// An op of one container as visit_ops_in_causal_order hands it out.
struct RichOp {
  Op op;  // cut to the counters still to visit
  PeerID peer = 0;
  Lamport lamport = 0;  // of the op's first atom
  std::int64_t timestamp = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // the op's atom length
};

class CausalIter {
 public:
  Frontiers lca;          // the common ancestors actually used
  VersionVector lca_vv;
  VersionVector merged_vv;  // from and to merged
  bool to_newer = false;
  DiffMode mode = DiffMode::Checkout;

  // The next node slice; none when everything has been yielded.
  std::optional<NodeSlice> next_slice();
  // The next change, cut to the current slice; none at the end.
  std::optional<CausalChange> next_change();

 private:
  friend CausalIter iter_causal(const CausalGraph&, const VersionVector&, const Frontiers&, const VersionVector&,
                                const Frontiers&);
  explicit CausalIter(const CausalGraph& g) : graph_(&g) {}

  const CausalGraph* graph_;
  std::unordered_map<PeerID, CounterSpan, PeerIdHash> spans_;  // still to yield
  std::map<ID, int> in_degree_;                 // deps inside the spans not yet yielded
  std::map<ID, std::vector<ID>> successors_;    // dep -> node starts waiting on it
  std::vector<ID> stack_;                       // ready node starts
  std::optional<NodeSlice> slice_;              // of next_change
  Counter pos_ = 0;                             // consumed within slice_
  std::shared_ptr<VersionVector> current_vv_ = std::make_shared<VersionVector>();
};

// The walk from the common ancestors of `from` and `to` to their union.
CausalIter iter_causal(const CausalGraph& graph, const VersionVector& from_vv, const Frontiers& from,
                       const VersionVector& to_vv, const Frontiers& to);

// Every op of `container` from the empty version up to `to_vv`, in causal
// order, with the version just before it (valid only during the call).
void visit_ops_in_causal_order(ContainerIdx container, const CausalGraph& graph, const VersionVector& to_vv,
                               const std::function<void(const VersionVector&, const RichOp&)>& visit);

}  // namespace vael::crdt
