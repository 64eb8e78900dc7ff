#pragma once

// Sealing the values a store wrote before its storage key was active. Keys
// stay as they are; each plain value is replaced by an envelope of its
// plaintext (an escaped plain value is sealed without its escape byte).

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/crypto/cipher.hpp"
#include "db/db.hpp"
#include "db/transactions.hpp"

namespace vael::core::store {

// What a table's migration may do beside sealing, for tables whose values
// name the stored bytes of others: `before` sees each plain value as it was
// stored, `rewrite` may change its plaintext before it is sealed (it must
// wipe what it replaces), `after` sees the value as it is stored now.
struct MigrateHooks {
  std::function<void(ByteView key, ByteView stored)> before;
  std::function<void(ByteView key, Bytes& plaintext)> rewrite;
  std::function<void(ByteView key, ByteView stored)> after;
};

// Seals every plain value of `table` inside `txn` (creating the table when it
// is missing) and returns how many it rewrote; envelopes are counted as
// already encrypted and left alone. Does not commit. Logs "migrated table
// values" with both counts, also when they are 0.
Result<std::uint64_t> migrate_table_values(db::WriteTransaction& txn, const db::TableSpec& table,
                                           const StoreCipher& cipher, const MigrateHooks& hooks = {});

// How long the erasure below waits for readers of the plain store to end.
inline constexpr std::chrono::seconds kPlaintextEraseWait{10};

// Records, inside the migration's own transaction, that the pages it frees
// still hold plain bytes. The mark outlives a crash or a failed erasure, so
// the next migration erases even when it finds nothing left to seal.
Result<void> mark_plaintext_erase_pending(db::WriteTransaction& txn);

// Run after a migration has committed: when a migration left its mark, every
// free page of the file (the pages that held the plain values among them) is
// overwritten with zeros and synced, then the mark is removed. Does nothing
// without a mark. Fails with "erase replaced plaintext" when a reader of the
// plain store outlives the wait; the mark then stays for the next migration.
Result<void> erase_replaced_plaintext(const db::Database& database);

}  // namespace vael::core::store
