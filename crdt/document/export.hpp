#pragma once

// Export of a document as a blob (layout in encoding/blob_header.hpp):
// snapshots in mode 3, updates in mode 4. Export first commits the open
// transaction without renewal, holds the transaction slot for the whole
// export (so the checkouts some modes make find it held) and renews the
// auto-commit transaction afterwards, on failure too. A document is left at
// the version it showed, attached or detached as it was.

#include <cstdint>
#include <expected>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/document/export_mode.hpp"
#include "crdt/document/doc_core.hpp"

namespace vael::crdt {

// The blob of `mode`. The snapshot kinds of a given version fail with
// FrontiersNotFound when the version names an op the document lacks or lies
// before its shallow root; the shallow writers' UnknownContainer and
// converted checkout errors pass through.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportError> export_blob(DocCore& doc, const ExportMode& mode);

}  // namespace vael::crdt
