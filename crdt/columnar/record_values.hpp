#pragma once

// Record-form values read inside column records.
//
//   value      tag:u32 LEB128, then
//              0 Null | 1 Bool (1 byte) | 2 Double (8 bytes LE) | 3 I64 zigzag
//              4 String (byte string, UTF-8) | 5 List (count, values)
//              6 Map (count, (key text, value)*) | 7 Container (id record)
//              8 Binary (byte string)
//   container  variant:u32; 0 root: name text, type byte
//                           1 normal: peer u64, counter zigzag i32, type byte
//
// Lists and maps nest at most 128 levels deep; deeper input is refused.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/columnar/column_set.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {

// One value from the cursor (which moves past it).
[[nodiscard]] std::expected<RuvoValue, SerdeErrorKind> decode_record_value(ColumnCursor& cursor);
void encode_record_value(std::vector<std::uint8_t>& out, const RuvoValue& value);
// Takes one field of the enclosing record: a UTF-8 byte string.
[[nodiscard]] std::expected<InternalString, SerdeErrorKind> decode_internal_string(FieldReader& record);

// The engine error of a column-codec failure.
CrdtError crdt_error_from_columnar(const ColumnarError& error);
// The engine error of a record failure met while decoding columns.
CrdtError crdt_error_from_serde(SerdeErrorKind kind);

}  // namespace vael::crdt
