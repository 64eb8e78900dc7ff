// Attachment blobs and the named values of the note store.

#include <fmt/format.h>

#include "core/store/notes/note_store.hpp"
#include "core/store/notes/tables.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

using namespace store_detail;

namespace {
// Log form of a hash: its first four bytes.
std::string short_hash(const BlobHash& hash) { return crypto::to_hex(ByteView(hash.bytes).first(4)); }
}  // namespace

// Encrypts the bytes and stores them under the hash of their plain form, in a write transaction of
// its own. The hash is returned only after the commit succeeded, so a caller that has it can refer
// to a stored blob.
Result<BlobHash> NoteStore::put_blob(ByteView bytes) const {
  // The limit applies to the plain size and is inclusive; it is tested before the cost of hashing
  // and encrypting.
  if (bytes.size() > MAX_BLOB_BYTES)
    return std::unexpected(Error(fmt::format("blob of {} bytes exceeds MAX_BLOB_BYTES {}", bytes.size(), MAX_BLOB_BYTES)));
  // Taken before encryption, so equal content gives the same key whatever its encrypted form looks
  // like.
  BlobHash hash{crypto::blake3(bytes)};
  auto stored = store::encrypt_value(cell_, bytes);
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  {
    // The table handle goes out of scope before the commit. An early return in here leaves the
    // transaction uncommitted.
    auto blobs = (*txn)->open_table(kBlobsTable);
    if (!blobs) return std::unexpected(error_from(blobs.error(), "open blobs table"));
    if (auto r = blobs->insert(hash.bytes, stored); !r) return std::unexpected(error_from(r.error(), "insert blob"));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit blob put"));
  VAEL_INFO(kTarget, "stored blob", {"hash", short_hash(hash)}, {"bytes", bytes.size()});
  return hash;
}

// Keeps absence apart from failure: a missing table or entry gives an empty optional, while a
// failed read or decryption gives an error.
Result<std::optional<Bytes>> NoteStore::get_blob(const BlobHash& hash) const {
  auto raw = read_raw(*db_, kBlobsTable, hash.bytes, "open blobs table", "get blob");
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->table_missing) {
    VAEL_DEBUG(kTarget, "blobs table does not exist yet", {"hash", short_hash(hash)});
    return std::optional<Bytes>{};
  }
  if (!raw->stored) {
    VAEL_DEBUG(kTarget, "blob not found", {"hash", short_hash(hash)});
    return std::optional<Bytes>{};
  }
  auto bytes = store::decrypt_value(cell_, std::move(*raw->stored));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  VAEL_DEBUG(kTarget, "loaded blob", {"hash", short_hash(hash)}, {"bytes", bytes->size()});
  return std::optional<Bytes>(std::move(*bytes));
}

// Looks at the stored entry without decrypting it, so true means that an entry exists, not that
// get_blob will manage to decrypt it.
Result<bool> NoteStore::has_blob(const BlobHash& hash) const {
  auto raw = read_raw(*db_, kBlobsTable, hash.bytes, "open blobs table", "get blob");
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->table_missing) return false;
  VAEL_DEBUG(kTarget, "checked blob presence", {"hash", short_hash(hash)}, {"found", raw->stored.has_value()});
  return raw->stored.has_value();
}

// The key is looked up as its raw bytes; only the value is encrypted. An absent key gives an empty
// optional, which differs from a present value of zero length.
Result<std::optional<Bytes>> NoteStore::get_meta(std::string_view key) const {
  auto raw = read_raw(*db_, kMetaTable, crypto::bytes_of(key), "open meta table", "get meta value");
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->table_missing) return std::optional<Bytes>{};
  std::optional<Bytes> out;
  if (raw->stored) {
    auto value = store::decrypt_value(cell_, std::move(*raw->stored));
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
  }
  VAEL_DEBUG(kTarget, "read meta", {"key", key}, {"found", out.has_value()});
  return out;
}

// Each call commits on its own, so two values set one after the other are not updated atomically
// as a pair.
Result<void> NoteStore::set_meta(std::string_view key, ByteView value) const {
  auto stored = store::encrypt_value(cell_, value);
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  {
    auto meta = (*txn)->open_table(kMetaTable);
    if (!meta) return std::unexpected(error_from(meta.error(), "open meta table"));
    if (auto r = meta->insert(crypto::bytes_of(key), stored); !r)
      return std::unexpected(error_from(r.error(), "insert meta value"));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit meta set"));
  // This counts the stored, encrypted form, whereas put_blob logs the plain size.
  VAEL_DEBUG(kTarget, "wrote meta", {"key", key}, {"bytes", stored.size()});
  return {};
}

}  // namespace vael::core
