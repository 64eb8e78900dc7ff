#pragma once

// What a database holds, told in a few bytes: a digest over every entry of
// every application table of the newest commit (system tables left out),
// so that a crash test can keep one per commit of a long run and compare
// what an image opens to against them.
//
// The digest is the sum, wrapping, of one XXH3-128 per entry (table name,
// key and value, each with its length), so it is independent of the order
// entries are read in, and an entry can be added to a digest by hand. A
// table without entries counts as no table.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace vael::db::testing {

struct TablesDigest {
  unsigned __int128 sum = 0;
  uint64_t entries = 0;

  // The digest with one more entry (not already in it).
  TablesDigest with(std::string_view table, Bytes key, Bytes value) const;
  std::string text() const;
  friend bool operator==(const TablesDigest&, const TablesDigest&) = default;
};

// Reads the newest commit; nothing else may write meanwhile.
[[nodiscard]] std::expected<TablesDigest, StorageError> digest_tables(const Database& db);

}  // namespace vael::db::testing
