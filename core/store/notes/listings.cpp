#include "core/store/notes/listings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/protocol/record.hpp"
#include "core/store/notes/note_store.hpp"
#include "core/store/notes/tables.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

using store_detail::unzigzag;
using store_detail::zigzag;

Bytes encode_listing(const StoredDigest& head, const NoteListing& l) {
  RecordWriter w;
  w.fixed(head);
  w.text(l.title);
  w.u64(zigzag(l.updated_at));
  w.text(l.preview);
  w.boolean(l.is_category);
  w.count(l.authors.size());
  for (std::uint64_t a : l.authors) w.u64(a);
  w.count(l.categories.size());
  for (const auto& c : l.categories) w.text(c);
  write_attachment_refs(w, l.attachments);
  return w.take();
}

std::optional<std::pair<StoredDigest, NoteListing>> decode_listing(ByteView bytes) {
  RecordReader r(bytes);
  StoredDigest head{};
  if (!r.fixed(head)) return std::nullopt;
  NoteListing l;
  auto title = r.text();
  auto updated = r.u64();
  auto preview = r.text();
  auto category = r.boolean();
  if (!title || !updated || !preview || !category) return std::nullopt;
  l.title = std::move(*title);
  l.updated_at = unzigzag(*updated);
  l.preview = std::move(*preview);
  l.is_category = *category;
  // Counts are checked against what is left (each element takes a byte at
  // least), so a damaged count reserves nothing it cannot hold.
  auto authors = r.count();
  if (!authors || *authors > r.remaining()) return std::nullopt;
  l.authors.reserve(*authors);
  for (std::uint64_t i = 0; i < *authors; ++i) {
    auto a = r.u64();
    if (!a) return std::nullopt;
    l.authors.push_back(*a);
  }
  auto categories = r.count();
  if (!categories || *categories > r.remaining()) return std::nullopt;
  l.categories.reserve(*categories);
  for (std::uint64_t i = 0; i < *categories; ++i) {
    auto c = r.text();
    if (!c) return std::nullopt;
    l.categories.push_back(std::move(*c));
  }
  auto attachments = read_attachment_refs(r);
  if (!attachments) return std::nullopt;
  l.attachments = std::move(*attachments);
  if (r.remaining() != 0) return std::nullopt;
  return std::pair{head, std::move(l)};
}

Bytes encode_search_text(const StoredDigest& head, const NoteSearchText& t) {
  RecordWriter w;
  w.fixed(head);
  w.text(t.title);
  w.text(t.preview);
  w.text(t.body);
  return w.take();
}

std::optional<std::pair<StoredDigest, NoteSearchText>> decode_search_text(ByteView bytes) {
  RecordReader r(bytes);
  StoredDigest head{};
  if (!r.fixed(head)) return std::nullopt;
  NoteSearchText t;
  // Copied once and not checked: only searched, and written as lower_case's
  // UTF-8. A search reads every body, so this is most of what it costs.
  for (std::string* field : {&t.title, &t.preview, &t.body}) {
    auto len = r.u64();
    if (!len || *len > r.remaining()) return std::nullopt;
    field->resize(*len);
    if (!r.fixed(std::span(reinterpret_cast<std::uint8_t*>(field->data()), field->size()))) return std::nullopt;
  }
  if (r.remaining() != 0) return std::nullopt;
  return std::pair{head, std::move(t)};
}

