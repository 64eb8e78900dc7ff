#pragma once

// The note store "notes.nesk": every note and category document, deletion
// records, attachment blobs and a few named values of this device. Each
// operation runs its own transactions and commits before it returns; values
// pass through the store's CipherCell (sealed once a storage key is active),
// keys never do.
//
// Tables (key -> value after decryption):
//   "notes"        16-byte note id -> document snapshot
//   "tombstones"   16-byte note id -> u64 BE ts | u64 BE gen  (legacy: ts alone, gen 1)
//   "generations"  16-byte note id -> u64 BE deleted generation (never removed)
//   "blobs"        32-byte BLAKE3 hash -> attachment bytes (at most MAX_BLOB_BYTES)
//   "meta"         text -> bytes ("secret_key", "device_name", "storage_encrypted")
//   "heads"        16-byte note id -> what sync reads of the note unopened (heads.hpp)
//   "listings"     16-byte note id -> what the note list shows of it (listings.hpp)
//   "texts"        16-byte note id -> what search reads of it (listings.hpp)
//   "categories"   16-byte id of each category document -> mark, and the
//                  number of notes it was kept for (listings.hpp)
//
// Generations: a note's own generation is the signed "gen" of its document.
// Its first save gives it the id's deleted generation + 1 (else 1); a local
// deletion records max(recorded, the note's) both in the tombstone and as the
// deleted generation; a peer's tombstone can raise the deleted generation but
// never lower it. Generations saturate at i64::MAX.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/cipher.hpp"
#include "core/note/note_doc.hpp"
#include "core/note/note_id.hpp"
#include "core/note/tombstone.hpp"
#include "core/store/notes/heads.hpp"
#include "core/store/notes/note_locks.hpp"
#include "core/store/notes/store_files.hpp"
#include "db/db.hpp"

namespace vael::core {

inline constexpr std::uint64_t MAX_BLOB_BYTES = 33554432;  // 32 MiB, allowed exactly
// The most tombstones a store keeps, the oldest going first: half of what a
// manifest list may hold (1,000,000), so that this device never holds more
// than a peer takes in one manifest, whatever its peers sent it.
inline constexpr std::uint64_t kMaxTombstones = 500'000;
// Written through the cipher when encryption is activated, so that a store
// can tell it is encrypted without its key.
inline constexpr std::string_view kEncryptedMarkerKey = "storage_encrypted";

// The page memory of the note store: a device that took in a gigabyte of
// notes kept most of it in a read cache of about a GiB, past any budget a
// sync keeps; the pages are read again from the file system's cache instead.
inline constexpr std::uint64_t kNoteStoreReadCache = 64 << 20;
inline constexpr std::uint64_t kNoteStoreWriteBuffer = 32 << 20;
db::DatabaseSettings note_store_settings();

// A stored note as a sync step first reads it.
// GCC 12 reads the payload of an empty optional as uninitialised when it is destroyed (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct NoteHeadRead {
  StoredDigest digest;                               // of the stored value
  std::optional<NoteHead> head;                      // none: none kept for these bytes
  std::optional<Bytes> snapshot;                     // decrypted, only when `head` is none (or asked for)
  std::optional<std::uint64_t> deleted_generation;   // read_head only
};
#pragma GCC diagnostic pop
// A stored note as the list and search read it.
struct ShownNote {
  NoteId id;
  std::optional<NoteShown> shown;  // its text only when asked for; none when unreadable
  std::optional<Error> unreadable;  // why the note could not be decrypted or opened
};
// A head made from a snapshot read earlier, for the bytes of `digest`.
struct KeptHead {
  NoteId id;
  StoredDigest digest;
  NoteHead head;
};

// The "gen" of a stored snapshot (opening the document); errors pass through.
using SnapshotGeneration = std::function<Result<std::int64_t>(const NoteId&, ByteView snapshot)>;
// The same through NoteDoc.
Result<std::int64_t> note_doc_generation(const NoteId& id, ByteView snapshot);

// A shared handle: copies refer to the same database, cipher cell and locks.
class NoteStore {
 public:
  // Creates `dir` (and missing parents, 0700) and opens or creates
  // "notes.nesk" in it. Errors: "create store dir <dir>", "open nesk database
  // at <path>" over the engine's error. First, nothing touched, a lost
  // "notes.nesk" or "peers.nesk" is refused (store::refuse_lost_store_files);
  // a file a first start left unfinished is made again (store::open_store_file,
  // which also applies `wrap`).
  static Result<NoteStore> open(const std::filesystem::path& dir, CipherCell cell, const store::BackendWrap& wrap = {});
  // Over an already open database (tests inject failing backends this way).
  static NoteStore over(std::shared_ptr<db::Database> database, CipherCell cell);

