#pragma once

// The value parts of state-store entries, read before (and without) the
// state part. Each reader takes the bytes after the entry's header and
// answers the value and how many bytes it took; the state part follows.
//
//   Map          count:LEB128, count x (key string, value)
//   List, MovableList
//                count:LEB128, count x value        (the visible values)
//   Text         byte length:LEB128, UTF-8 bytes    (the whole text)
//   Counter      8 bytes f64 LE, or nothing for 0.0; no state part
//   Tree, Unknown  no value part
//
// A value is the engine's serialized value (tag byte, payload).

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {

template <class T>
struct ValuePart {
  T value;
  std::size_t consumed = 0;
};

// "Decode list value failed" on any fault.
[[nodiscard]] std::expected<ValuePart<std::vector<RuvoValue>>, CrdtError> decode_list_wrapper_value(
    std::span<const std::uint8_t> bytes);
// The text as a String value; "Decode list value failed" on a bad length,
// too few bytes or bytes that are not UTF-8.
[[nodiscard]] std::expected<ValuePart<RuvoValue>, CrdtError> decode_text_wrapper_value(
    std::span<const std::uint8_t> bytes);
// Entries by key; a key met twice keeps the later value. "Decode map value
// failed" on any fault.
[[nodiscard]] std::expected<ValuePart<std::map<std::string, RuvoValue>>, CrdtError> decode_map_wrapper_value(
    std::span<const std::uint8_t> bytes);
// The whole of `bytes`: empty is 0.0, 8 bytes an f64; "Decode counter value
// failed" otherwise.
[[nodiscard]] std::expected<double, CrdtError> decode_counter_value(std::span<const std::uint8_t> bytes);

void write_value_seq(std::vector<std::uint8_t>& out, const std::vector<RuvoValue>& values);
void write_text_value(std::vector<std::uint8_t>& out, std::string_view text);
void write_counter_value(std::vector<std::uint8_t>& out, double value);

}  // namespace vael::crdt
