// Deletion records of the note store: tombstones, deleted generations and
// their expiry (layout in note_store.hpp).

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/store/notes/note_store.hpp"
#include "core/store/notes/tables.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

using namespace store_detail;

namespace {

// Snapshot generations are signed while stored ones are unsigned, so generations are capped at
// 2^63 - 1. A peer's larger value is cut to this before it is compared or stored.
constexpr auto kMaxGen = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The length tells the layout: 16 bytes are the date and then the generation, both big-endian, and
// 8 bytes are the date alone, read as generation 1. Any other length is an error, never a guess.
Result<Tombstone> decode_tombstone(const NoteId& id, ByteView value) {
  if (value.size() == 16) return Tombstone{id, get_u64_be(value.first(8)), get_u64_be(value.subspan(8))};
  if (value.size() == 8) return Tombstone{id, get_u64_be(value), 1};  // legacy: ts alone
  return std::unexpected(Error(fmt::format("corrupt tombstone value of {} bytes in store", value.size())));
}

// A stored (sealed) tombstone value, decrypted and decoded.
Result<Tombstone> unseal_tombstone(const CipherCell& cell, const NoteId& id, ByteView stored) {
  auto value = store::decrypt_value(cell, stored);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_tombstone(id, *value);
}

// One listed entry, or none (with a warning) when it cannot be read: one bad
// record must not hide every other tombstone from sync.
std::optional<Tombstone> read_listed(const CipherCell& cell, ByteView key, ByteView stored) {
  auto skip = [&](const Error& e) {
    VAEL_WARN(kTarget, "skipping unreadable tombstone", {"key", crypto::to_hex(key)}, {"error", e.message()});
    return std::nullopt;
  };
  // The copy below has no bound of its own, so a key of the wrong length must be turned away
  // first.
  if (key.size() != 16) return skip(Error(fmt::format("corrupt tombstone id key of {} bytes in store", key.size())));
  NoteId id;
  std::copy(key.begin(), key.end(), id.bytes.begin());
  auto tomb = unseal_tombstone(cell, id, stored);
  if (!tomb) return skip(tomb.error());
  return *tomb;
}

// The tombstone stored for `id` in an open table of either kind, decrypted.
template <class Table>
Result<std::optional<Tombstone>> read_tombstone(const CipherCell& cell, const Table& table, const NoteId& id) {
  // A failed read, a missing entry and a corrupt value stay apart: errors are returned as such,
  // and only a missing entry gives an empty optional.
  auto found = table.get(id.bytes);
  if (!found) return std::unexpected(error_from(found.error(), "get tombstone"));
  if (!*found) return std::optional<Tombstone>{};
  auto v = (*found)->value();
  auto tomb = unseal_tombstone(cell, id, ByteView(v.data(), v.size()));
  if (!tomb) return std::unexpected(std::move(tomb.error()));
  return std::optional<Tombstone>(*tomb);
}

// The deleted generation recorded for `id` in an open table of either kind.
template <class Table>
Result<std::optional<std::uint64_t>> read_generation(const CipherCell& cell, const Table& table, const NoteId& id) {
  auto found = table.get(id.bytes);
  if (!found) return std::unexpected(error_from(found.error(), "get deleted generation"));
  if (!*found) return std::optional<std::uint64_t>{};
  auto v = (*found)->value();
  auto value = store::decrypt_value(cell, ByteView(v.data(), v.size()));
  if (!value) return std::unexpected(std::move(value.error()));
  // A value of the wrong length is an error and not taken as missing. Callers treat a missing
  // generation as 0, which could lower the recorded one on their next write.
  if (value->size() != 8)
    return std::unexpected(Error(fmt::format("corrupt generations value of {} bytes in store", value->size())));
  return std::optional<std::uint64_t>(get_u64_be(*value));
}

// The order must match decode_tombstone. The result is always 16 bytes, so rewriting a tombstone
// of the 8-byte form brings it to the full form.
Bytes tombstone_value(std::uint64_t ts, std::uint64_t gen) {
  Bytes out;
  put_u64_be(out, ts);
  put_u64_be(out, gen);
  return out;
}

// A tombstone dated after `now` as dated `now`.
Tombstone dated_by(Tombstone t, std::uint64_t now) {
  t.ts = std::min(t.ts, now);
  return t;
}

// Older first: by deletion time, then id.
bool older(const Tombstone& a, const Tombstone& b) { return std::tie(a.ts, a.note_id) < std::tie(b.ts, b.note_id); }

// Exactly 8 bytes, the only length read_generation accepts.
Bytes generation_value(std::uint64_t gen) {
  Bytes out;
  put_u64_be(out, gen);
  return out;
}

// The tombstones table read whole: its entry count and every readable
// tombstone in it. With `read_past` set, a table holding no more entries than
// that is not read, only counted.
struct AllTombstones {
  std::uint64_t stored = 0;
  std::vector<Tombstone> readable;
};
Result<AllTombstones> read_all_tombstones(db::Database& db, const CipherCell& cell, std::uint64_t read_past = 0) {
  AllTombstones out;
  auto txn = db.begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto table = txn->open_table(kTombstonesTable);
  if (!table) {
    // A read transaction does not create tables, so a store that never recorded a deletion has
    // none, which counts as empty.
    if (is_missing_table(table.error())) return out;
    return std::unexpected(error_from(table.error(), "open tombstones table"));
  }
  // The count covers unreadable entries as well, so it can be higher than the number of tombstones
  // collected below.
  out.stored = table->len();
  if (out.stored <= read_past) return out;
  auto listed = for_each_entry(*table, "iterate tombstones table", "read tombstones table entry",
                               [&](ByteView key, ByteView value) -> Result<void> {
                                 // An unreadable entry is skipped but still reported as success,
                                 // so that the scan goes on to the next one.
                                 if (auto tomb = read_listed(cell, key, value)) out.readable.push_back(*tomb);
                                 return {};
                               });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return out;
}

}  // namespace

