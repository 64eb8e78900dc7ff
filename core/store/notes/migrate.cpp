/*
 * Seals the plain values of a table inside the caller's write transaction and later clears their
 * old bytes from the file's free pages. Sealing and setting the mark belong to one transaction;
 * the erasure runs after its commit and uses transactions of its own. The mark in the
 * "plaintext_erase" table joins the two stages, so an erasure that was cut short is taken up by a
 * later call.
 */
#include "core/store/notes/migrate.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/store/notes/tables.hpp"
#include "platform/crypto/bytes.hpp"
#include "platform/log/log.hpp"

namespace vael::core::store {

namespace {
constexpr const char* kTarget = "vael_core::store";

// One key, present while freed pages may still hold plaintext.
const db::TableSpec kPlaintextEraseTable{"plaintext_erase", db::TableSpec::Key::Str};
constexpr std::string_view kPendingKey = "pending";

// Only the presence of the key counts, not its value. A missing table means that no mark was ever
// set, so it answers false instead of failing.
Result<bool> erase_pending(const db::Database& database) {
  auto txn = database.begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn for plaintext erasure"));
  auto table = txn->open_table(kPlaintextEraseTable);
  if (!table) {
    if (table.error().kind() == db::TableError::Kind::TableDoesNotExist) return false;
    return std::unexpected(error_from(table.error(), "open plaintext_erase table"));
  }
  auto got = table->get(crypto::bytes_of(kPendingKey));
  if (!got) return std::unexpected(error_from(got.error(), "read plaintext erase mark"));
  return got->has_value();
}

// Called only once the free pages are zeroed. If it fails, the mark stays and a later call zeroes
// them again, which costs time but loses nothing.
Result<void> clear_erase_mark(const db::Database& database) {
  auto txn = database.begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn for plaintext erasure"));
  {
    auto table = (*txn)->open_table(kPlaintextEraseTable);
    if (!table) return std::unexpected(error_from(table.error(), "open plaintext_erase table"));
    if (auto r = table->remove(crypto::bytes_of(kPendingKey)); !r)
      return std::unexpected(error_from(r.error(), "remove plaintext erase mark"));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit plaintext erasure"));
  return {};
}
}  // namespace

Result<std::uint64_t> migrate_table_values(db::WriteTransaction& txn, const db::TableSpec& spec,
                                           const StoreCipher& cipher, const MigrateHooks& hooks) {
  auto table = txn.open_table(spec);
  if (!table) return std::unexpected(error_from(table.error(), fmt::format("open {} table for migration", spec.name)));

  // Plain entries are copied aside first: the table is not changed while it is iterated.
  std::vector<std::pair<Bytes, Bytes>> plain;
  std::uint64_t already_encrypted = 0;
  auto scanned = store_detail::for_each_entry(
      *table, fmt::format("iterate {} table for migration", spec.name), fmt::format("read {} entry for migration", spec.name),
      [&](ByteView key, ByteView value) -> Result<void> {
        // Skipping envelopes lets a migration run again without sealing anything twice: of 5
        // values with 2 already sealed, 3 are rewritten and 3 is returned.
        if (is_envelope(value)) {
          ++already_encrypted;
        } else {
          // The hook gets the bytes exactly as stored, escape byte included, because digests are
          // taken over the stored form; the copy kept for sealing has the escape byte removed.
          if (hooks.before) hooks.before(key, value);
          plain.emplace_back(Bytes(key.begin(), key.end()), plain_value_of(value));
        }
        return {};
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));

  for (auto& [key, plaintext] : plain) {
    if (hooks.rewrite) hooks.rewrite(key, plaintext);
    auto sealed = cipher.encrypt(plaintext);
    // Wiped before the insert, so that this copy is gone on the failure return as well.
    crypto::wipe(plaintext);
    if (auto r = table->insert(key, sealed); !r)
      return std::unexpected(error_from(r.error(), fmt::format("rewrite {} value encrypted", spec.name)));
    if (hooks.after) hooks.after(key, sealed);
  }
  VAEL_INFO(kTarget, "migrated table values", {"table", spec.name}, {"migrated", plain.size()},
            {"already_encrypted", already_encrypted});
  return plain.size();
}

// Marking twice leaves one entry, since the key is fixed and the insert replaces it.
Result<void> mark_plaintext_erase_pending(db::WriteTransaction& txn) {
  auto table = txn.open_table(kPlaintextEraseTable);
  if (!table) return std::unexpected(error_from(table.error(), "open plaintext_erase table"));
  static constexpr std::uint8_t kOne[] = {'1'};
  if (auto r = table->insert(crypto::bytes_of(kPendingKey), kOne); !r)
    return std::unexpected(error_from(r.error(), "insert plaintext erase mark"));
  return {};
}

Result<void> erase_replaced_plaintext(const db::Database& database) {
  auto pending = erase_pending(database);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return {};
  auto zeroed = database.zero_free_pages(std::chrono::steady_clock::now() + kPlaintextEraseWait);
  if (!zeroed) return std::unexpected(error_from(zeroed.error(), "erase replaced plaintext"));
  // Returns before the mark is cleared: pages held back for a reader may still carry plain bytes.
  if (zeroed->held_back)
    return std::unexpected(Error("a read transaction of the plain store is still open").context("erase replaced plaintext"));
  VAEL_INFO(kTarget, "free pages zeroed after migration", {"bytes", zeroed->bytes});
  // What this commit frees held only the mark and the catalogue: no plaintext.
  return clear_erase_mark(database);
}

}  // namespace vael::core::store