namespace store_detail {

Result<void> write_note_values(db::WriteTransaction& txn, const CipherCell& cell, const NoteId& id,
                               const Bytes& stored, const std::optional<NoteHead>& head,
                               const std::optional<NoteShown>& shown) {
  std::optional<StoredDigest> head_digest;
  {
    auto heads = txn.open_table(kHeadsTable);
    if (!heads) return std::unexpected(error_from(heads.error(), "open heads table"));
    if (head) {
      Bytes sealed = store::encrypt_value(cell, encode_head(stored_digest(stored), *head));
      head_digest = stored_digest(sealed);
      if (auto r = heads->insert(id.bytes, sealed); !r)
        return std::unexpected(error_from(r.error(), "insert note head"));
    } else if (auto r = heads->remove(id.bytes); !r) {
      return std::unexpected(error_from(r.error(), "remove note head"));
    }
  }
  // Records name the head they go with: without one they cannot be told current.
  if (!head_digest || !shown) return remove_note_records(txn, id);
  auto listings = txn.open_table(kListingsTable);
  if (!listings) return std::unexpected(error_from(listings.error(), "open listings table"));
  if (auto r = listings->insert(id.bytes, store::encrypt_value(cell, encode_listing(*head_digest, shown->listing))); !r)
    return std::unexpected(error_from(r.error(), "insert note listing"));
  auto texts = txn.open_table(kTextsTable);
  if (!texts) return std::unexpected(error_from(texts.error(), "open texts table"));
  if (auto r = texts->insert(id.bytes, store::encrypt_value(cell, encode_search_text(*head_digest, shown->text))); !r)
    return std::unexpected(error_from(r.error(), "insert note search text"));
  return {};
}

Result<void> remove_note_records(db::WriteTransaction& txn, const NoteId& id) {
  for (const auto* spec : {&kListingsTable, &kTextsTable}) {
    auto table = txn.open_table(*spec);
    if (!table) return std::unexpected(error_from(table.error(), fmt::format("open {} table", spec->name)));
    if (auto r = table->remove(id.bytes); !r)
      return std::unexpected(error_from(r.error(), fmt::format("remove note from {} table", spec->name)));
  }
  return {};
}

}  // namespace store_detail

using namespace store_detail;

namespace {

// Records made while walking, written in batches of about this many bytes.
constexpr std::size_t kMadeBatchBytes = std::size_t{8} << 20;

struct MadeRecords {
  NoteId id;
  StoredDigest digest;  // of the note's value the records were made from
  NoteHead head;
  NoteShown shown;
  std::size_t bytes() const { return shown.text.body.size() + shown.listing.preview.size() + 256; }
};

// The sealed value under `id` in `table`, decrypted and decoded by `decode`,
// when it names `head`; none otherwise (a record that does not open is made
// again).
template <class Table, class Decode>
Result<decltype(std::declval<Decode>()(ByteView{}))> current_record(const CipherCell& cell, const Table& table,
                                                                   const NoteId& id, const StoredDigest& head,
                                                                   Decode decode, const char* context) {
  using R = decltype(decode(ByteView{}));
  auto found = table.get(id.bytes);
  if (!found) return std::unexpected(error_from(found.error(), context));
  if (!*found) return R{};
  auto v = (*found)->value();
  ByteView stored(v.data(), v.size());
  R decoded;
  if (is_envelope(stored)) {
    auto value = store::decrypt_value(cell, stored);
    if (!value) return R{};
    decoded = decode(*value);
  } else {
    // A plain value is read where it lies (without its escape byte): a
    // search would otherwise copy every body twice.
    if (!stored.empty() && stored[0] == kPlainEscape) stored = stored.subspan(1);
    decoded = decode(stored);
  }
  if (!decoded || decoded->first != head) return R{};
  return decoded;
}

// Writes made records, each only while its note still holds the bytes they
// were made from. Needs no note lock: the records change nothing a reader
// of the note sees.
Result<std::size_t> put_made(db::Database& database, const CipherCell& cell, std::vector<MadeRecords>& made) {
  if (made.empty()) return std::size_t{0};
  auto txn = database.begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  std::size_t written = 0;
  {
    auto notes = (*txn)->open_table(kNotesTable);
    if (!notes) return std::unexpected(error_from(notes.error(), "open notes table"));
    for (const auto& m : made) {
      std::optional<Bytes> stored;
      {  // the page is let go of before this transaction writes
        auto found = notes->get(m.id.bytes);
        if (!found) return std::unexpected(error_from(found.error(), "get note snapshot"));
        if (*found) {
          auto v = (*found)->value();
          if (stored_digest(ByteView(v.data(), v.size())) == m.digest) stored.emplace(v.begin(), v.end());
        }
      }
      if (!stored) continue;  // saved or deleted since: its records are the save's business
      if (auto w = write_note_values(**txn, cell, m.id, *stored, m.head, m.shown); !w)
        return std::unexpected(std::move(w.error()));
      ++written;
    }
  }
  if (written > 0)
    if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit note listings"));
  VAEL_DEBUG(kTarget, "kept note listings", {"written", written}, {"offered", made.size()});
  made.clear();
  return written;
}

}  // namespace

