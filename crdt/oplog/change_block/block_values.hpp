#pragma once

// The values section of a change block: one value per op, back to back,
// each laid out by the kind code of its op row.
//
//   code kind              payload
//   0    Null              -
//   1    True              -
//   2    False             -
//   3    I64               signed LEB128 (two's complement, not zigzag)
//   4    F64               8 bytes big-endian
//   5    Text              LEB128 length, UTF-8 bytes
//   6    Bytes             LEB128 length, bytes
//   7    ContainerIndex    LEB128
//   8    DeleteMap         -
//   9    DeleteSeq         - (the block's next delete-start row)
//   10   I32               signed LEB128
//   11   Doc               tagged document value
//   12   StyleStart        info byte, LEB128 len, LEB128 key index, tagged value
//   13   TreeMoveRaw       LEB128 first, flag byte, LEB128 second, LEB128 third if flag == 0
//   14   ListMove          LEB128 from, LEB128 peer index, LEB128 lamport
//   15   ListSet           LEB128 peer index, LEB128 lamport, tagged value
//   16   TreeMove          LEB128 target peer index, LEB128 target counter,
//                          LEB128 position index, is_parent_null byte,
//                          if 0: LEB128 parent peer index, LEB128 parent counter
//   17+  Future            LEB128 length, bytes (row code written with bit 7 set)
//
// Tagged document value: tag byte, then
//   0 Null | 1 true | 2 false | 3 I64 signed LEB128 | 4 f64 big-endian
//   5 String (length, UTF-8) | 6 Binary (length, bytes) | 7 List (count, values)
//   8 Map (count, (LEB128 key index, value)*) | 9 Container (type byte only:
//   the id is the op's own, rebuilt from the block's peer and the op counter)
//
// Readers never trust the bytes: nesting is bounded and read without
// recursion, counts are bounded, reservations are bounded by the bytes left,
// and every failure is DecodeDataCorruptionError.
//
// A Container tag stands for a normal container of the op's peer. It takes
// the op's counter, except that element k of a list given as the value
// takes counter + k (saturating), and a container nested deeper takes the
// counter of its first-level element.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/columnar/varint.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"
#include "crdt/op/op_value.hpp"
#include "crdt/oplog/change_block/op_value_kind.hpp"

namespace vael::crdt {

// Deepest nesting of lists and maps a tagged value may have: the engine
// copies, compares, drops and writes values by walking them recursively.
inline constexpr int kMaxDocValueDepth = RuvoValue::kMaxDepth;
// Most elements of one list, or entries of one map, in a tagged value.
inline constexpr std::uint64_t kMaxDocValueCount = 268'435'456;

void write_signed_leb128(std::vector<std::uint8_t>& out, std::int64_t v);
// At most 10 bytes; the tenth must be a pure sign extension (00 or 7F).
[[nodiscard]] std::expected<std::int64_t, SerdeErrorKind> read_signed_leb128(ColumnCursor& cursor);

// `keys` registers the keys of maps inside the value.
void encode_doc_value(std::vector<std::uint8_t>& out, const RuvoValue& value, KeyRegister& keys);
// `op_id` is the op's own id: the container ids of Container tags are made
// from it (see above).
[[nodiscard]] std::expected<RuvoValue, CrdtError> decode_doc_value(ColumnCursor& cursor, std::span<const InternalString> keys,
                                                     ID op_id);

void encode_op_value(std::vector<std::uint8_t>& out, const OpValue& value, KeyRegister& keys);
// One value of `kind` from `cursor`, which moves past it.
[[nodiscard]] std::expected<OpValue, CrdtError> decode_op_value(ValueKindCode kind, ColumnCursor& cursor,
                                                  std::span<const InternalString> keys, ID op_id);

}  // namespace vael::crdt
