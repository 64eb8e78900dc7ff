#pragma once

// A text container's value part and state part.
//
//   value part   byte length, UTF-8 bytes               the whole text
//   state part   peer table                             peers in rope order
//                03 | spans: 04 peer_idx u64 | counter i32 |
//                              lamport - counter i32 | len i32   (DeltaRle)
//                   | keys: count, key strings          first use by a start
//                   | marks: count, (03 key_idx value info-byte)*
//
// A span row is a text run (len > 0 scalar values, the id of its first
// character), a style start (len 0, the style op's id) or a style end
// (len -1, counter + 1, the style op's lamport - counter). Marks pair with
// the starts in rope order.
//
//   "abc" in one run, no styles: value 03 61 62 63 | one span row of len 3 |
//                                keys 00 | marks 00

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/state/richtext_container_state.hpp"

namespace vael::crdt {

// Reads the items in place: a state still in its decoded-item form stays so.
void encode_richtext_state(const RichtextContainerState& state, std::vector<std::uint8_t>& out);

// The text of a state without building its tree.
std::string richtext_text(const RichtextContainerState& state);

// A state in its item form (built into a tree on first need). The spans
// must cover `value` exactly and every style must close.
[[nodiscard]] std::expected<RichtextContainerState, CrdtError> decode_richtext_state(
    const RuvoValue& value, std::span<const std::uint8_t> state);

}  // namespace vael::crdt
