// GCC 12 misjudges memcmp's bound in the byte-vector compare this file's ordered sets or maps instantiate, naming no line of ours (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <gtest/gtest.h>

#include <map>

#include "core/store/notes/migrate.hpp"
#include "core/testing/support.hpp"
#include "db/db.hpp"

namespace vael::core::store {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The two specs differ in name and key kind, so one test body can run the same data through a
// byte-keyed and a string-keyed table.
const db::TableSpec kBytesTable{"things", db::TableSpec::Key::Bytes};
const db::TableSpec kTextTable{"names", db::TableSpec::Key::Str};

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An absent table reads as an empty map. Keys and values are copied into owned bytes, so the map
// stays usable after the read transaction has ended.
std::map<Bytes, Bytes> read_table(const db::Database& database, const db::TableSpec& spec) {
  std::map<Bytes, Bytes> out;
  auto r = database.begin_read();
  auto t = r->open_table(spec);
  if (!t) return out;
  auto it = t->iter();
  while (auto e = it->next().value()) out[Bytes(e->key().begin(), e->key().end())] = Bytes(e->value().begin(), e->value().end());
  return out;
}

TEST(MigrateTableValuesTest, SealsPlainValuesOnceForBothKeyKinds) {
  TempDir dir;
  auto database = db::Database::create((dir.path / "t.nesk").string()).value();
  StorageKey key;
  key.bytes.fill(9);
  StoreCipher cipher(key);
  CipherCell plain_cell;  // what wrote the old values
  CipherCell sealed_cell;
  sealed_cell.set(cipher);

  for (const auto* spec : {&kBytesTable, &kTextTable}) {
    SCOPED_TRACE(spec->name);
    // Two plain values (one escaped because it starts with 0xE1) and three envelopes.
    std::map<Bytes, Bytes> plaintexts = {{b("a"), b("first")},  {b("b"), Bytes{0xE1, 0x01}},
                                         {b("c"), b("sealed")}, {b("d"), Bytes{}},
                                         {b("e"), b("also sealed")}};
    {
      auto w = database->begin_write().value();
      {
        auto t = w->open_table(*spec).value();
        for (auto& [k, v] : plaintexts) {
          // The sealed set includes "d", whose plaintext is empty: an envelope around nothing must
          // still count as already encrypted.
          bool seal = k == b("c") || k == b("d") || k == b("e");
          ASSERT_TRUE(t.insert(k, store::encrypt_value(seal ? sealed_cell : plain_cell, v)).has_value());
        }
      }
      ASSERT_TRUE(w->commit().has_value());
    }
    LogCapture logs;
    {
      auto w = database->begin_write().value();
      // Only "a" and "b" were written through the cell without a cipher, so the count is 2; the
      // three envelopes are passed over and show up in the log instead.
      EXPECT_EQ(migrate_table_values(*w, *spec, cipher).value(), 2u);
      ASSERT_TRUE(w->commit().has_value());
    }
    EXPECT_TRUE(logs.has({"migrated table values", "table=" + spec->name, "migrated=2", "already_encrypted=3"}));
    auto stored = read_table(*database, *spec);
    ASSERT_EQ(stored.size(), plaintexts.size());
    for (auto& [k, v] : stored) {
      EXPECT_TRUE(is_envelope(v));
      // For "b" this must give back exactly E1 01: the escape added to the plain value has to be
      // removed before sealing, or it would end up inside the envelope.
      EXPECT_EQ(cipher.decrypt(v).value(), plaintexts[k]);
    }
    // A second pass finds five envelopes and changes nothing, so migration can be repeated. This
    // transaction is left uncommitted and ends with the loop body, before the next spec begins its
    // own write.
    auto w = database->begin_write().value();
    EXPECT_EQ(migrate_table_values(*w, *spec, cipher).value(), 0u);
  }
}

TEST(MigrateTableValuesTest, MissingTableIsCreatedEmpty) {
  TempDir dir;
  auto database = db::Database::create((dir.path / "t.nesk").string()).value();
  StorageKey key;
  LogCapture logs;
  {
    auto w = database->begin_write().value();
    EXPECT_EQ(migrate_table_values(*w, kBytesTable, StoreCipher(key)).value(), 0u);
    ASSERT_TRUE(w->commit().has_value());
  }
  EXPECT_TRUE(logs.has({"migrated table values", "migrated=0", "already_encrypted=0"}));
  auto r = database->begin_read().value();
  // Nothing but the migration has touched this table, so opening it from a read transaction shows
  // that the migration created it and the commit kept it.
  EXPECT_TRUE(r.open_table(kBytesTable).has_value());
}

}  // namespace
}  // namespace vael::core::store
#pragma GCC diagnostic pop
