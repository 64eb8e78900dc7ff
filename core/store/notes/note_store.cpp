/*
 * Keeps notes as snapshots in a database, sealed through the store's cipher cell, together with
 * the values derived from them and the generations of deleted notes. A save checks the guards,
 * then assigns generations, exports and seals before it opens its write transaction, and commits
 * all its notes at once. Reads use short transactions of their own and treat a missing table as an
 * empty one. The migration seals what was stored plain, table by table, and keeps the digests by
 * which one value names another in step.
 */
#include "core/store/notes/note_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/crypto/storage_key.hpp"
#include "core/store/notes/listings.hpp"
#include "core/store/notes/migrate.hpp"
#include "core/store/notes/tables.hpp"
#include "platform/crypto/bytes.hpp"
#include "platform/files/files.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

using namespace store_detail;

namespace store_detail {

// Copies the value out, because the read transaction ends on return. A missing table and a missing
// key are both successes: the first sets table_missing, the second just leaves stored empty, so
// callers can tell them apart.
Result<RawRead> read_raw(const db::Database& database, const db::TableSpec& spec, ByteView key,
                         const char* open_context, const char* get_context) {
  RawRead out;
  auto txn = database.begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(spec);
  if (!table) {
    if (is_missing_table(table.error())) {
      out.table_missing = true;
      return out;
    }
    return std::unexpected(error_from(table.error(), open_context));
  }
  auto found = table->get(key);
  if (!found) return std::unexpected(error_from(found.error(), get_context));
  if (*found) {
    auto v = (*found)->value();
    out.stored.emplace(v.begin(), v.end());
  }
  return out;
}

}  // namespace store_detail

std::uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0; a plain cast would turn -1 into 18446744073709551615.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

db::DatabaseSettings note_store_settings() {
  db::DatabaseSettings s;
  s.max_read_cache_bytes = kNoteStoreReadCache;
  s.max_write_buffer_bytes = kNoteStoreWriteBuffer;
  return s;
}

