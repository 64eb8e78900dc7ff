/*
 * Walks the tables under the page manager's data root and folds one hash per entry into a running
 * sum and a count. The scan adds entries through the same with() a caller uses to build an
 * expected digest, so equal content compares equal. The first storage error ends it, with no
 * partial digest.
 */
#include "db/testing/table_digest.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <vector>

#include "db/page_store/page_manager.hpp"
#include "db/tree_store/btree_base.hpp"
#include "db/tree_store/range_iter.hpp"
#include "db/tree_store/table_tree.hpp"

namespace vael::db::testing {

namespace {

// Lengths go in before the table name and key, so table "ab" with key "c" feeds different bytes
// than "a" with "bc". The value is hashed apart, which spares copying a large one into head.
unsigned __int128 entry_hash(std::string_view table, Bytes key, Bytes value) {
  std::vector<uint8_t> head;
  auto add = [&](Bytes b) {
    uint64_t n = b.size();
    head.insert(head.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 8);
    head.insert(head.end(), b.begin(), b.end());
  };
  add(Bytes(reinterpret_cast<const uint8_t*>(table.data()), table.size()));
  add(key);
  std::array<uint8_t, 32> both;
  PageChecksum a = xxh3_128(head), b = xxh3_128(value);
  std::memcpy(both.data(), &a, 16);
  std::memcpy(both.data() + 16, &b, 16);
  return xxh3_128(both);
}

}  // namespace

TablesDigest TablesDigest::with(std::string_view table, Bytes key, Bytes value) const {
  TablesDigest d = *this;
  d.sum += entry_hash(table, key, value);
  d.entries += 1;
  return d;
}

std::string TablesDigest::text() const {
  return fmt::format("{:016x}{:016x} ({} entries)", uint64_t(sum >> 64), uint64_t(sum), entries);
}

std::expected<TablesDigest, StorageError> digest_tables(const Database& db) {
  const auto& pm = db.page_manager();
  TablesDigest d;
  auto tables = list_tables(pm, pm->data_root());
  if (!tables) return std::unexpected(tables.error());
  for (const auto& [name, def] : *tables) {
    if (!def.root || def.kind != TableKind::Normal) continue;
    auto it = RangeIter::make(pm, def.root, types_of(def), PageHint::None, RangeBound::unbounded(), RangeBound::unbounded());
    if (!it) return std::unexpected(it.error());
    while (true) {
      auto e = it->next();
      if (!e) return std::unexpected(e.error());
      // The outer result carries a read error; an empty inner one marks the end of the table.
      if (!*e) break;
      d = d.with(name, (*e)->key(), (*e)->value());
    }
  }
  return d;
}

}  // namespace vael::db::testing