Result<void> NoteStore::for_each_shown(bool with_text, const std::function<void(ShownNote&&)>& visit) const {
  std::vector<MadeRecords> made;
  std::size_t made_bytes = 0;
  std::size_t made_total = 0;
  {
    auto txn = db_->begin_read();
    if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
    auto notes = txn->open_table(kNotesTable);
    if (!notes) {
      if (is_missing_table(notes.error())) return {};
      return std::unexpected(error_from(notes.error(), "open notes table"));
    }
    const auto open_optional = [&](const db::TableSpec& spec) -> Result<std::optional<db::ReadTable>> {
      auto t = txn->open_table(spec);
      if (t) return std::optional<db::ReadTable>(std::move(*t));
      if (is_missing_table(t.error())) return std::optional<db::ReadTable>{};
      return std::unexpected(error_from(t.error(), fmt::format("open {} table", spec.name)));
    };
    auto heads = open_optional(kHeadsTable);
    if (!heads) return std::unexpected(std::move(heads.error()));
    auto listings = open_optional(kListingsTable);
    if (!listings) return std::unexpected(std::move(listings.error()));
    auto texts = open_optional(kTextsTable);
    if (!texts) return std::unexpected(std::move(texts.error()));

    // The note's records when both name its stored head.
    const auto kept = [&](const NoteId& id) -> Result<std::optional<NoteShown>> {
      using R = std::optional<NoteShown>;
      if (!*heads || !*listings || (with_text && !*texts)) return R{};
      StoredDigest head{};
      {
        auto found = (*heads)->get(id.bytes);
        if (!found) return std::unexpected(error_from(found.error(), "get note head"));
        if (!*found) return R{};
        auto v = (*found)->value();
        head = stored_digest(ByteView(v.data(), v.size()));
      }
      auto listing = current_record(cell_, **listings, id, head, decode_listing, "get note listing");
      if (!listing) return std::unexpected(std::move(listing.error()));
      if (!*listing) return R{};
      NoteShown out{std::move((*listing)->second), {}};
      if (with_text) {
        auto text = current_record(cell_, **texts, id, head, decode_search_text, "get note search text");
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return R{};
        out.text = std::move((*text)->second);
      }
      return R(std::move(out));
    };

    auto walked = for_each_entry(
        *notes, "iterate notes table", "read notes table entry", [&](ByteView key, ByteView value) -> Result<void> {
          if (key.size() != 16)
            return std::unexpected(Error(fmt::format("corrupt note id key of {} bytes in store", key.size())));
          ShownNote note;
          std::copy(key.begin(), key.end(), note.id.bytes.begin());
          auto found = kept(note.id);
          if (!found) return std::unexpected(std::move(found.error()));
          if (*found) {
            note.shown = std::move(*found);
            visit(std::move(note));
            return {};
          }
          // Written by a program that keeps no listings, or its records are stale: opened once.
          const StoredDigest digest = stored_digest(value);
          auto snapshot = store::decrypt_value(cell_, value);
          if (!snapshot) {
            note.unreadable = std::move(snapshot.error());
            visit(std::move(note));
            return {};
          }
          auto doc = NoteDoc::from_snapshot(note.id, *snapshot);
          if (!doc) {
            note.unreadable = std::move(doc.error());
            visit(std::move(note));
            return {};
          }
          MadeRecords m{note.id, digest, *doc->head(), *doc->shown()};
          note.shown = m.shown;
          if (!with_text) note.shown->text = {};
          made_bytes += m.bytes();
          made.push_back(std::move(m));
          visit(std::move(note));
          if (made_bytes >= kMadeBatchBytes) {
            made_total += made.size();
            if (auto put = put_made(*db_, cell_, made); !put)
              VAEL_WARN(kTarget, "failed to keep note listings", {"error", put.error().message()});
            made.clear();
            made_bytes = 0;
          }
          return {};
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  made_total += made.size();
  if (auto put = put_made(*db_, cell_, made); !put)
    VAEL_WARN(kTarget, "failed to keep note listings", {"error", put.error().message()});
  if (made_total > 0) VAEL_INFO(kTarget, "made note listings of notes stored without them", {"count", made_total});
  return {};
}

}  // namespace vael::core
