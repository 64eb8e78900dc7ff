/*
 * Packs a note's sync state into a compact record bound to a digest of the note's stored bytes,
 * and reads, lists and writes those records. Reads run in one read transaction: the note's bytes
 * are hashed, the head is opened and its inner digest compared, and a head that is missing or
 * stale leads read_heads to hand back the decrypted snapshot instead. A caller can then build the
 * head and offer it to put_heads, which checks the digest again inside a write transaction. That
 * digest is the only link between a head and its note.
 */
#include "core/store/notes/heads.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>

#include "core/protocol/record.hpp"
#include "core/store/notes/note_store.hpp"
#include "core/store/notes/tables.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

using store_detail::unzigzag;
using store_detail::zigzag;

// The hash covers the bytes as stored, before decryption, so the same note sealed to different
// bytes gets a different digest. Both halves are written high byte first, high64 in bytes 0 to 7
// and low64 in 8 to 15: i = 0 shifts by 56 and i = 7 by 0. The layout is thus the same on every
// machine, which matters because digests are kept on disk.
StoredDigest stored_digest(ByteView stored) {
  const XXH128_hash_t h = XXH3_128bits(stored.data(), stored.size());
  StoredDigest out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(h.high64 >> (56 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.low64 >> (56 - 8 * i));
  }
  return out;
}

// The fields carry no tags, so their order here is the format: decode_head must read them in the
// same sequence.
Bytes encode_head(const StoredDigest& digest, const NoteHead& head) {
  RecordWriter w;
  w.fixed(digest);
  // Zigzag keeps small negative numbers small as unsigned ones: -1 becomes 1 and 1 becomes 2.
  w.u64(zigzag(head.generation));
  w.bytes(head.version.encode());
  write_attachment_refs(w, head.attachments);
  return w.take();
}

// Listings records use this layout too, so changing a field or its order changes both kinds of
// record.
void write_attachment_refs(RecordWriter& w, const std::vector<AttachmentRef>& refs) {
  w.count(refs.size());
  for (const auto& a : refs) {
    w.text(a.id);
    w.text(a.name);
    w.text(a.mime);
    w.u64(zigzag(a.size));
    w.text(a.hash);
  }
}

std::optional<std::vector<AttachmentRef>> read_attachment_refs(RecordReader& r) {
  // With 12 bytes left the limit is 12 / 5 = 2, so a count of 3 is refused before anything is
  // reserved. Dividing the bytes left, rather than multiplying the count, cannot overflow on a
  // huge count.
  auto count = r.count();
  // Each reference takes at least five bytes: no more can follow than that allows.
  if (!count || *count > r.remaining() / 5) return std::nullopt;
  std::vector<AttachmentRef> refs;
  refs.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    AttachmentRef a;
    auto id = r.text();
    auto name = r.text();
    auto mime = r.text();
    auto size = r.u64();
    auto hash = r.text();
    // One unreadable field gives up the whole list, so a caller gets all the references or none.
    if (!id || !name || !mime || !size || !hash) return std::nullopt;
    a.id = std::move(*id);
    a.name = std::move(*name);
    a.mime = std::move(*mime);
    a.size = unzigzag(*size);
    a.hash = std::move(*hash);
    refs.push_back(std::move(a));
  }
  return refs;
}

// The digest comes back beside the head because decoding proves only the form; kept_head does the
// comparison with the note's present bytes.
std::optional<std::pair<StoredDigest, NoteHead>> decode_head(ByteView bytes) {
  RecordReader r(bytes);
  StoredDigest digest{};
  if (!r.fixed(digest)) return std::nullopt;
  NoteHead head;
  auto gen = r.u64();
  auto version = r.bytes();
  if (!gen || !version) return std::nullopt;
  head.generation = unzigzag(*gen);
  auto vv = crdt::VersionVector::decode(*version);
  if (!vv) return std::nullopt;
  head.version = std::move(*vv);
  auto attachments = read_attachment_refs(r);
  if (!attachments) return std::nullopt;
  head.attachments = std::move(*attachments);
  // Bytes left over mean the record is not exactly this layout, so it is refused even though every
  // field was read.
  if (r.remaining() != 0) return std::nullopt;
  return std::pair{digest, std::move(head)};
}