// Removes the note with its head and records and writes both deletion entries in a single
// transaction, so a note can never be gone without its tombstone and deleted generation. A return
// before the commit drops the transaction and leaves the store as it was. The result says whether
// a note snapshot was there to remove.
Result<bool> NoteStore::write_deletion(const NoteId& id, std::uint64_t ts, std::uint64_t tomb_gen,
                                       std::uint64_t deleted_gen, bool remove_note, const char* commit_context) const {
  // Sealing needs nothing from the database, so it is done before the write transaction begins and
  // holds up other writers.
  auto tomb = store::encrypt_value(cell_, tombstone_value(ts, tomb_gen));
  auto generation = store::encrypt_value(cell_, generation_value(deleted_gen));
  bool existed = false;
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  if (remove_note) {
    auto notes = (*txn)->open_table(kNotesTable);
    if (!notes) return std::unexpected(error_from(notes.error(), "open notes table"));
    auto removed = notes->remove(id.bytes);
    if (!removed) return std::unexpected(error_from(removed.error(), "remove note snapshot"));
    existed = removed->has_value();
    auto heads = (*txn)->open_table(kHeadsTable);
    if (!heads) return std::unexpected(error_from(heads.error(), "open heads table"));
    if (auto r = heads->remove(id.bytes); !r) return std::unexpected(error_from(r.error(), "remove note head"));
    // The length is taken after the removal: deleting one of 10 notes passes -1 and 9, while
    // deleting an absent one passes 0 and 10.
    if (auto r = remove_note_records(**txn, cell_, id, {existed ? -1 : 0, notes->len()}); !r)
      return std::unexpected(std::move(r.error()));
  }
  {
    // The blocks close each table before the commit below.
    auto tombs = (*txn)->open_table(kTombstonesTable);
    if (!tombs) return std::unexpected(error_from(tombs.error(), "open tombstones table"));
    if (auto r = tombs->insert(id.bytes, tomb); !r) return std::unexpected(error_from(r.error(), "insert tombstone"));
  }
  {
    auto gens = (*txn)->open_table(kGenerationsTable);
    if (!gens) return std::unexpected(error_from(gens.error(), "open generations table"));
    // The insert replaces whatever was recorded without comparing, so the caller has to pass a
    // generation that is not lower than the old one.
    if (auto r = gens->insert(id.bytes, generation); !r)
      return std::unexpected(error_from(r.error(), "upsert deleted generation"));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), commit_context));
  return existed;
}

// The note's generation is read out of its stored snapshot with note_doc_generation; the overload
// taking gen_of lets the caller supply that reader.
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

