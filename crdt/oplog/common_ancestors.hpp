#pragma once

// Walks over the causal graph that relate two versions: their lowest common
// ancestors and how the second version stands to the first, and the
// reduction of a set of ids to the ones no other id of the set descends from.

#include <cstdint>
#include <expected>
#include <utility>

#include "crdt/oplog/ruvo_dag.hpp"

namespace vael::crdt {

// How the target version of a diff relates to its start.
enum class DiffMode : std::uint8_t {
  Checkout = 0,              // anything else
  Import = 1,                // set by callers, never by the walk
  ImportGreaterUpdates = 2,  // the target holds the start and more, merged
  Linear = 3,                // the target follows the start along one chain
};

// Checkout, Import, ImportGreaterUpdates or Linear.
bool debug_fmt(Formatter& f, DiffMode m);

// The lowest common ancestors of `from` and `to` and how `to` relates to
// `from`. REQUIRES: every id of both is in the graph (fatal otherwise).
std::pair<Frontiers, DiffMode> find_common_ancestors(const CausalGraph& graph, const Frontiers& from,
                                                     const Frontiers& to);

// The ids of `ids` that are not ancestors of another one; the error is the
// first id that is not in the graph.
[[nodiscard]] std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& ids, const CausalGraph& graph);

}  // namespace vael::crdt
