/*
 * Reads and writes the value parts of list, text, map and counter containers. The list, text and
 * map decoders return the value with the number of bytes they consumed, so a caller can find what
 * follows it; the counter decoder instead takes the whole span as its value.
 */
#include "crdt/state/value_parts.hpp"

#include <bit>

#include "crdt/common/record_codec.hpp"
#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt {

std::expected<ValuePart<std::vector<RuvoValue>>, CrdtError> decode_list_wrapper_value(
    std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  auto values = RuvoValue::deserialize_list(r);
  if (!values) return std::unexpected(CrdtError::decode_error("Decode list value failed"));
  return ValuePart<std::vector<RuvoValue>>{std::move(*values), r.position()};
}

std::expected<ValuePart<RuvoValue>, CrdtError> decode_text_wrapper_value(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  auto text = r.str();
  if (!text) return std::unexpected(CrdtError::decode_error("Decode list value failed"));
  return ValuePart<RuvoValue>{RuvoValue::from_string(std::string(*text)), r.position()};
}

std::expected<ValuePart<std::map<std::string, RuvoValue>>, CrdtError> decode_map_wrapper_value(
    std::span<const std::uint8_t> bytes) {
  auto fail = [] { return std::unexpected(CrdtError::decode_error("Decode map value failed")); };
  RecordReader r(bytes);
  auto n = r.varint(10);
  if (!n) return fail();
  std::map<std::string, RuvoValue> entries;
  // Nothing is reserved from the count, so one larger than the input simply fails at the first
  // entry that cannot be read.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = r.str();
    if (!key) return fail();
    auto v = RuvoValue::deserialize(r);
    if (!v) return fail();
    // The last entry wins when a key repeats: a = 1 followed by a = 2 yields 2.
    entries.insert_or_assign(std::string(*key), std::move(*v));
  }
  return ValuePart<std::map<std::string, RuvoValue>>{std::move(entries), r.position()};
}

std::expected<double, CrdtError> decode_counter_value(std::span<const std::uint8_t> bytes) {
  // No bytes at all read as zero; any other length but eight is an error.
  if (bytes.empty()) return 0.0;
  if (bytes.size() != 8) return std::unexpected(CrdtError::decode_error("Decode counter value failed"));
  return std::bit_cast<double>(load_le64(bytes.data()));
}

void write_value_seq(std::vector<std::uint8_t>& out, const std::vector<RuvoValue>& values) {
  RecordWriter(out).u64(values.size());
  for (const auto& v : values) v.serialize_to_vec(out);
}

void write_text_value(std::vector<std::uint8_t>& out, std::string_view text) { RecordWriter(out).str(text); }

// Stores the bit pattern, not a rounded number, so -0.0 and NaN come back from
// decode_counter_value unchanged.
void write_counter_value(std::vector<std::uint8_t>& out, double value) {
  append_le64(out, std::bit_cast<std::uint64_t>(value));
}

}  // namespace vael::crdt