namespace {
using namespace store_detail;

// The head kept in `table` for `id`, when it describes the stored bytes of `digest`.
template <class Table>
Result<std::optional<NoteHead>> kept_head(const CipherCell& cell, const Table& table, const NoteId& id,
                                          const StoredDigest& digest) {
  // Only a failing table read is an error here. An absent, unopenable, undecodable or outdated
  // head comes back as an empty optional, which callers treat alike.
  auto found = table.get(id.bytes);
  if (!found) return std::unexpected(error_from(found.error(), "get note head"));
  if (!*found) return std::optional<NoteHead>{};
  auto v = (*found)->value();
  // A head that does not open is as good as none: it is made again.
  auto value = store::decrypt_value(cell, ByteView(v.data(), v.size()));
  if (!value) return std::optional<NoteHead>{};
  auto decoded = decode_head(*value);
  // A different digest means the head was made from other stored bytes, so its generation and
  // version may not be those of the note now.
  if (!decoded || decoded->first != digest) return std::optional<NoteHead>{};
  return std::optional<NoteHead>(std::move(decoded->second));
}
}  // namespace

Result<std::optional<NoteHeadRead>> NoteStore::read_head(const NoteId& id) const {
  // read_heads gives one entry per id, so front() exists whenever the call succeeds; the entry is
  // empty for an unknown note.
  auto read = read_heads(std::span<const NoteId>(&id, 1));
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->front());
}

namespace {
// One note of read_heads, with the tables open; `heads` and `gens` are null
// when never created.
template <class Table>
Result<std::optional<NoteHeadRead>> read_one_head(const CipherCell& cell, const Table& notes, const Table* heads,
                                                  const Table* gens, const NoteId& id, bool with_snapshot) {
  using R = std::optional<NoteHeadRead>;
  NoteHeadRead out;
  Bytes stored;
  // The stored bytes, copied only where the snapshot is wanted: a note whose
  // head is kept is read as its digest alone.
  auto read_stored = [&](bool copy) -> Result<bool> {
    auto found = notes.get(id.bytes);
    if (!found) return std::unexpected(error_from(found.error(), "get note snapshot"));
    if (!*found) return false;
    auto v = (*found)->value();
    if (copy) stored.assign(v.begin(), v.end());
    else out.digest = stored_digest(ByteView(v.data(), v.size()));
    return true;
  };
  {
    auto present = read_stored(with_snapshot);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return R{};
  }
  // Here the copy is hashed, so the digest and the snapshot returned come from the same bytes.
  if (with_snapshot) out.digest = stored_digest(stored);
  if (heads != nullptr) {
    auto head = kept_head(cell, *heads, id, out.digest);
    if (!head) return std::unexpected(std::move(head.error()));
    out.head = std::move(*head);
  }
  // The deleted generation is looked up whether or not a head was found. Unlike a head, a value
  // that does not open or is not 8 bytes long fails the read instead of counting as absent.
  if (gens != nullptr) {
    auto found = gens->get(id.bytes);
    if (!found) return std::unexpected(error_from(found.error(), "get deleted generation"));
    if (*found) {
      auto v = (*found)->value();
      auto value = store::decrypt_value(cell, ByteView(v.data(), v.size()));
      if (!value) return std::unexpected(std::move(value.error()));
      if (value->size() != 8)
        return std::unexpected(Error(fmt::format("corrupt generations value of {} bytes in store", value->size())));
      out.deleted_generation = get_u64_be(*value);
    }
  }
  // A current head with no snapshot asked for skips this block, leaving out.snapshot unset.
  // Otherwise the snapshot is decrypted, and failing to open it is an error, since nothing else
  // can stand in for it.
  if (!out.head || with_snapshot) {
    if (!with_snapshot) {  // the same read transaction: the bytes are those digested
      auto present = read_stored(true);
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) return std::unexpected(Error("note snapshot vanished within one read transaction"));
    }
    auto snapshot = store::decrypt_value(cell, std::move(stored));
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    out.snapshot = std::move(*snapshot);
  }
  return R(std::move(out));
}
}  // namespace

namespace {
// Calls f(notes, heads, generations) over the tables of one read transaction,
// the last two null where never created; gives `none` when no note was ever
// stored.
template <class T, class F>
Result<T> over_head_tables(const db::Database& database, T none, F&& f) {
  // The transaction and tables are locals, so f must finish with the pointers it gets before it
  // returns.
  auto txn = database.begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  auto notes = txn->open_table(kNotesTable);
  if (!notes) {
    if (is_missing_table(notes.error())) return none;
    return std::unexpected(error_from(notes.error(), "open notes table"));
  }
  auto heads = txn->open_table(kHeadsTable);
  if (!heads && !is_missing_table(heads.error())) return std::unexpected(error_from(heads.error(), "open heads table"));
  auto gens = txn->open_table(kGenerationsTable);
  if (!gens && !is_missing_table(gens.error()))
    return std::unexpected(error_from(gens.error(), "open generations table"));
  return f(*notes, heads ? &*heads : nullptr, gens ? &*gens : nullptr, std::move(none));
}
}  // namespace

