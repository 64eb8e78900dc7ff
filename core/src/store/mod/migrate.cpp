/*
 * Rewrites the plain values of a table as envelopes and, as a separate later step, has the bytes
 * they leave behind overwritten. The rewrite scans first and inserts afterwards, inside the
 * caller's transaction, so the caller has to commit before asking for the erasure. Running it
 * again skips the values that are already sealed.
 */
#include "core/src/store/mod/migrate.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/src/store/mod/tables.hpp"
#include "platform/log/log.hpp"

namespace vael::core::store {

namespace {
constexpr const char* kTarget = "vael_core::store";
}

Result<std::uint64_t> migrate_table_values(db::WriteTransaction& txn, const db::TableSpec& spec,
                                           const StoreCipher& cipher) {
  auto table = txn.open_table(spec);
  if (!table) return std::unexpected(error_from(table.error(), fmt::format("open {} table for migration", spec.name)));

  // Plain entries are copied aside first: the table is not changed while it is iterated.
  std::vector<std::pair<Bytes, Bytes>> plain;
  std::uint64_t already_encrypted = 0;
  auto scanned = store_detail::for_each_entry(
      *table, fmt::format("iterate {} table for migration", spec.name), fmt::format("read {} entry for migration", spec.name),
      [&](ByteView key, ByteView value) -> Result<void> {
        if (is_envelope(value)) {
          ++already_encrypted;
        } else {
          // Key and value are stored as owned copies, so the inserts below do not depend on views
          // that belong to the scan.
          plain.emplace_back(Bytes(key.begin(), key.end()), plain_value_of(value));
        }
        return {};
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));

  for (auto& [key, plaintext] : plain) {
    auto sealed = cipher.encrypt(plaintext);
    // Wiped before the insert, so that this copy is gone even when the insert fails.
    crypto::wipe(plaintext);
    if (auto r = table->insert(key, sealed); !r)
      return std::unexpected(error_from(r.error(), fmt::format("rewrite {} value encrypted", spec.name)));
  }
  VAEL_INFO(kTarget, "migrated table values", {"table", spec.name}, {"migrated", plain.size()},
            {"already_encrypted", already_encrypted});
  return plain.size();
}

Result<void> erase_replaced_plaintext(const db::Database& database) {
  auto zeroed = database.zero_free_pages(std::chrono::steady_clock::now() + kPlaintextEraseWait);
  if (!zeroed) return std::unexpected(error_from(zeroed.error(), "erase replaced plaintext"));
  // Here the call itself succeeded, but pages were held back. The erasure is then incomplete, so
  // it is reported as a failure.
  if (zeroed->held_back)
    return std::unexpected(Error("a read transaction of the plain store is still open").context("erase replaced plaintext"));
  VAEL_INFO(kTarget, "free pages zeroed after migration", {"bytes", zeroed->bytes});
  return {};
}

}  // namespace vael::core::store
