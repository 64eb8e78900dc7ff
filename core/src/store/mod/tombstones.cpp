// Deletion records of the note store: tombstones, deleted generations and
// their expiry (layout in note_store.hpp).

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/src/store/mod/note_store.hpp"
#include "core/src/store/mod/tables.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

using namespace store_detail;

namespace {

// Cap for stored generations, 9223372036854775807. They are unsigned here but get compared with
// signed 64-bit note generations, so no note could ever exceed a larger value.
constexpr auto kMaxGen = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Tells the two layouts apart by length alone: 16 bytes hold the timestamp and then the
// generation, both big-endian, while 8 bytes hold a timestamp whose generation is taken as 1. Any
// other length is an error, so a truncated value is not read as a different number.
Result<Tombstone> decode_tombstone(const NoteId& id, ByteView value) {
  if (value.size() == 16) return Tombstone{id, get_u64_be(value.first(8)), get_u64_be(value.subspan(8))};
  if (value.size() == 8) return Tombstone{id, get_u64_be(value), 1};  // legacy: ts alone
  return std::unexpected(Error(fmt::format("corrupt tombstone value of {} bytes in store", value.size())));
}

// One listed entry, or none (with a warning) when it cannot be read: one bad
// record must not hide every other tombstone from sync.
std::optional<Tombstone> read_listed(const CipherCell& cell, ByteView key, ByteView stored) {
  // The key is logged as raw hex because it may not have the length of a valid id.
  auto skip = [&](const Error& e) {
    VAEL_WARN(kTarget, "skipping unreadable tombstone", {"key", crypto::to_hex(key)}, {"error", e.message()});
    return std::nullopt;
  };
  // Must come before the copy below, which writes as many bytes as the key has into the id.
  if (key.size() != 16) return skip(Error(fmt::format("corrupt tombstone id key of {} bytes in store", key.size())));
  NoteId id;
  std::copy(key.begin(), key.end(), id.bytes.begin());
  auto value = store::decrypt_value(cell, stored);
  if (!value) return skip(value.error());
  auto tomb = decode_tombstone(id, *value);
  if (!tomb) return skip(tomb.error());
  return *tomb;
}

// Writes the 16-byte layout that decode_tombstone reads back. Swapping the two puts would still
// decode, but with time and generation exchanged.
Bytes tombstone_value(std::uint64_t ts, std::uint64_t gen) {
  Bytes out;
  put_u64_be(out, ts);
  put_u64_be(out, gen);
  return out;
}

// These 8 bytes have the length of a legacy tombstone value, so only the table tells the two
// apart.
Bytes generation_value(std::uint64_t gen) {
  Bytes out;
  put_u64_be(out, gen);
  return out;
}

}  // namespace

// Common write path for local deletes and newly accepted peer tombstones. Note removal, tombstone
// and deleted generation share one transaction, so a note cannot be gone without the records that
// keep it from returning. The result says whether a stored note was removed; with remove_note
// false it is false even if the note is there.
Result<bool> NoteStore::write_deletion(const NoteId& id, std::uint64_t ts, std::uint64_t tomb_gen,
                                       std::uint64_t deleted_gen, bool remove_note, const char* commit_context) const {
  auto tomb = store::encrypt_value(cell_, tombstone_value(ts, tomb_gen));
  auto generation = store::encrypt_value(cell_, generation_value(deleted_gen));
  bool existed = false;
  // Both values are encrypted before this point, which keeps the write transaction short. Each
  // early return below leaves it uncommitted.
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  if (remove_note) {
    auto notes = (*txn)->open_table(kNotesTable);
    if (!notes) return std::unexpected(error_from(notes.error(), "open notes table"));
    auto removed = notes->remove(id.bytes);
    if (!removed) return std::unexpected(error_from(removed.error(), "remove note snapshot"));
    existed = removed->has_value();
  }
  {
    auto tombs = (*txn)->open_table(kTombstonesTable);
    if (!tombs) return std::unexpected(error_from(tombs.error(), "open tombstones table"));
    if (auto r = tombs->insert(id.bytes, tomb); !r) return std::unexpected(error_from(r.error(), "insert tombstone"));
  }
  {
    auto gens = (*txn)->open_table(kGenerationsTable);
    if (!gens) return std::unexpected(error_from(gens.error(), "open generations table"));
    if (auto r = gens->insert(id.bytes, generation); !r)
      return std::unexpected(error_from(r.error(), "upsert deleted generation"));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), commit_context));
  return existed;
}

Result<bool> NoteStore::delete_note(const NoteId& id, const NoteGuard& guard) const {
  return delete_note_at(id, guard, note_doc_generation, unix_now());
}