  // ---- cipher ----
  void set_cipher(std::optional<StoreCipher> cipher) const;
  // Seals every plain value of the five tables in one write transaction and
  // marks the store encrypted; once that has committed, when anything was
  // sealed, zeroes the free pages that still hold the plain values. The
  // number of values sealed. Fails with "cannot migrate plaintext values
  // without a storage cipher" (nothing opened).
  Result<std::uint64_t> migrate_plaintext() const;
  // Whether the store holds sealed data, told without the key: the marker, or
  // an envelope under "secret_key".
  Result<bool> is_encrypted() const;

  // ---- per-note locks ----
  NoteGuard lock_note(const NoteId& id) const { return locks_->lock(id); }
  asio::awaitable<NoteGuard> lock_note_async(NoteId id) const { return locks_->lock_async(id); }
  const NoteLocks& locks() const { return *locks_; }

  // ---- notes ----
  // The stored document opened, none when the note is not stored. Errors
  // of decryption and of opening the document pass through unchanged.
  Result<std::optional<NoteDoc>> load_note(const NoteId& id) const;
  // The decrypted snapshot, none when the note is not stored.
  Result<std::optional<Bytes>> load_snapshot(const NoteId& id) const;
  // Gives the document a generation first when it has none (changing it in
  // place), then stores its sealed snapshot with its head and what the list
  // and search show of it, in one write transaction. REQUIRES `guard` holds
  // its id.
  // With `written`, the digest of the value stored (as stored_digest_of
  // will read it) is put there once the save has committed.
  Result<void> save_note(StoredNote& doc, const NoteGuard& guard, StoredDigest* written = nullptr) const;
  // The digest of the note's value as stored (sealed), read in place; none
  // when the note is not stored. Nothing is decrypted. Errors as load_snapshot's reads.
  Result<std::optional<StoredDigest>> stored_digest_of(const NoteId& id) const;
  // save_note of each of `docs`, all in one write transaction: all are
  // stored or none. REQUIRES `guards` hold every id of them.
  Result<void> save_notes(std::span<StoredNote* const> docs, std::span<const NoteGuard> guards) const;
  // Ascending by bytes. A key of another length than 16 fails the listing.
  Result<std::vector<NoteId>> list_note_ids() const;
  Result<std::optional<std::uint64_t>> deleted_generation(const NoteId& id) const;
  // deleted_generation of each of `ids`, in their order, in one read transaction.
  Result<std::vector<std::optional<std::uint64_t>>> deleted_generations(std::span<const NoteId> ids) const;

  // ---- heads ----
  // The note's head when one is kept for its stored bytes, else its snapshot;
  // with its deleted generation; one read transaction. None: not stored.
  Result<std::optional<NoteHeadRead>> read_head(const NoteId& id) const;
  // read_head of each of `ids`, in their order, in one read transaction. The
  // snapshots of notes without a current head are held together: callers
  // keep `ids` to a batch.
  // With `snapshots` Always, every stored note comes with its snapshot.
  enum class Snapshots { WithoutHead, Always };
  Result<std::vector<std::optional<NoteHeadRead>>> read_heads(std::span<const NoteId> ids,
                                                              Snapshots snapshots = Snapshots::WithoutHead) const;
  // Every stored note ascending, with its head when one is kept for its
  // stored bytes; one read transaction, no snapshot decrypted.
  Result<std::vector<std::pair<NoteId, std::optional<NoteHead>>>> list_heads() const;
  // Keeps heads, each only while its note still holds the bytes of its
  // digest; the number kept. Needs no note lock: a head changes nothing that
  // a reader of the note sees. With `wait` false it keeps none (0) while
  // another write transaction is live: made again later, they cost only
  // the reading they saved.
  Result<std::size_t> put_heads(std::span<const KeptHead> heads, bool wait = true) const;

  // ---- listings ----
  // Calls `visit` for every stored note in ascending id order with what the
  // list shows of it and, when `with_text`, what search reads, from the
  // records kept beside it: no document is opened. A note without current
  // records (stored by a program that keeps none) is opened once and gets
  // them, written while it still holds the bytes they were made from; one
  // that cannot be decrypted or opened is visited with `unreadable`. One read
  // transaction; its failed reads end the walk as errors.
  Result<void> for_each_shown(bool with_text, const std::function<void(ShownNote&&)>& visit) const;
  // Calls `visit` for every category document in ascending id order with
  // what the list shows of it, read from the category index where one is
  // kept that counts every note; else it walks every note as for_each_shown
  // does (visiting notes and unreadable ones too: callers keep categories)
  // and then makes the index when every note could be read.
  Result<void> for_each_category(const std::function<void(ShownNote&&)>& visit) const;

