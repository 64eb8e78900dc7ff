#pragma once

// A movable list's value part and state part. Places (list items) and the
// elements standing on them are stored apart; an element id or last-set id
// is written only where it differs from what it usually equals.
//
//   value part   count, count x value          the visible values in order
//   state part   peer table                    first use: place, element,
//                                              last set, per row written
//                04 | items: 03 invisible_count u64 DeltaRle |
//                               pos_id_eq_elem_id BoolRle |
//                               elem_id_eq_last_set_id BoolRle
//                   | list item ids: 03 peer_idx | counter | lamport - counter
//                   | element ids: 02 peer_idx | lamport
//                   | last set ids: 02 peer_idx | lamport
//
// The first items row is a sentinel {invisible places before the first
// visible one, T, T}; then one row per visible place, counting the
// invisible places after it. Every place, visible or not, has a list item
// id row, in sequence order.
//
//   empty list: value 00 | state 00 04 | items {0,T,T} | three empty tables

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/state/movable_list_state.hpp"

namespace vael::crdt {

void encode_movable_list_snapshot(const MovableListState& state, std::vector<std::uint8_t>& out);

// Every source (items, the three id tables, the values) must be used up
// exactly; a repeated place or element id is refused.
[[nodiscard]] std::expected<MovableListState, CrdtError> decode_movable_list_state(
    ContainerIdx idx, const RuvoValue& value, std::span<const std::uint8_t> state);

}  // namespace vael::crdt
