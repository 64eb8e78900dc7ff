#pragma once

// Import of a document blob (layout in encoding/blob_header.hpp) into a
// document: a stored snapshot into an empty document is loaded whole;
// everything else is merged as updates through the op log, and the state
// follows by the diff between the versions before and after.
//
// An import that reaches the op log either succeeds or leaves the document
// as it was: op log, pending changes, arena and state. A change from a peer
// that the document could not apply consistently (an op whose position or
// target does not exist at its version) is refused as
// DecodeDataCorruptionError.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "crdt/common/error.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/document/doc_core.hpp"
#include "crdt/oplog/pending_changes.hpp"

namespace vael::crdt {

// The application's entry: commits the open transaction without renewal,
// imports with the slot held, then renews the auto-commit transaction
// (after a failure too). Events of the import are delivered before return.
[[nodiscard]] std::expected<ImportStatus, CrdtError> import_blob(DocCore& doc, std::span<const std::uint8_t> blob,
                                                                std::string_view origin = {});

// The import itself. REQUIRES: no transaction open on the document and
// none can open meanwhile (the caller holds the slot). A mode-1 blob
// inside a transaction gives ImportWhenInTxn.
[[nodiscard]] std::expected<ImportStatus, CrdtError> import_blob_with(DocCore& doc, std::span<const std::uint8_t> blob,
                                                                     InternalString origin);

}  // namespace vael::crdt
