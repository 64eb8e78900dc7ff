#pragma once

// Sealing the values a store wrote before its storage key was active. Keys
// stay as they are; each plain value is replaced by an envelope of its
// plaintext (an escaped plain value is sealed without its escape byte).

#include <chrono>
#include <cstdint>

#include "core/src/crypto/cipher.hpp"
#include "db/db.hpp"
#include "db/transactions.hpp"

namespace vael::core::store {

// Seals every plain value of `table` inside `txn` (creating the table when it
// is missing) and returns how many it rewrote; envelopes are counted as
// already encrypted and left alone. Does not commit. Logs "migrated table
// values" with both counts, also when they are 0.
Result<std::uint64_t> migrate_table_values(db::WriteTransaction& txn, const db::TableSpec& table,
                                           const StoreCipher& cipher);

// How long the erasure below waits for readers of the plain store to end.
inline constexpr std::chrono::seconds kPlaintextEraseWait{10};

// Run after a migration that sealed something has committed: the pages that
// held the plain values are free but still hold their bytes, so every free
// page of the file is overwritten with zeros and synced. Fails with "erase
// replaced plaintext" when a reader of the plain store outlives the wait.
Result<void> erase_replaced_plaintext(const db::Database& database);

}  // namespace vael::core::store
