#pragma once

// A list container's value part and state part.
//
//   value part   count, count x value                   the elements in order
//   state part   peer table                             peers of the ids, list order
//                01 | 03 peer_idx u64 | counter i32 | lamport - counter i32
//                                                      (DeltaRle columns, one
//                                                       row per element)
//
//   empty list:  value 00 | state 00 01 03 00 00 00

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/state/list_state.hpp"

namespace vael::crdt {

void encode_list_state(const ListState& state, std::vector<std::uint8_t>& out);

// Row i of the id table is the id of values[i]; the counts must agree.
[[nodiscard]] std::expected<ListState, CrdtError> decode_list_state(ContainerIdx idx, std::vector<RuvoValue> values,
                                                                    std::span<const std::uint8_t> state);

}  // namespace vael::crdt
