#pragma once

// The body of a mode-3 blob:
//
//   u32 LE len | change store (block-store table with "vv", "fr", "sv", "sf")
//   u32 LE len | state store at the latest version, or the one byte "E"
//              | when the blob carries no state
//   u32 LE len | state store at the shallow root; empty for a full history
//
// Each section must stay below 4 GiB, its length being 32 bits.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/kv_store/shared_bytes.hpp"

namespace vael::crdt {

struct FastSnapshotBody {
  SharedBytes oplog_bytes;
  std::optional<SharedBytes> state_bytes;  // none: written as "E"
  SharedBytes shallow_root_state_bytes;    // empty: full history
};

// Appends the three sections. A section of 4 GiB or more is InternalError
// and leaves `out` as it was.
[[nodiscard]] std::expected<void, ExportError> write_fast_snapshot_body(FastSnapshotBody body,
                                                                       std::vector<std::uint8_t>& out);

// Splits a whole body into its sections; the texts are DecodeError
// "decode_snapshot: ..." (unexpected end, invalid oplog / state / shallow
// root bytes length, trailing bytes after snapshot). The sections are
// slices of one copy of the body.
[[nodiscard]] std::expected<FastSnapshotBody, CrdtError> split_fast_snapshot_body(std::span<const std::uint8_t> body);

}  // namespace vael::crdt