  // ---- deletion records ----
  // Removes the note and records (now, generation); whether a note was
  // stored. REQUIRES `guard` holds `id`. Without `gen_of` the stored
  // snapshot is opened as a NoteDoc.
  Result<bool> delete_note(const NoteId& id, const NoteGuard& guard) const;
  Result<bool> delete_note(const NoteId& id, const NoteGuard& guard, const SnapshotGeneration& gen_of) const;
  Result<bool> delete_note_at(const NoteId& id, const NoteGuard& guard, const SnapshotGeneration& gen_of,
                              std::uint64_t now) const;
  // Applies a peer's tombstone; false when a stored one is not older (its
  // generation still raises the deleted generation). REQUIRES `guard` holds `id`.
  Result<bool> apply_tombstone(const NoteId& id, std::uint64_t ts, std::uint64_t gen, const NoteGuard& guard) const;
  Result<bool> apply_tombstone(const NoteId& id, std::uint64_t ts, std::uint64_t gen, const NoteGuard& guard,
                               const SnapshotGeneration& gen_of) const;
  // Of a peer's `tombstones`, the positions of those that would change
  // anything here (no stored deletion as late, or a higher generation to
  // record), read in one read transaction; the rest apply_tombstones would ignore.
  Result<std::vector<std::size_t>> tombstones_to_apply(std::span<const Tombstone> tombstones) const;
  // Applies a peer's tombstones in order, as apply_tombstone does one, in one
  // write transaction; per tombstone whether it was stored. On an error
  // nothing of them is applied. REQUIRES `guards` hold every id of them.
  // A tombstone dated after now is taken, and kept, as dated now: a date to
  // come would never expire.
  Result<std::vector<bool>> apply_tombstones(std::span<const Tombstone> tombstones, std::span<const NoteGuard> guards,
                                             const SnapshotGeneration& gen_of) const;
  Result<std::optional<Tombstone>> get_tombstone(const NoteId& id) const;
  // Ascending; unreadable records are skipped with a warning.
  Result<std::vector<Tombstone>> list_tombstones() const;
  // Removes tombstones whose ts <= now - ttl (saturating at 0); the number removed.
  Result<std::uint64_t> compact_tombstones(std::uint64_t ttl_secs) const;
  Result<std::uint64_t> compact_tombstones_at(std::uint64_t ttl_secs, std::uint64_t now) const;
  // Dates now every tombstone dated after now (an earlier version kept them
  // as sent: they never expired); the number changed. One write transaction.
  Result<std::uint64_t> date_future_tombstones() const;
  // The most tombstones kept: kMaxTombstones, smaller only in tests. Shared by
  // every copy of this store.
  std::uint64_t tombstone_limit() const { return tombstone_limit_->load(std::memory_order_relaxed); }
  void set_tombstone_limit(std::uint64_t limit) const { tombstone_limit_->store(limit, std::memory_order_relaxed); }
  // The tombstones stored beyond the limit, the oldest (by ts, then id),
  // oldest first; none while within it. One read transaction.
  Result<std::vector<Tombstone>> tombstones_over_limit() const;
  // Removes each of `oldest` that is still stored no later than it was (a
  // later deletion of its note stays); one write transaction, the number
  // removed. Deleted generations stay, as after expiry.
  Result<std::uint64_t> drop_tombstones(std::span<const Tombstone> oldest) const;

  // ---- blobs and meta ----
  Result<BlobHash> put_blob(ByteView bytes) const;
  Result<std::optional<Bytes>> get_blob(const BlobHash& hash) const;
  // Presence only: the value is not decrypted.
  Result<bool> has_blob(const BlobHash& hash) const;
  Result<std::optional<Bytes>> get_meta(std::string_view key) const;
  Result<void> set_meta(std::string_view key, ByteView value) const;

  const std::shared_ptr<db::Database>& database() const { return db_; }
  const CipherCell& cipher_cell() const { return cell_; }

 private:
  NoteStore(std::shared_ptr<db::Database> database, CipherCell cell)
      : db_(std::move(database)),
        cell_(std::move(cell)),
        locks_(std::make_shared<NoteLocks>()),
        tombstone_limit_(std::make_shared<std::atomic<std::uint64_t>>(kMaxTombstones)) {}
  Result<void> save_notes(std::span<StoredNote* const> docs, std::span<const NoteGuard> guards,
                          StoredDigest* first_written) const;
  void require_guard(const NoteGuard& guard, const NoteId& id) const;
  // Every tombstone's id among the ids `guards` hold.
  void require_guards(std::span<const NoteGuard> guards, std::span<const Tombstone> tombstones) const;
  void require_guards(std::span<const NoteGuard> guards, std::span<const NoteId> ids) const;
  // Writes the tombstone and deleted generation, removing the note when asked.
  Result<bool> write_deletion(const NoteId& id, std::uint64_t ts, std::uint64_t tomb_gen, std::uint64_t deleted_gen,
                              bool remove_note, const char* commit_context) const;

  std::shared_ptr<db::Database> db_;
  CipherCell cell_;
  std::shared_ptr<NoteLocks> locks_;
  std::shared_ptr<std::atomic<std::uint64_t>> tombstone_limit_;  // see tombstone_limit()
};

// Current Unix time in seconds; 0 before 1970.
std::uint64_t unix_now();

}  // namespace vael::core