// The snapshot and the recorded generation are read before write_deletion begins its own
// transaction. The caller's guard on this note is what keeps another writer from changing it in
// between, so it is checked first.
Result<bool> NoteStore::delete_note_at(const NoteId& id, const NoteGuard& guard, const SnapshotGeneration& gen_of,
                                       std::uint64_t now) const {
  require_guard(guard, id);
  // If the snapshot cannot be read the deletion fails, since without its generation the tombstone
  // might not cover the note being deleted.
  auto snapshot = load_snapshot(id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Stays 0 when there is no stored note, which leaves the choice to the recorded generation and
  // the minimum of 1.
  std::int64_t note_gen = 0;
  if (*snapshot) {
    auto g = gen_of(id, **snapshot);
    if (!g) return std::unexpected(std::move(g.error()));
    note_gen = *g;
  }
  auto recorded = deleted_generation(id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // Never below what was recorded before: a lower deleted generation would
  // let an older copy of the note come back.
  std::uint64_t gen = std::max<std::uint64_t>({1, note_gen > 0 ? static_cast<std::uint64_t>(note_gen) : 0,
                                               recorded->value_or(0)});
  // A note of generation 3 with 5 recorded gives 5; with neither a note nor a record the result is
  // 1. The cap keeps the value within the signed range.
  gen = std::min(gen, kMaxGen);
  // The tombstone and the deleted generation get the same number here, unlike in apply_tombstones,
  // where they can differ.
  auto existed = write_deletion(id, now, gen, gen, true, "commit note delete");
  if (!existed) return existed;
  VAEL_INFO(kTarget, "deleted note and wrote tombstone", {"note_id", id.to_hex()}, {"existed", *existed}, {"ts", now},
            {"gen", gen});
  return existed;
}

Result<bool> NoteStore::apply_tombstone(const NoteId& id, std::uint64_t ts, std::uint64_t gen, const NoteGuard& guard,
                                        const SnapshotGeneration& gen_of) const {
  const Tombstone t{id, ts, gen};
  // A batch of one: the spans refer to the single tombstone and guard in place. A successful batch
  // returns one flag for each tombstone, so front is valid below.
  auto applied = apply_tombstones({&t, 1}, {&guard, 1}, gen_of);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return applied->front();
}

// A read-only look at which tombstones would change the store, given as indexes into the input. It
// takes no guards, so the answer can be out of date by the time it is used, and apply_tombstones
// decides again in its own transaction. Each entry is compared with the store and not with the
// others, so duplicates can both be listed.
Result<std::vector<std::size_t>> NoteStore::tombstones_to_apply(std::span<const Tombstone> tombstones) const {
  std::vector<std::size_t> out;
  if (tombstones.empty()) return out;
  auto txn = db_->begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto tombs = txn->open_table(kTombstonesTable);
  if (!tombs && !is_missing_table(tombs.error()))
    return std::unexpected(error_from(tombs.error(), "open tombstones table"));
  auto gens = txn->open_table(kGenerationsTable);
  if (!gens && !is_missing_table(gens.error()))
    return std::unexpected(error_from(gens.error(), "open generations table"));
  const auto now = unix_now();
  for (std::size_t i = 0; i < tombstones.size(); ++i) {
    // The date is cut down to now as in apply_tombstones, so that both compare the same kind of
    // date with the stored one.
    const auto t = dated_by(tombstones[i], now);
    // Without a stored deletion every tombstone is news.
    if (!tombs || !gens) {
      out.push_back(i);
      continue;
    }
    auto existing = read_tombstone(cell_, *tombs, t.note_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    auto recorded = read_generation(cell_, *gens, t.note_id);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // Skipped only when the stored deletion covers both date and generation. With date 100 and
    // generation 5 stored, a peer's 90 and 5 is skipped, 90 and 6 is listed because it raises the
    // generation, and 101 is listed whatever its generation.
    if (!(*existing && t.ts <= (*existing)->ts && recorded->value_or(0) >= std::min(t.gen, kMaxGen)))
      out.push_back(i);
  }
  return out;
}

// Applies the batch in one write transaction, so an error at any tombstone leaves none of them
// applied. The flags follow the input order: true means the tombstone was stored, even if a newer
// local note was kept, and false means the stored one was at least as new.
Result<std::vector<bool>> NoteStore::apply_tombstones(std::span<const Tombstone> tombstones,
                                                      std::span<const NoteGuard> guards,
                                                      const SnapshotGeneration& gen_of) const {
  std::vector<bool> applied;
  if (tombstones.empty()) return applied;
  // A guard is required for the notes of all tombstones, because any of them may be removed below.
  require_guards(guards, tombstones);
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  bool wrote = false;
  {
    auto tombs = (*txn)->open_table(kTombstonesTable);
    if (!tombs) return std::unexpected(error_from(tombs.error(), "open tombstones table"));
    auto gens = (*txn)->open_table(kGenerationsTable);
    if (!gens) return std::unexpected(error_from(gens.error(), "open generations table"));
    auto notes = (*txn)->open_table(kNotesTable);
    if (!notes) return std::unexpected(error_from(notes.error(), "open notes table"));
    auto heads = (*txn)->open_table(kHeadsTable);
    if (!heads) return std::unexpected(error_from(heads.error(), "open heads table"));
    // Replaces the recorded value without comparing; both callers below make sure first that it
    // does not go down.
    auto record_generation = [&](const NoteId& id, std::uint64_t g) -> Result<void> {
      if (auto r = gens->insert(id.bytes, store::encrypt_value(cell_, generation_value(g))); !r)
        return std::unexpected(error_from(r.error(), "upsert deleted generation"));
      return {};
    };
    // The clock is read once for the whole batch. Two tombstones for the same note dated ahead
    // thus get the same date, and the second counts as not newer than the first.
    const auto now = unix_now();
    // In order, each reading what the ones before it wrote.
    for (const auto& peer : tombstones) {
      const auto t = dated_by(peer, now);
      const auto& id = t.note_id;
      const auto gen = std::min(t.gen, kMaxGen);  // peers' generations live in a signed "gen"
      // Read inside the write transaction, so this decision rests on the current state and not on
      // what tombstones_to_apply saw earlier.
      auto existing = read_tombstone(cell_, *tombs, id);
      if (!existing) return std::unexpected(std::move(existing.error()));
      auto recorded = read_generation(cell_, *gens, id);
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      // An equal date counts as already stored, so applying the same tombstone twice does not
      // write it again.
      if (*existing && t.ts <= (*existing)->ts) {
        VAEL_DEBUG(kTarget, "stored tombstone is newer, ignoring", {"note_id", id.to_hex()},
                   {"existing_ts", (*existing)->ts}, {"new_ts", t.ts});
        // Still keep the higher generation: under clock skew the peer's deletion
        // may be the later one, and older copies must stay dead.
        if (recorded->value_or(0) < gen) {
          // With date 100 and generation 2 stored, a peer's tombstone of date 90 and generation 4
          // raises the recorded generation to 4 and leaves the stored tombstone alone.
          if (auto r = record_generation(id, gen); !r) return std::unexpected(std::move(r.error()));
          // The flag for this tombstone is false, yet there is something to commit, which is why
          // this is tracked apart from the results.
          wrote = true;
          VAEL_INFO(kTarget, "raised deleted generation from an older peer tombstone", {"note_id", id.to_hex()},
                    {"deleted_generation", gen});
        }
        applied.push_back(false);
        continue;
      }

      std::optional<Bytes> sealed;
      {  // the page is let go of before this transaction writes
        auto found = notes->get(id.bytes);
        if (!found) return std::unexpected(error_from(found.error(), "get note snapshot"));
        if (*found) {
          auto v = (*found)->value();
          sealed.emplace(v.begin(), v.end());
        }
      }
      // Without a stored snapshot there is no generation to compare, and the removals below then
      // clear a head or records still held for the id.
      bool remove = true;
      if (sealed) {
        auto snapshot = store::decrypt_value(cell_, std::move(*sealed));
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        auto g = gen_of(id, *snapshot);
        if (!g) return std::unexpected(std::move(g.error()));
        // A negative generation counts as 0, since a plain cast to unsigned would make it huge and
        // so newer than any tombstone.
        auto local = static_cast<std::uint64_t>(std::max<std::int64_t>(*g, 0));
        // Only a strictly newer note survives: against a tombstone of generation 3, a local note
        // of 3 is removed and one of 4 is kept.
        if (local > gen) {
          VAEL_INFO(kTarget, "local note is a newer generation than the peer tombstone; keeping it",
                    {"note_id", id.to_hex()}, {"local_gen", local}, {"tombstone_gen", gen});
          remove = false;
        }
      }
      // The recorded generation never goes down. With 5 recorded and a peer's 3, the table keeps 5
      // while the tombstone itself is stored with 3.
      const auto deleted_gen = std::min(std::max(recorded->value_or(0), gen), kMaxGen);
      if (remove) {
        auto removed = notes->remove(id.bytes);
        if (!removed) return std::unexpected(error_from(removed.error(), "remove note snapshot"));
        if (auto r = heads->remove(id.bytes); !r) return std::unexpected(error_from(r.error(), "remove note head"));
        if (auto r = remove_note_records(**txn, cell_, id, {removed->has_value() ? -1 : 0, notes->len()}); !r)
          return std::unexpected(std::move(r.error()));
      }
      // The tombstone is stored even when the local note was kept, so the same one arriving again
      // is recognized by its date.
      if (auto r = tombs->insert(id.bytes, store::encrypt_value(cell_, tombstone_value(t.ts, gen))); !r)
        return std::unexpected(error_from(r.error(), "insert tombstone"));
      if (auto r = record_generation(id, deleted_gen); !r) return std::unexpected(std::move(r.error()));
      wrote = true;
      VAEL_DEBUG(kTarget, "applied tombstone", {"note_id", id.to_hex()}, {"ts", t.ts}, {"gen", gen},
                {"deleted_generation", deleted_gen}, {"remove_note", remove});
      applied.push_back(true);
    }
  }
  // Nothing to write: the transaction is dropped without a commit.
  if (wrote) {
    if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit tombstone apply"));
  }
  return applied;
}

// Unlike the listing, which skips bad records, asking for one tombstone returns the error when it
// cannot be decrypted or decoded.
Result<std::optional<Tombstone>> NoteStore::get_tombstone(const NoteId& id) const {
  auto raw = read_raw(*db_, kTombstonesTable, id.bytes, "open tombstones table", "get tombstone");
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::optional<Tombstone> out;
  if (raw->stored) {
    auto tomb = unseal_tombstone(cell_, id, *raw->stored);
    if (!tomb) return std::unexpected(std::move(tomb.error()));
    out = *tomb;
  }
  if (!raw->table_missing) VAEL_DEBUG(kTarget, "read tombstone", {"note_id", id.to_hex()}, {"found", out.has_value()});
  return out;
}

Result<std::vector<Tombstone>> NoteStore::list_tombstones() const {
  auto all = read_all_tombstones(*db_, cell_);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<Tombstone> out = std::move(all->readable);
  // The sort uses the order of Tombstone itself and not older, which ranks by date and is meant
  // for choosing what to drop.
  std::sort(out.begin(), out.end());
  VAEL_DEBUG(kTarget, "listed tombstones", {"count", out.size()});
  return out;
}

Result<std::uint64_t> NoteStore::compact_tombstones(std::uint64_t ttl_secs) const {
  return compact_tombstones_at(ttl_secs, unix_now());
}

Result<std::uint64_t> NoteStore::compact_tombstones_at(std::uint64_t ttl_secs, std::uint64_t now) const {
  // A lifetime longer than the clock's own value gives 0 instead of wrapping around: now 1000 with
  // 300 gives 700, with 2000 it gives 0. A tombstone dated exactly at the cutoff has expired, so
  // 700 goes and 701 stays.
  std::uint64_t cutoff = now > ttl_secs ? now - ttl_secs : 0;
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  std::uint64_t removed = 0;
  {
    auto table = (*txn)->open_table(kTombstonesTable);
    if (!table) return std::unexpected(error_from(table.error(), "open tombstones table"));
    // The ids are gathered first and removed after the scan, so the table does not change while it
    // is being iterated.
    std::vector<NoteId> expired;
    auto scanned = for_each_entry(*table, "iterate tombstones table", "read tombstones table entry",
                                  [&](ByteView key, ByteView value) -> Result<void> {
                                    auto tomb = read_listed(cell_, key, value);
                                    // An unreadable tombstone is kept, because its age is unknown.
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
  // Only tombstones are removed. The deleted generations stay behind, so a later delete or peer
  // tombstone still starts from the highest generation recorded for the note.
  VAEL_INFO(kTarget, "tombstone compaction done (generations entries kept)", {"removed", removed}, {"cutoff", cutoff});
  return removed;
}

// The scan and the rewriting share one write transaction, so no other write can replace a
// tombstone between being found and being dated anew.
Result<std::uint64_t> NoteStore::date_future_tombstones() const {
  const auto now = unix_now();
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  std::vector<Tombstone> future;
  {
    auto table = (*txn)->open_table(kTombstonesTable);
    if (!table) return std::unexpected(error_from(table.error(), "open tombstones table"));
    auto scanned = for_each_entry(*table, "iterate tombstones table", "read tombstones table entry",
                                  [&](ByteView key, ByteView value) -> Result<void> {
                                    if (auto tomb = read_listed(cell_, key, value); tomb && tomb->ts > now)
                                      future.push_back(*tomb);
                                    return {};
                                  });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    // Only the date changes; the generation is carried over, so the deletion covers the same
    // copies of the note as before.
    for (const auto& t : future)
      if (auto r = table->insert(t.note_id.bytes, store::encrypt_value(cell_, tombstone_value(now, t.gen))); !r)
        return std::unexpected(error_from(r.error(), "insert tombstone"));
  }
  if (future.empty()) return 0;  // dropped uncommitted: nothing changed
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit tombstone dates"));
  return future.size();
}

// Picks the tombstones to drop, oldest first, but removes nothing itself; the result is meant for
// drop_tombstones. The limit is read once, so a change made meanwhile cannot upset the arithmetic
// below.
Result<std::vector<Tombstone>> NoteStore::tombstones_over_limit() const {
  const auto limit = tombstone_limit();
  // The limit is also passed as the count to read past, so a table within it is only counted and
  // nothing is decrypted.
  auto all = read_all_tombstones(*db_, cell_, limit);
  if (!all) return std::unexpected(std::move(all.error()));
  if (all->stored <= limit) return std::vector<Tombstone>{};
  // Cannot wrap, since the check above leaves only counts greater than the limit.
  const auto excess = all->stored - limit;
  std::vector<Tombstone> out = std::move(all->readable);
  // Unreadable records count but cannot be ranked: only readable ones go.
  const auto n = std::min<std::size_t>(excess, out.size());
  // Moves the n oldest to the front without sorting the rest. If 5 are stored with a limit of 1
  // but only 3 are readable, the excess of 4 is cut to 3; the position is then the end of the
  // list, which nth_element allows.
  std::nth_element(out.begin(), out.begin() + std::ptrdiff_t(n), out.end(), older);
  out.resize(n);
  // nth_element leaves the chosen ones in no particular order, so they are sorted to give a
  // stable, oldest-first result.
  std::sort(out.begin(), out.end(), older);
  return out;
}

// The picks come from an earlier read, so each is looked up again in the write transaction before
// it is removed. The count returned can therefore be lower than the number given, and the deleted
// generations are not touched.
Result<std::uint64_t> NoteStore::drop_tombstones(std::span<const Tombstone> oldest) const {
  if (oldest.empty()) return 0;
  auto txn = db_->begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  std::uint64_t removed = 0;
  {
    auto table = (*txn)->open_table(kTombstonesTable);
    if (!table) return std::unexpected(error_from(table.error(), "open tombstones table"));
    for (const auto& t : oldest) {
      auto stored = read_tombstone(cell_, *table, t.note_id);
      // A tombstone that can no longer be read ends the call with an error, and the removals made
      // before it are dropped with the transaction.
      if (!stored) return std::unexpected(std::move(stored.error()));
      // A pick dated 10 that is now stored with 60 was written again since and stays; one that is
      // already gone is passed over and not counted.
      if (!*stored || (*stored)->ts > t.ts) continue;
      if (auto r = table->remove(t.note_id.bytes); !r)
        return std::unexpected(error_from(r.error(), "remove tombstone over the limit"));
      ++removed;
    }
  }
  if (removed == 0) return removed;  // dropped uncommitted: nothing changed
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit tombstone limit"));
  return removed;
}

}  // namespace vael::core
