#pragma once

// Mergeable child containers of a map: a child whose id every peer derives
// from the parent and the key alone, so concurrent creations meet.
//
// Marker value (Binary, 8 bytes):
//   00 52 4D 01 | kind binary code (1) | low 24 bits of the checksum, MSB first (3)
// Checksum: CRC-32 (ISO-HDLC) over
//   "ruvo.mergeable.marker.v1" | LEB128 len + parent binary id | LEB128 len + key | kind code
// Child id: Root{kind, name = U+1F91D ":" parent-path ">" escaped-key}, where
// the parent path is "@<peer b36>:<counter b36>", a mergeable parent's own
// path, or "$<escaped root name>". Escapes: \\ \> \s (for /) \0 (for NUL).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "crdt/common/container_id.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {

inline constexpr std::string_view kMergeablePrefix = "\xF0\x9F\xA4\x9D:";

std::uint32_t crc32_iso_hdlc(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

RuvoValue mergeable_marker_value(const ContainerID& parent, std::string_view key, ContainerType kind);
// The child's kind when `value` is a marker built for (parent, key).
std::optional<ContainerType> check_mergeable_marker(const ContainerID& parent, std::string_view key,
                                                    const RuvoValue& value);
// REQUIRES: parent.kind() is Map (fatal otherwise).
ContainerID mergeable_child_container_id(const ContainerID& parent, std::string_view key, ContainerType kind);
// The child container in place of a marker; any other value unchanged.
RuvoValue resolve_mergeable_marker(const ContainerID& parent, std::string_view key, RuvoValue value);

// Whether `path` (a root name after the prefix) is a valid mergeable path.
bool is_mergeable_child_name(std::string_view path);
bool is_mergeable_root_name(const ContainerID& id);

struct MergeableParent {
  ContainerID parent;
  std::string key;
  ContainerType kind;
};
std::optional<MergeableParent> mergeable_parent_container_id(const ContainerID& child);

std::string escape_mergeable_segment(std::string_view text);

}  // namespace vael::crdt
