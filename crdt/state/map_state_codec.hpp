#pragma once

// A map container's value part and state part.
//
//   value part   count, count x (key string, value)      present entries
//   state part   deleted: count, count x key string      tombstones
//                peer table                              peers of all entries
//                per key, present and deleted, in byte order of the keys
//                (a prefix first): peer_idx LEB128, lamport LEB128
//
//   one tombstone "a" (peer 7, lamport 2) and "b" = 1 (peer 7, lamport 3):
//     value 01 01 62 03 02 | state 01 01 61 | 01 07 00.. | 00 02 | 00 03

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/state/map_state.hpp"

namespace vael::crdt {

// Appends the value part, then the state part.
void encode_map_state(const MapState& state, std::vector<std::uint8_t>& out);

// The state of container `idx` from its decoded value part and its state
// part (which must be consumed exactly).
[[nodiscard]] std::expected<MapState, CrdtError> decode_map_state(ContainerIdx idx,
                                                                  const std::map<std::string, RuvoValue>& value,
                                                                  std::span<const std::uint8_t> state);

}  // namespace vael::crdt
