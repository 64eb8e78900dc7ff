#pragma once

// A new database file, and what a creation cut short leaves of one.
//
// A new file is the header page, then one trailing region big enough for
// max(1 MiB, 10 pages) plus the region tracker, which takes the region's
// first block. It is written as:
//   set_len(its length)
//   header without the magic (bytes 0-8 zero), region headers, tracker
//   sync
//   header with the magic
//   sync
// so that no open mistakes a file whose creation was cut short for a
// database. Such a file holds, in every 512-byte sector, zeros or what the
// creation writes there (the header without its magic).

#include <cstdint>
#include <expected>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/cached_file.hpp"

namespace vael::db {

// Lays a new database out in `file`, which must be empty. REQUIRES a page
// size and region size the open has checked (region_size >= page_size).
[[nodiscard]] std::expected<void, StorageError> initialise_file(CachedFile& file, uint64_t page_size, uint64_t region_size);

// The bytes initialise_file leaves, with the magic (computed once per
// geometry and kept).
const std::vector<uint8_t>& new_file_image(uint64_t page_size, uint64_t region_size);

// Whether `bytes`, a whole file, is what a creation with this geometry may
// leave when cut short: no magic, nothing past the new file's length, and
// every 512-byte sector zeros or the new file's (the header's without the
// magic). An empty file counts.
bool is_unfinished_creation(Bytes bytes, uint64_t page_size, uint64_t region_size);

}  // namespace vael::db
