/*
 * Bridges the column codecs and the engine's value and error types. Values and strings are read at
 * the caller's cursor, and failures come back as SerdeErrorKind; the last two functions lift such
 * failures, or a ColumnarError, to CrdtError.
 */
#include "crdt/columnar/record_values.hpp"

#include "platform/base/utf8.hpp"

namespace vael::crdt {

namespace {

SerdeErrorKind from_record_error(RecordError e) {
  switch (e) {
    case RecordError::EndOfInput: return SerdeErrorKind::EndOfInput;
    case RecordError::BadVarint: return SerdeErrorKind::InvalidVarint;
    case RecordError::BadBool: return SerdeErrorKind::InvalidBool;
    case RecordError::BadUtf8: return SerdeErrorKind::InvalidUtf8;
    case RecordError::UnknownVariant:
    // Both cases share one kind, so callers cannot tell an unknown tag from excessive nesting.
    case RecordError::TooDeep: return SerdeErrorKind::CustomDecode;
  }
  return SerdeErrorKind::CustomDecode;
}

}  // namespace

[[nodiscard]] std::expected<RuvoValue, SerdeErrorKind> decode_record_value(ColumnCursor& cursor) {
  // The engine's value reader holds the depth limit and the reservation caps.
  RecordReader r(cursor.rest());
  auto v = RuvoValue::deserialize(r);
  // The reader counts from the start of the unread rest, so its position is added, not assigned.
  // This happens before the error check, so the cursor can move on failure too.
  cursor.position += r.position();
  if (!v) return std::unexpected(from_record_error(v.error()));
  return std::move(*v);
}

void encode_record_value(std::vector<std::uint8_t>& out, const RuvoValue& value) { value.serialize_to_vec(out); }

[[nodiscard]] std::expected<InternalString, SerdeErrorKind> decode_internal_string(FieldReader& record) {
  if (auto f = record.take_field(); !f) return std::unexpected(f.error());
  auto bytes = read_byte_string(record.cursor());
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before interning, so malformed text never reaches the intern call.
  if (!is_valid_utf8(text)) return std::unexpected(SerdeErrorKind::InvalidUtf8);
  return InternalString::intern(text);
}

CrdtError crdt_error_from_columnar(const ColumnarError& error) {
  using K = ColumnarError::Kind;
  // RleEncodeError is grouped with the decode kinds, so an overflow reported by
  // DeltaOfDeltaEncoder::push() lands on this side as well.
  bool decode_side = error.kind() == K::ColumnarDecodeError || error.kind() == K::RleEncodeError ||
                     error.kind() == K::RleDecodeError || error.kind() == K::OverflowError;
  return CrdtError::from_columnar_parts(decode_side, error.message());
}

CrdtError crdt_error_from_serde(SerdeErrorKind kind) {
  return crdt_error_from_columnar(ColumnarError::serialize(kind));
}

}  // namespace vael::crdt
