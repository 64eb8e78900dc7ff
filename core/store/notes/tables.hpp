#pragma once

// The note store's tables and the reading steps its operations share.

#include <optional>
#include <string>

#include "core/crypto/cipher.hpp"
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

inline void put_u64_be(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline std::uint64_t get_u64_be(ByteView in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace vael::core::store_detail