Result<bool> NoteStore::apply_tombstone(const NoteId& id, std::uint64_t ts, std::uint64_t gen,
                                        const NoteGuard& guard) const {
  return apply_tombstone(id, ts, gen, guard, note_doc_generation);
}

Result<bool> NoteStore::delete_note(const NoteId& id, const NoteGuard& guard, const SnapshotGeneration& gen_of) const {
  return delete_note_at(id, guard, gen_of, unix_now());
}

// Reads the note's and the recorded generation first; write_deletion opens its transaction only
// afterwards. The choice of generation therefore relies on the guard to keep the note unchanged in
// between. A note that is not stored still gets a tombstone, and the result is then false.
Result<bool> NoteStore::delete_note_at(const NoteId& id, const NoteGuard& guard, const SnapshotGeneration& gen_of,
                                       std::uint64_t now) const {
  require_guard(guard, id);
  auto snapshot = load_snapshot(id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  std::int64_t note_gen = 0;
  if (*snapshot) {
    // A generation that cannot be read stops the delete: a guessed, lower one could make the note
    // count as newer than its own tombstone.
    auto g = gen_of(id, **snapshot);
    if (!g) return std::unexpected(std::move(g.error()));
    note_gen = *g;
  }
  // Examples for the maximum below: note 5 and recorded 7 give 7, note 9 and recorded 7 give 9,
  // and no note with no record gives 1.
  auto recorded = deleted_generation(id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Never below what was recorded before: a lower deleted generation would
  // let an older copy of the note come back.
  std::uint64_t gen = std::max<std::uint64_t>({1, note_gen > 0 ? static_cast<std::uint64_t>(note_gen) : 0,
                                               recorded->value_or(0)});
  gen = std::min(gen, kMaxGen);
  auto existed = write_deletion(id, now, gen, gen, true, "commit note delete");
  if (!existed) return existed;
  VAEL_INFO(kTarget, "deleted note and wrote tombstone", {"note_id", id.to_hex()}, {"existed", *existed}, {"ts", now},
            {"gen", gen});
  return existed;
}

// True means the peer's tombstone was stored, not that a note was removed, since a newer local
// note stays. False means the stored tombstone won by timestamp, although the deleted generation
// may still have been raised.
Result<bool> NoteStore::apply_tombstone(const NoteId& id, std::uint64_t ts, std::uint64_t gen, const NoteGuard& guard,
                                        const SnapshotGeneration& gen_of) const {
  require_guard(guard, id);
  gen = std::min(gen, kMaxGen);  // peers' generations live in a signed "gen"
  auto existing = get_tombstone(id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // An equal timestamp also counts as known, so applying the same tombstone twice leaves the first
  // record as it is.
  if (*existing && ts <= (*existing)->ts) {
    VAEL_DEBUG(kTarget, "stored tombstone is newer, ignoring", {"note_id", id.to_hex()}, {"existing_ts", (*existing)->ts},
               {"new_ts", ts});
    // Still keep the higher generation: under clock skew the peer's deletion
    // may be the later one, and older copies must stay dead.
    auto recorded = deleted_generation(id);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // Raises only: recorded 3 and incoming 5 write 5, while recorded 5 and incoming 3 open no
    // transaction. The tombstone itself stays untouched.
    if (recorded->value_or(0) < gen) {
      auto value = store::encrypt_value(cell_, generation_value(gen));
      auto txn = db_->begin_write();
      if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
      {
        auto gens = (*txn)->open_table(kGenerationsTable);
        if (!gens) return std::unexpected(error_from(gens.error(), "open generations table"));
        if (auto r = gens->insert(id.bytes, value); !r)
          return std::unexpected(error_from(r.error(), "upsert deleted generation"));
      }
      if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit tombstone apply"));
      VAEL_INFO(kTarget, "raised deleted generation from an older peer tombstone", {"note_id", id.to_hex()},
                {"deleted_generation", gen});
    }
    return false;
  }

  auto snapshot = load_snapshot(id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  bool remove = true;
  if (*snapshot) {
    auto g = gen_of(id, **snapshot);
    if (!g) return std::unexpected(std::move(g.error()));
    auto local = static_cast<std::uint64_t>(std::max<std::int64_t>(*g, 0));
    // A tie goes to the deletion: with tombstone generation 4, a local note at 4 is removed and
    // one at 5 is kept.
    if (local > gen) {
      VAEL_INFO(kTarget, "local note is a newer generation than the peer tombstone; keeping it", {"note_id", id.to_hex()},
                {"local_gen", local}, {"tombstone_gen", gen});
      remove = false;
    }
  }
  auto recorded = deleted_generation(id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // The tombstone keeps the peer's generation while the deleted generation takes the higher value:
  // recorded 7 and incoming 5 store 5 in the tombstone and 7 beside it.
  auto deleted_gen = std::min(std::max(recorded->value_or(0), gen), kMaxGen);
  auto written = write_deletion(id, ts, gen, deleted_gen, remove, "commit tombstone apply");
  if (!written) return std::unexpected(std::move(written.error()));
  VAEL_INFO(kTarget, "applied tombstone", {"note_id", id.to_hex()}, {"ts", ts}, {"gen", gen},
            {"deleted_generation", deleted_gen}, {"remove_note", remove});
  return true;
}

// Unlike the listing, this returns an unreadable record as an error, so a caller can tell a
// corrupt tombstone from an absent one.
Result<std::optional<Tombstone>> NoteStore::get_tombstone(const NoteId& id) const {
  auto raw = read_raw(*db_, kTombstonesTable, id.bytes, "open tombstones table", "get tombstone");
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::optional<Tombstone> out;
  if (raw->stored) {
    auto value = store::decrypt_value(cell_, std::move(*raw->stored));
    if (!value) return std::unexpected(std::move(value.error()));
    auto tomb = decode_tombstone(id, *value);
    if (!tomb) return std::unexpected(std::move(tomb.error()));
    out = *tomb;
  }
  if (!raw->table_missing) VAEL_DEBUG(kTarget, "read tombstone", {"note_id", id.to_hex()}, {"found", out.has_value()});
  return out;
}

Result<std::vector<Tombstone>> NoteStore::list_tombstones() const {
  std::vector<Tombstone> out;
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(kTombstonesTable);
  if (!table) {
    if (is_missing_table(table.error())) return out;
    return std::unexpected(error_from(table.error(), "open tombstones table"));
  }
  auto listed = for_each_entry(*table, "iterate tombstones table", "read tombstones table entry",
                               [&](ByteView key, ByteView value) -> Result<void> {
                                 if (auto tomb = read_listed(cell_, key, value)) out.push_back(*tomb);
                                 return {};
                               });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::sort(out.begin(), out.end());
  VAEL_DEBUG(kTarget, "listed tombstones", {"count", out.size()});
  return out;
}

Result<std::uint64_t> NoteStore::compact_tombstones(std::uint64_t ttl_secs) const {
  return compact_tombstones_at(ttl_secs, unix_now());
}

Result<std::uint64_t> NoteStore::compact_tombstones_at(std::uint64_t ttl_secs, std::uint64_t now) const {
  // The comparison avoids unsigned wrap-around when the lifetime exceeds the clock. With now 1000
  // and ttl 300 the cutoff is 700, so a tombstone from 700 goes and one from 701 stays; with now
  // 100 the cutoff is 0 and only timestamp 0 expires.
  std::uint64_t cutoff = now > ttl_secs ? now - ttl_secs : 0;
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  std::uint64_t removed = 0;
  {
    auto table = (*txn)->open_table(kTombstonesTable);
    if (!table) return std::unexpected(error_from(table.error(), "open tombstones table"));
    // Ids are gathered first and removed after the scan, so the table does not change while it is
    // being iterated.
    std::vector<NoteId> expired;
    auto scanned = for_each_entry(*table, "iterate tombstones table", "read tombstones table entry",
                                  [&](ByteView key, ByteView value) -> Result<void> {
                                    auto tomb = read_listed(cell_, key, value);
                                    // An entry that cannot be read has no known age, so it is
                                    // kept.
                                    if (!tomb || tomb->ts > cutoff) return {};
                                    VAEL_DEBUG(kTarget, "tombstone expired", {"note_id", tomb->note_id.to_hex()},
                                               {"ts", tomb->ts}, {"gen", tomb->gen}, {"cutoff", cutoff});
                                    expired.push_back(tomb->note_id);
                                    return {};
                                  });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    for (const auto& id : expired) {
      if (auto r = table->remove(id.bytes); !r) return std::unexpected(error_from(r.error(), "remove expired tombstone"));
      ++removed;
    }
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit tombstone compaction"));
  // Only tombstones are removed here. The deleted generation outlives them, so a later delete or
  // peer tombstone still builds on it instead of recording a lower one.
  VAEL_INFO(kTarget, "tombstone compaction done (generations entries kept)", {"removed", removed}, {"cutoff", cutoff});
  return removed;
}

}  // namespace vael::core
