#pragma once

// The tracker's spans: runs of consecutive inserted elements of one peer,
// with the ids of their neighbours at insertion (the Fugue origins) and
// their visibility. The types live with the tree instances
// (crdt/btree/tree_kinds.hpp); their operations are defined here.

#include <cstdint>
#include <optional>

#include "crdt/btree/tree_kinds.hpp"
#include "crdt/common/ids.hpp"

namespace vael::crdt {

// The id as a CompactId. A counter of i32::MAX cannot be held: fatal.
CompactId to_compact_id(ID id);
CompactId to_compact_id(PeerID peer, std::int64_t counter);

// The element of a span at an offset, as a CompactId (fatal past the span).
CompactId span_elem_id(const FugueSpan& s, std::uint32_t offset);

// A new span for an insertion: real id = its own id (none for the unknown
// root content of peer u64::MAX), active, no origins yet.
FugueSpan new_fugue_span(IdFull id, RichtextChunk content);

}  // namespace vael::crdt