Result<std::vector<std::optional<NoteHeadRead>>> NoteStore::read_heads(std::span<const NoteId> ids,
                                                                        Snapshots snapshots) const {
  using Out = std::vector<std::optional<NoteHeadRead>>;
  if (ids.empty()) return Out{};
  const bool always = snapshots == Snapshots::Always;
  // Out(ids.size()) starts with every entry empty and doubles as the answer when there is no notes
  // table: three ids then give three empty entries. Results go in by position, so out[i] belongs
  // to ids[i], and one failure fails the whole batch.
  return over_head_tables(*db_, Out(ids.size()),
                          [&](const auto& notes, const auto* heads, const auto* gens, Out out) -> Result<Out> {
                            for (std::size_t i = 0; i < ids.size(); ++i) {
                              auto one = read_one_head(cell_, notes, heads, gens, ids[i], always);
                              if (!one) return std::unexpected(std::move(one.error()));
                              out[i] = std::move(*one);
                            }
                            return out;
                          });
}

Result<std::vector<std::pair<NoteId, std::optional<NoteHead>>>> NoteStore::list_heads() const {
  using Out = std::vector<std::pair<NoteId, std::optional<NoteHead>>>;
  return over_head_tables(*db_, Out{}, [&](const auto& notes, const auto* heads, const auto*, Out out) -> Result<Out> {
    // The walk goes over the notes, not the heads, so a note without a current head is still
    // listed, with an empty one. Each stored value is hashed but not decrypted.
    auto listed = for_each_entry(notes, "iterate notes table", "read notes table entry",
                                 [&](ByteView key, ByteView value) -> Result<void> {
                                   if (key.size() != 16)
                                     return std::unexpected(
                                         Error(fmt::format("corrupt note id key of {} bytes in store", key.size())));
                                   NoteId id;
                                   std::copy(key.begin(), key.end(), id.bytes.begin());
                                   std::optional<NoteHead> head;
                                   if (heads) {
                                     auto kept = kept_head(cell_, *heads, id, stored_digest(value));
                                     if (!kept) return std::unexpected(std::move(kept.error()));
                                     head = std::move(*kept);
                                   }
                                   out.emplace_back(id, std::move(head));
                                   return {};
                                 });
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Callers get the ids in the order of NoteId's own comparison, whatever order the walk gave.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    VAEL_DEBUG(kTarget, "listed note heads", {"count", out.size()});
    return out;
  });
}

// Returns how many heads were written, which may be fewer than offered. With wait false, a write
// already running makes it return 0 rather than an error, so heads can be offered
// opportunistically.
Result<std::size_t> NoteStore::put_heads(std::span<const KeptHead> kept, bool wait) const {
  if (kept.empty()) return std::size_t{0};
  auto txn = wait ? db_->begin_write() : db_->try_begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  if (!*txn) {
    VAEL_DEBUG(kTarget, "note heads not kept: another write runs", {"offered", kept.size()});
    return std::size_t{0};
  }
  std::size_t written = 0;
  {
    auto notes = (*txn)->open_table(kNotesTable);
    if (!notes) return std::unexpected(error_from(notes.error(), "open notes table"));
    auto heads = (*txn)->open_table(kHeadsTable);
    if (!heads) return std::unexpected(error_from(heads.error(), "open heads table"));
    for (const auto& k : kept) {
      bool current = false;
      {  // the page is let go of before this transaction writes
        auto found = notes->get(k.id.bytes);
        if (!found) return std::unexpected(error_from(found.error(), "get note snapshot"));
        if (*found) {
          auto v = (*found)->value();
          // Compared inside the write transaction, so the note cannot change between this check
          // and the insert. A head made from digest A is skipped once the note's bytes hash to B.
          current = stored_digest(ByteView(v.data(), v.size())) == k.digest;
        }
      }
      if (!current) continue;  // saved or deleted since: its head is the save's business
      // Listings and search texts name the digest of the sealed head, so replacing a head with
      // different sealed bytes makes records that named the old one stale. An error here returns
      // before the commit, dropping the heads inserted earlier in this call as well.
      if (auto r = heads->insert(k.id.bytes, store::encrypt_value(cell_, encode_head(k.digest, k.head))); !r)
        return std::unexpected(error_from(r.error(), "insert note head"));
      ++written;
    }
  }
  // The tables have gone out of scope by now. When every head was skipped there is nothing to
  // keep, and the transaction is dropped uncommitted.
  if (written > 0)
    if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit note heads"));
  VAEL_DEBUG(kTarget, "kept note heads", {"written", written}, {"offered", kept.size()});
  return written;
}

}  // namespace vael::core
