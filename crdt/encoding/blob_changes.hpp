#pragma once

// The changes a blob carries, decoded for the op log (blob layout in
// blob_header.hpp):
//
//   mode 3 body  u32 LE len + encoded change store | state parts, not read
//   mode 4 body  { LEB128 len (at most 64 bits) + one change block }*
//
// Decoding never touches the op log itself; it only registers containers,
// strings and values in the op log's arena, which the caller rolls back
// with the checkpoint it took when it gives up.

#include <expected>
#include <span>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {

// The changes of a mode-3 or mode-4 blob, sorted by Lamport (stable: equal
// Lamports keep body order); mode 4 drops what the op log knows and cuts
// straddling changes to their new part. Modes 1 and 2: ImportUnsupportedEncodingMode. Errors of
// the block decoder and the change store pass through unchanged.
[[nodiscard]] std::expected<std::vector<Change>, CrdtError> decode_blob_changes(OpLog& oplog, const ParsedBlob& blob);

// The branches of decode_blob_changes, on the body alone.
// Every change of a snapshot's op-log part; a block that fails to decode
// fails the whole body.
[[nodiscard]] std::expected<std::vector<Change>, CrdtError> decode_oplog(OpLog& oplog,
                                                                        std::span<const std::uint8_t> body);
[[nodiscard]] std::expected<std::vector<Change>, CrdtError> decode_updates(OpLog& oplog,
                                                                          std::span<const std::uint8_t> body);

// The root containers (mergeable children left out) that the ops of the
// changes still waiting for a missing dependency touch, so that the state
// knows them before the changes arrive. A container the arena does not know
// is a broken invariant (the decoder registered every one).
std::vector<ContainerID> collect_waiting_root_containers(const OpLog& oplog, std::span<const Change> changes);

}  // namespace vael::crdt
