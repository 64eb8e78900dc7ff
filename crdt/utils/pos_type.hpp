#pragma once

// The units in which callers address text (text_chunk.hpp says what each
// counts): UTF-8 bytes, Unicode scalar values, UTF-16 units, Event (scalar
// values) and Entity (scalar values plus style anchors).

#include <cstddef>
#include <cstdint>

namespace vael::crdt {

enum class PosType : std::uint8_t { Bytes = 0, Unicode = 1, Utf16 = 2, Event = 3, Entity = 4 };
inline constexpr std::size_t kPosTypeCount = 5;

}  // namespace vael::crdt
