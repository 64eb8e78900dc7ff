#pragma once

// A movable tree's entry: no value part (its value is read from the
// decoded state); the state part holds every node, alive ones first (as the
// state walks them under Root), then the deleted ones (under Deleted).
//
//   peer table     peers of the node ids in node order, then those of the
//                  last moves not in it yet
//   04 | node ids: 02 peer_idx u64 | counter i32               (DeltaRle)
//      | nodes:    05 parent u64 | move peer_idx u64 | move counter i32 |
//                     move lamport - counter i32 (DeltaRle) |
//                     position index (plain LEB128 column)
//      | positions: byte string holding the position arena of the distinct
//                   positions in ascending byte order
//      | reserved:  byte string, written empty
//
// parent: 0 Root, 1 Deleted, 2 + k for the node of row k. Siblings appear
// in increasing (position, move Lamport, move peer) order.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/state/tree_state.hpp"

namespace vael::crdt {

void encode_tree_state(const TreeState& state, std::vector<std::uint8_t>& out);

// Input that repeats a node id, breaks the sibling order or makes a node
// its own ancestor is refused with "Decode tree state failed".
[[nodiscard]] std::expected<TreeState, CrdtError> decode_tree_state(ContainerIdx idx,
                                                                    std::span<const std::uint8_t> state);

}  // namespace vael::crdt