Result<NoteStore> NoteStore::open(const std::filesystem::path& dir, CipherCell cell, const store::BackendWrap& wrap) {
  // Runs before the directory or the database file is created, so a refusal returns without this
  // call having made either.
  if (auto lost = store::refuse_lost_store_files(dir); !lost) return std::unexpected(std::move(lost.error()));
  if (auto made = files::create_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  auto path = (dir / kNotesFile).string();
  auto database = store::open_store_file(dir, kNotesFile, fmt::format("open nesk database at {}", path), wrap,
                                        note_store_settings());
  if (!database) return std::unexpected(std::move(database.error()));
  VAEL_INFO(kTarget, "opened store", {"path", path});
  return NoteStore(std::move(*database), std::move(cell));
}

// Takes a database that is already open, so neither the check for lost files nor the creation of
// the directory in open() happens here.
NoteStore NoteStore::over(std::shared_ptr<db::Database> database, CipherCell cell) {
  return NoteStore(std::move(database), std::move(cell));
}

// Changes only the cell. Values already in the tables stay as they are until migrate_plaintext
// seals them.
void NoteStore::set_cipher(std::optional<StoreCipher> cipher) const {
  VAEL_INFO(kTarget, "store cipher updated", {"encrypted", cipher.has_value()});
  cell_.set(std::move(cipher));
}

namespace {
constexpr const char* kUnguardedWrite = "note store write without the lock of its note";
}

// A missing guard goes to fatal() instead of coming back as an error, since it is a mistake in the
// calling code and not a state of the store.
void NoteStore::require_guard(const NoteGuard& guard, const NoteId& id) const {
  if (!guard.holds(*locks_, id)) fatal(kUnguardedWrite);
}

void NoteStore::require_guards(std::span<const NoteGuard> guards, std::span<const Tombstone> tombstones) const {
  std::vector<NoteId> ids;
  ids.reserve(tombstones.size());
  for (const auto& t : tombstones) ids.push_back(t.note_id);
  require_guards(guards, ids);
}

// Every id needs a guard, but guards may come in any order and there may be more of them than ids.
// With guards for A and C and the ids A and B, the search for B fails and the write is refused.
void NoteStore::require_guards(std::span<const NoteGuard> guards, std::span<const NoteId> ids) const {
  std::vector<NoteId> held;
  held.reserve(guards.size());
  // A guard taken from another NoteLocks does not count, even when its id matches.
  for (const auto& g : guards)
    if (g.holds(*locks_, g.id())) held.push_back(g.id());
  std::sort(held.begin(), held.end());
  // The binary search relies on the sort above.
  for (const auto& id : ids)
    if (!std::binary_search(held.begin(), held.end(), id)) fatal(kUnguardedWrite);
}

namespace {
// The digests of a table's values as stored before and after sealing, by
// key, for the values that name them.
class Renamed {
 public:
  // The hooks keep a pointer to this object, so it must stay in place until the migration of the
  // table is over. `before` fills the first digest during the scan, `after` the second once the
  // sealed value is inserted; values that were envelopes already get no entry.
  void watch(store::MigrateHooks& hooks) {
    hooks.before = [this](ByteView key, ByteView stored) { digests_[key_of(key)].first = stored_digest(stored); };
    hooks.after = [this](ByteView key, ByteView stored) { digests_[key_of(key)].second = stored_digest(stored); };
  }
  // A value that names `named` for `key`, which now stands under another
  // digest: `plain` becomes `remade(new digest)`, its old bytes wiped.
  template <class F>
  void rename(ByteView key, const StoredDigest& named, F&& remade, Bytes& plain) const {
    auto it = digests_.find(key_of(key));
    // Only a name that was right before is carried over. If a note's stored digest went from D1 to
    // D2, a head naming D1 is remade with D2, while a head naming an older D0 was stale and must
    // stay so.
    if (it == digests_.end() || it->second.first != named) return;
    auto bytes = remade(it->second.second);
    // Wiped before the assignment, which would otherwise give up the old buffer with the plaintext
    // still in it.
    crypto::wipe(plain);
    plain = std::move(bytes);
  }

 private:
  static std::string key_of(ByteView key) { return std::string(key.begin(), key.end()); }
  std::unordered_map<std::string, std::pair<StoredDigest, StoredDigest>> digests_;
};
}  // namespace

Result<std::uint64_t> NoteStore::migrate_plaintext() const {
  auto cipher = cell_.get();
  // Fails before a write transaction is begun, so a store without a cipher is left untouched.
  if (!cipher) return std::unexpected(Error("cannot migrate plaintext values without a storage cipher"));
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn for migration"));
  std::uint64_t migrated = 0;
  // A head names the note's stored bytes, a listing and a search text the
  // head's: each is sealed naming the sealed bytes of the one before, so
  // that the first session after pairing reads heads, not documents.
  Renamed notes, heads;
  // The order matters: rename() needs the digests gathered while the earlier table was sealed, so
  // notes come before heads, and heads before listings and texts. With heads first, no note digest
  // would be known and the heads would go on naming the plain bytes.
  for (const auto* spec : {&kNotesTable, &kMetaTable, &kTombstonesTable, &kGenerationsTable, &kBlobsTable, &kHeadsTable,
                           &kListingsTable, &kTextsTable, &kCategoriesTable}) {
    store::MigrateHooks hooks;
    if (spec == &kNotesTable) notes.watch(hooks);
    if (spec == &kHeadsTable) {
      heads.watch(hooks);
      hooks.rewrite = [&](ByteView key, Bytes& plain) {
        // A head that does not decode is sealed unchanged, and the migration goes on. The same
        // holds for listings and search texts below.
        if (auto head = decode_head(plain)) notes.rename(key, head->first, [&](const StoredDigest& d) {
          return encode_head(d, head->second);
        }, plain);
      };
    }
    if (spec == &kListingsTable)
      hooks.rewrite = [&](ByteView key, Bytes& plain) {
        // Looked up among the heads, not the notes, since a listing names its head's stored bytes.
        // The digest compared is that of the head before its own rewrite, because `before` runs in
        // the scan, ahead of any rewrite.
        if (auto listing = decode_listing(plain)) heads.rename(key, listing->first, [&](const StoredDigest& d) {
          return encode_listing(d, listing->second);
        }, plain);
      };
    if (spec == &kTextsTable)
      hooks.rewrite = [&](ByteView key, Bytes& plain) {
        if (auto text = decode_search_text(plain)) heads.rename(key, text->first, [&](const StoredDigest& d) {
          return encode_search_text(d, text->second);
        }, plain);
      };
    auto n = store::migrate_table_values(**txn, *spec, *cipher, hooks);
    if (!n) return std::unexpected(std::move(n.error()));
    migrated += *n;
  }
  {
    // From now on the store says it is encrypted even to a device without its key.
    auto meta = (*txn)->open_table(kMetaTable);
    if (!meta) return std::unexpected(error_from(meta.error(), "open meta table"));
    static constexpr std::uint8_t kOne[] = {'1'};
    // Written even when no value was plain, so that a new, empty store counts as encrypted too.
    if (auto r = meta->insert(crypto::bytes_of(kEncryptedMarkerKey), cipher->encrypt(kOne)); !r)
      return std::unexpected(error_from(r.error(), "insert meta value"));
  }
  // Without newly sealed values no mark is set here, but the erasure below is still called and
  // finds a mark left by an earlier migration.
  if (migrated > 0)
    if (auto m = store::mark_plaintext_erase_pending(**txn); !m) return std::unexpected(std::move(m.error()));
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit plaintext migration"));
  txn->reset();  // the erasure takes the write slot itself
  // An error here comes after the commit: the values are sealed all the same. Calling again passes
  // over them as envelopes and retries the erasure.
  if (auto e = store::erase_replaced_plaintext(*db_); !e) return std::unexpected(std::move(e.error()));
  VAEL_INFO(kTarget, "plaintext value migration complete (note store)", {"migrated", migrated});
  return migrated;
}

// Looks only at the form of the stored values and decrypts nothing, so it works without a cipher.
// One envelope under either key is enough; a plain value or a missing table does not count.
Result<bool> NoteStore::is_encrypted() const {
  for (std::string_view key : {kEncryptedMarkerKey, std::string_view("secret_key")}) {
    auto raw = read_raw(*db_, kMetaTable, crypto::bytes_of(key), "open meta table", "get meta value");
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (raw->stored && is_envelope(*raw->stored)) return true;
  }
  return false;
}

// Decodes the whole document to read one number, so its cost grows with the snapshot.
Result<std::int64_t> note_doc_generation(const NoteId& id, ByteView snapshot) {
  auto doc = NoteDoc::from_snapshot(id, snapshot);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc->generation();
}

Result<std::optional<NoteDoc>> NoteStore::load_note(const NoteId& id) const {
  auto snapshot = load_snapshot(id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!*snapshot) return std::optional<NoteDoc>{};
  auto doc = NoteDoc::from_snapshot(id, **snapshot);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<NoteDoc>(std::move(*doc));
}

// A missing table and an unknown id both give an empty result and differ only in the log. A value
// that cannot be decrypted is an error, so that an unreadable note is not taken for an absent one.
Result<std::optional<Bytes>> NoteStore::load_snapshot(const NoteId& id) const {
  auto raw = read_raw(*db_, kNotesTable, id.bytes, "open notes table", "get note snapshot");
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (raw->table_missing) {
    VAEL_DEBUG(kTarget, "notes table does not exist yet", {"note_id", id.to_hex()});
    return std::optional<Bytes>{};
  }
  if (!raw->stored) {
    VAEL_DEBUG(kTarget, "note not found", {"note_id", id.to_hex()});
    return std::optional<Bytes>{};
  }
  auto snapshot = store::decrypt_value(cell_, std::move(*raw->stored));
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  VAEL_DEBUG(kTarget, "loaded note", {"note_id", id.to_hex()}, {"bytes", snapshot->size()});
  return std::optional<Bytes>(std::move(*snapshot));
}

// Passes the one note through the batch path, so single and grouped saves follow the same rules.
// The spans point at locals and parameters that last for the call.
Result<void> NoteStore::save_note(StoredNote& doc, const NoteGuard& guard, StoredDigest* written) const {
  StoredNote* const one = &doc;
  return save_notes(std::span<StoredNote* const>(&one, 1), std::span<const NoteGuard>(&guard, 1), written);
}

// Digests the bytes as they lie in the table, sealed or not, so no cipher is needed. The result
// can be compared with the digest a head names and with the one save_note reports.
Result<std::optional<StoredDigest>> NoteStore::stored_digest_of(const NoteId& id) const {
  using R = std::optional<StoredDigest>;
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(kNotesTable);
  if (!table) {
    if (is_missing_table(table.error())) return R{};
    return std::unexpected(error_from(table.error(), "open notes table"));
  }
  auto found = table->get(id.bytes);
  if (!found) return std::unexpected(error_from(found.error(), "get note snapshot"));
  if (!*found) return R{};
  auto v = (*found)->value();
  return R(stored_digest(ByteView(v.data(), v.size())));
}

Result<void> NoteStore::save_notes(std::span<StoredNote* const> docs, std::span<const NoteGuard> guards) const {
  return save_notes(docs, guards, nullptr);
}

// Whatever fails during preparation returns before the write transaction exists, and all notes
// share one commit, so either the whole batch is stored or none of it.
Result<void> NoteStore::save_notes(std::span<StoredNote* const> docs, std::span<const NoteGuard> guards,
                                   StoredDigest* first_written) const {
  struct Prepared {
    NoteId id;
    Bytes stored;
    std::optional<NoteHead> head;
    std::optional<NoteShown> shown;
  };
  std::vector<NoteId> ids;
  ids.reserve(docs.size());
  for (auto* doc : docs) ids.push_back(doc->note_id());
  // Checked before any document is given a generation or exported.
  require_guards(guards, ids);
  std::vector<Prepared> prepared;
  prepared.reserve(docs.size());
  for (auto* doc : docs) {
    const auto id = doc->note_id();
    // Generation 0 stands for a note that has none yet. It gets one above its recorded deletion,
    // so that a note made again under the same id ranks after that deletion.
    if (doc->generation() == 0) {
      auto deleted = deleted_generation(id);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      // "gen" is signed: stay at i64::MAX rather than wrap to a negative value.
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // A deletion at 4 gives 5, and no deletion gives 1. A deletion at kMax is first lowered to
      // kMax - 1, so adding 1 ends at kMax again.
      std::uint64_t gen = *deleted ? std::min(**deleted, kMax - 1) + 1 : 1;
      doc->assign_generation(static_cast<std::int64_t>(gen));
      VAEL_DEBUG(kTarget, "assigned generation to note on save", {"note_id", id.to_hex()}, {"gen", gen});
    }
    auto snapshot = doc->export_snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Sealed once and kept, because the same bytes are inserted, named by the head and digested
    // for the caller; sealing again would give other bytes.
    prepared.push_back({id, store::encrypt_value(cell_, std::move(*snapshot)), doc->head(), doc->shown()});
  }
  // An empty batch succeeds without taking the write slot, and prepared.front() below relies on
  // this return.
  if (prepared.empty()) return {};

  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  for (const auto& p : prepared) {
    NotesChange change;
    {
      auto notes = (*txn)->open_table(kNotesTable);
      if (!notes) return std::unexpected(error_from(notes.error(), "open notes table"));
      auto r = notes->insert(p.id.bytes, p.stored);
      if (!r) return std::unexpected(error_from(r.error(), "insert note snapshot"));
      // insert() hands back the value it replaced: none means the table grew by one. The length is
      // read after the insert, so a fourth note gives {1, 4} and saving it again gives {0, 4}.
      change = {r->has_value() ? 0 : 1, notes->len()};
    }
    if (auto w = write_note_values(**txn, cell_, p.id, p.stored, p.head, p.shown, change); !w)
      return std::unexpected(std::move(w.error()));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit note save"));
  // Set only after the commit, so a failed save leaves the caller's digest as it was.
  if (first_written) *first_written = stored_digest(prepared.front().stored);
  for (const auto& p : prepared)
    VAEL_DEBUG(kTarget, "saved note", {"note_id", p.id.to_hex()}, {"bytes", p.stored.size()});
  return {};
}

Result<std::vector<NoteId>> NoteStore::list_note_ids() const {
  std::vector<NoteId> ids;
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(kNotesTable);
  if (!table) {
    if (is_missing_table(table.error())) return ids;
    return std::unexpected(error_from(table.error(), "open notes table"));
  }
  auto listed = for_each_entry(*table, "iterate notes table", "read notes table entry",
                               [&](ByteView key, ByteView) -> Result<void> {
                                 // The copy below fills a 16-byte id, so the size must match. One
                                 // bad key fails the whole listing instead of being skipped, so
                                 // that a shortened list is not taken for the full one.
                                 if (key.size() != 16)
                                   return std::unexpected(
                                       Error(fmt::format("corrupt note id key of {} bytes in store", key.size())));
                                 NoteId id;
                                 std::copy(key.begin(), key.end(), id.bytes.begin());
                                 ids.push_back(id);
                                 return {};
                               });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::sort(ids.begin(), ids.end());
  VAEL_DEBUG(kTarget, "listed note ids", {"count", ids.size()});
  return ids;
}

Result<std::optional<std::uint64_t>> NoteStore::deleted_generation(const NoteId& id) const {
  auto gens = deleted_generations(std::span<const NoteId>(&id, 1));
  if (!gens) return std::unexpected(std::move(gens.error()));
  VAEL_DEBUG(kTarget, "read deleted generation", {"note_id", id.to_hex()}, {"found", gens->front().has_value()});
  // The result has one element per id asked for, so front() exists here.
  return gens->front();
}

// out[i] answers ids[i], and an element left empty means that no deletion is recorded. All ids are
// read in one transaction, so the answers belong to the same state of the store.
Result<std::vector<std::optional<std::uint64_t>>> NoteStore::deleted_generations(std::span<const NoteId> ids) const {
  std::vector<std::optional<std::uint64_t>> out(ids.size());
  if (ids.empty()) return out;
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(kGenerationsTable);
  if (!table) {
    if (is_missing_table(table.error())) return out;
    return std::unexpected(error_from(table.error(), "open generations table"));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto found = table->get(ids[i].bytes);
    if (!found) return std::unexpected(error_from(found.error(), "get deleted generation"));
    if (!*found) continue;
    auto v = (*found)->value();
    auto value = store::decrypt_value(cell_, ByteView(v.data(), v.size()));
    if (!value) return std::unexpected(std::move(value.error()));
    // A wrong length is an error and not an empty element, because save_notes would take an empty
    // one as leave to start at generation 1. The eight bytes 00 00 00 00 00 00 01 02 read as 258.
    if (value->size() != 8)
      return std::unexpected(Error(fmt::format("corrupt generations value of {} bytes in store", value->size())));
    out[i] = get_u64_be(*value);
  }
  return out;
}

}  // namespace vael::core
