#pragma once

// The note store's tables and the reading steps its operations share.

#include <optional>
#include <string>

#include "core/crypto/cipher.hpp"
#include "core/note/doc_seams.hpp"
#include "core/note/note_id.hpp"
#include "db/db.hpp"
#include "platform/base/error.hpp"

namespace vael::core::store_detail {

inline constexpr const char* kTarget = "vael_core::store";

inline const db::TableSpec kNotesTable{"notes", db::TableSpec::Key::Bytes};
inline const db::TableSpec kTombstonesTable{"tombstones", db::TableSpec::Key::Bytes};
inline const db::TableSpec kGenerationsTable{"generations", db::TableSpec::Key::Bytes};
inline const db::TableSpec kBlobsTable{"blobs", db::TableSpec::Key::Bytes};
inline const db::TableSpec kMetaTable{"meta", db::TableSpec::Key::Str};
inline const db::TableSpec kHeadsTable{"heads", db::TableSpec::Key::Bytes};
inline const db::TableSpec kListingsTable{"listings", db::TableSpec::Key::Bytes};
inline const db::TableSpec kTextsTable{"texts", db::TableSpec::Key::Bytes};
inline const db::TableSpec kCategoriesTable{"categories", db::TableSpec::Key::Bytes};

// How a write changed the notes table's keys: the notes added (1), removed
// (-1) or neither (0), and how many it holds after.
struct NotesChange {
  std::int64_t added = 0;
  std::uint64_t count = 0;
};

// Beside a note's sealed value `stored`, just written under `id` (`change`
// tells how): its head and the records of what the list and search show and
// its entry in the category index (listings.hpp), or their removal where the
// note gives none.
Result<void> write_note_values(db::WriteTransaction& txn, const CipherCell& cell, const NoteId& id,
                               const Bytes& stored, const std::optional<NoteHead>& head,
                               const std::optional<NoteShown>& shown, NotesChange change);
// Removes the note's listing, search text and category index entry (its
// head is the caller's); `change` tells how the notes table just changed.
// REQUIRES the caller's handle of the notes table closed or `change` read
// from it: the index is kept only while it counts every note.
Result<void> remove_note_records(db::WriteTransaction& txn, const CipherCell& cell, const NoteId& id,
                                 NotesChange change);

// A value read in a read transaction of its own, copied out of its page
// (still sealed). `table_missing` tells a table never created from a missing key.
struct RawRead {
  bool table_missing = false;
  std::optional<Bytes> stored;
};
Result<RawRead> read_raw(const db::Database& database, const db::TableSpec& spec, ByteView key,
                         const char* open_context, const char* get_context);

// Calls f(key, value) for every entry of `table` in key order; stops at the
// first error (of the iteration, with its context, or of f).
template <class Table, class F>
Result<void> for_each_entry(const Table& table, const std::string& iterate_context, const std::string& read_context,
                            F&& f) {
  auto it = table.iter();
  if (!it) return std::unexpected(error_from(it.error(), iterate_context));
  for (;;) {
    auto entry = it->next();
    if (!entry) return std::unexpected(error_from(entry.error(), read_context));
    if (!*entry) return {};
    if (Result<void> r = f((*entry)->key(), (*entry)->value()); !r) return r;
  }
}

inline bool is_missing_table(const db::TableError& e) { return e.kind() == db::TableError::Kind::TableDoesNotExist; }

// Signed integers in records.
inline std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

inline void put_u64_be(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline std::uint64_t get_u64_be(ByteView in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace vael::core::store_detail
