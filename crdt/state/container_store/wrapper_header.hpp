#pragma once

// The head of every state-store entry, before the container's value part
// and state part:
//
//   kind         1 byte, binary code: Map 0, List 1, Text 2, Tree 3,
//                MovableList 4, Counter 5; 6 and above an unknown kind
//   depth        LEB128 u64 (a root has 1)
//   parent flag  1 byte: 0 none, 1 a parent follows
//   parent       the parent's ContainerID in record form (variant, then
//                name or peer + zigzag counter, then the in-memory kind
//                order Text 0, Map 1, List 2, MovableList 3, Tree 4,
//                Counter 5)
//
//   root empty map:  00 01 00 | value 00 | state 00 00

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"

namespace vael::crdt {

struct WrapperHeader {
  ContainerType kind;
  std::uint64_t depth = 1;
  std::optional<ContainerID> parent;
};

void write_wrapper_header(std::vector<std::uint8_t>& out, const WrapperHeader& h);

struct DecodedHeader {
  WrapperHeader header;
  std::size_t len = 0;  // bytes the header took: where the value part starts
};
// Any fault is DecodeError "Decode container state failed".
[[nodiscard]] std::expected<DecodedHeader, CrdtError> read_wrapper_header(std::span<const std::uint8_t> bytes);

}  // namespace vael::crdt
