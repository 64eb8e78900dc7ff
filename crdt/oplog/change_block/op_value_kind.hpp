#pragma once

// The value kinds of a change block's ops. An op row's `value_kind` byte
// names how its value is laid out in the block's `values` section; only the
// low 7 bits count:
//
//   code   0..15   kinds 0..15
//   code   16      kind 17 (a tree move)
//   code   17..127 kind 16 (a kind newer than this build; its bytes travel
//                  with the raw code)

#include <cstdint>

namespace vael::crdt {

enum class OpValueKind : std::uint8_t {
  Null = 0,           // also the end of a text style
  True = 1,
  False = 2,
  I64 = 3,
  F64 = 4,
  Str = 5,            // inserted text
  Binary = 6,
  Index = 7,          // an unsigned index
  DeleteKey = 8,      // map key deletion
  DeleteSeq = 9,      // sequence deletion; its range is a delete-start row
  I32 = 10,
  Value = 11,         // a map value or a list's inserted elements
  StyleStart = 12,
  CompactTreeMove = 13,
  ListMove = 14,
  ListSet = 15,
  Future = 16,        // unknown to this build
  TreeMove = 17,
};

struct ValueKindCode {
  OpValueKind kind = OpValueKind::Null;
  std::uint8_t code = 0;  // the raw 7-bit code the kind was read from
  friend bool operator==(const ValueKindCode&, const ValueKindCode&) = default;
};

constexpr ValueKindCode value_kind_from_code(std::uint8_t byte) {
  const std::uint8_t code = byte & 0x7F;
  if (code <= 15) return {OpValueKind(code), code};
  if (code == 16) return {OpValueKind::TreeMove, code};
  return {OpValueKind::Future, code};
}

}  // namespace vael::crdt
