#include "core/store/notes/listings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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
  w.u64(kSearchForm);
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
  // Texts of another form (those written before the form was recorded were
  // only lower-cased) are not current: the note's records are made again.
  auto form = r.u64();
  if (!form || *form != kSearchForm) return std::nullopt;
  if (r.remaining() != 0) return std::nullopt;
  return std::pair{head, std::move(t)};
}

namespace store_detail {

namespace {

// The category index's count of notes, under a key no note id has.
constexpr std::uint8_t kIndexCountKey[] = {'#'};
// What an index entry holds: its presence is the fact.
constexpr std::uint8_t kIndexMark[] = {1};

// The index's count, none when it is not kept (never made, or dropped).
template <class Table>
Result<std::optional<std::uint64_t>> index_count(const CipherCell& cell, const Table& index) {
  auto found = index.get(kIndexCountKey);
  if (!found) return std::unexpected(error_from(found.error(), "get category index count"));
  if (!*found) return std::optional<std::uint64_t>{};
  auto v = (*found)->value();
  auto value = store::decrypt_value(cell, ByteView(v.data(), v.size()));
  if (!value || value->size() != 8) return std::optional<std::uint64_t>{};  // made again
  return std::optional<std::uint64_t>(get_u64_be(*value));
}

Result<void> put_index_count(db::WriteTable& index, const CipherCell& cell, std::uint64_t count) {
  Bytes value;
  put_u64_be(value, count);
  if (auto r = index.insert(kIndexCountKey, store::encrypt_value(cell, value)); !r)
    return std::unexpected(error_from(r.error(), "insert category index count"));
  return {};
}

// Keeps the note's entry in the category index, while the index counts every
// note (a store's first write starts it); one that no longer does (a program that keeps no index wrote notes
// since) is dropped, to be made again by the next listing of categories.
Result<void> keep_category_index(db::WriteTransaction& txn, const CipherCell& cell, const NoteId& id,
                                 std::optional<bool> is_category, NotesChange change) {
  auto index = txn.open_table(kCategoriesTable);
  if (!index) return std::unexpected(error_from(index.error(), "open categories table"));
  auto count = index_count(cell, *index);
  if (!count) return std::unexpected(std::move(count.error()));
  // A store that held no note before this write starts its index here.
  if (!*count && static_cast<std::int64_t>(change.count) - change.added == 0) *count = 0;
  if (!*count) return {};
  const bool counts_every_note = static_cast<std::int64_t>(**count) + change.added == static_cast<std::int64_t>(change.count);
  if (!counts_every_note || !is_category) {  // unknown kind: the index cannot tell
    if (auto r = index->remove(kIndexCountKey); !r)
      return std::unexpected(error_from(r.error(), "remove category index count"));
    return {};
  }
  if (auto r = *is_category ? index->insert(id.bytes, store::encrypt_value(cell, kIndexMark)) : index->remove(id.bytes);
      !r)
    return std::unexpected(error_from(r.error(), "keep category index entry"));
  return put_index_count(*index, cell, change.count);
}

Result<void> remove_records(db::WriteTransaction& txn, const NoteId& id) {
  for (const auto* spec : {&kListingsTable, &kTextsTable}) {
    auto table = txn.open_table(*spec);
    if (!table) return std::unexpected(error_from(table.error(), fmt::format("open {} table", spec->name)));
    if (auto r = table->remove(id.bytes); !r)
      return std::unexpected(error_from(r.error(), fmt::format("remove note from {} table", spec->name)));
  }
  return {};
}

}  // namespace

Result<void> write_note_values(db::WriteTransaction& txn, const CipherCell& cell, const NoteId& id,
                               const Bytes& stored, const std::optional<NoteHead>& head,
                               const std::optional<NoteShown>& shown, NotesChange change) {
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
  if (!head_digest || !shown) {
    if (auto r = remove_records(txn, id); !r) return r;
    return keep_category_index(txn, cell, id, std::nullopt, change);
  }
  {
    auto listings = txn.open_table(kListingsTable);
    if (!listings) return std::unexpected(error_from(listings.error(), "open listings table"));
    if (auto r = listings->insert(id.bytes, store::encrypt_value(cell, encode_listing(*head_digest, shown->listing)));
        !r)
      return std::unexpected(error_from(r.error(), "insert note listing"));
  }
  {
    auto texts = txn.open_table(kTextsTable);
    if (!texts) return std::unexpected(error_from(texts.error(), "open texts table"));
    if (auto r = texts->insert(id.bytes, store::encrypt_value(cell, encode_search_text(*head_digest, shown->text)));
        !r)
      return std::unexpected(error_from(r.error(), "insert note search text"));
  }
  return keep_category_index(txn, cell, id, shown->listing.is_category, change);
}

Result<void> remove_note_records(db::WriteTransaction& txn, const CipherCell& cell, const NoteId& id,
                                 NotesChange change) {
  if (auto r = remove_records(txn, id); !r) return r;
  return keep_category_index(txn, cell, id, false, change);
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

// A record's value as stored, decrypted and decoded by `decode`, when it
// names `head`; none otherwise (a record that does not open is made again).
template <class Decode>
auto current_value(const CipherCell& cell, ByteView stored, const StoredDigest& head, Decode decode)
    -> decltype(decode(ByteView{})) {
  using R = decltype(decode(ByteView{}));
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

// The sealed value under `id` in `table` as current_value reads it.
template <class Table, class Decode>
Result<decltype(std::declval<Decode>()(ByteView{}))> current_record(const CipherCell& cell, const Table& table,
                                                                   const NoteId& id, const StoredDigest& head,
                                                                   Decode decode, const char* context) {
  using R = decltype(decode(ByteView{}));
  auto found = table.get(id.bytes);
  if (!found) return std::unexpected(error_from(found.error(), context));
  if (!*found) return R{};
  auto v = (*found)->value();
  return current_value(cell, ByteView(v.data(), v.size()), head, decode);
}

// A walk over one table in key order that can be moved up to a key, for
// reading several tables of the same keys side by side.
class Cursor {
 public:
  template <class Table>
  static Result<Cursor> over(const Table& table, const char* context) {
    auto it = table.iter();
    if (!it) return std::unexpected(error_from(it.error(), context));
    Cursor c(std::move(*it), context);
    if (auto r = c.step(); !r) return std::unexpected(std::move(r.error()));
    return c;
  }
  // The entry under `key`, none when the table has none; moves past every
  // smaller key. REQUIRES keys asked for ascending.
  Result<const db::RangeEntry*> seek(ByteView key) {
    while (cur_) {
      auto k = cur_->key();
      const int order = compare(ByteView(k.data(), k.size()), key);
      if (order == 0) return &*cur_;
      if (order > 0) break;
      if (auto r = step(); !r) return std::unexpected(std::move(r.error()));
    }
    return static_cast<const db::RangeEntry*>(nullptr);
  }

 private:
  Cursor(db::RangeIter it, const char* context) : it_(std::move(it)), context_(context) {}
  Result<void> step() {
    auto next = it_.next();
    if (!next) return std::unexpected(error_from(next.error(), context_));
    cur_ = std::move(*next);
    return {};
  }
  static int compare(ByteView a, ByteView b) {
    const auto n = std::min(a.size(), b.size());
    if (n > 0)
      if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  db::RangeIter it_;
  const char* context_;
  std::optional<db::RangeEntry> cur_;  // none once the walk is through
};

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
      if (auto w = write_note_values(**txn, cell, m.id, *stored, m.head, m.shown, {0, notes->len()}); !w)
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

    // The note's stored value opened once and its records made: written by
    // a program that keeps no listings, or its records are stale.
    const auto open_and_make = [&](ShownNote& note, ByteView value) {
      const StoredDigest digest = stored_digest(value);
      auto snapshot = store::decrypt_value(cell_, value);
      if (!snapshot) {
        note.unreadable = std::move(snapshot.error());
        visit(std::move(note));
        return;
      }
      auto doc = NoteDoc::from_snapshot(note.id, *snapshot);
      if (!doc) {
        note.unreadable = std::move(doc.error());
        visit(std::move(note));
        return;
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
    };
    const auto id_of = [](ByteView key) -> Result<NoteId> {
      if (key.size() != 16)
        return std::unexpected(Error(fmt::format("corrupt note id key of {} bytes in store", key.size())));
      NoteId id;
      std::copy(key.begin(), key.end(), id.bytes.begin());
      return id;
    };

    // Every writer keeps a head beside each note it stores and removes it
    // with the note, so heads name only stored notes: as many heads as notes
    // name every one. Then the heads, listings and texts are read side by
    // side in key order, and no snapshot is read but those of stale records.
    if (*heads && *listings && (!with_text || *texts) && (*heads)->len() == notes->len()) {
      auto listing_cursor = Cursor::over(**listings, "iterate listings table");
      if (!listing_cursor) return std::unexpected(std::move(listing_cursor.error()));
      std::optional<Cursor> text_cursor;
      if (with_text) {
        auto c = Cursor::over(**texts, "iterate texts table");
        if (!c) return std::unexpected(std::move(c.error()));
        text_cursor.emplace(std::move(*c));
      }
      auto walked = for_each_entry(
          **heads, "iterate heads table", "read heads table entry", [&](ByteView key, ByteView value) -> Result<void> {
            auto id = id_of(key);
            if (!id) return std::unexpected(std::move(id.error()));
            ShownNote note;
            note.id = *id;
            const StoredDigest head = stored_digest(value);
            std::optional<NoteShown> found;
            auto listing = listing_cursor->seek(key);
            if (!listing) return std::unexpected(std::move(listing.error()));
            if (*listing) {
              auto v = (*listing)->value();
              if (auto l = current_value(cell_, ByteView(v.data(), v.size()), head, decode_listing))
                found.emplace(NoteShown{std::move(l->second), {}});
            }
            if (found && with_text) {
              auto text = text_cursor->seek(key);
              if (!text) return std::unexpected(std::move(text.error()));
              std::optional<std::pair<StoredDigest, NoteSearchText>> t;
              if (*text) {
                auto v = (*text)->value();
                t = current_value(cell_, ByteView(v.data(), v.size()), head, decode_search_text);
              }
              if (t) found->text = std::move(t->second);
              else found.reset();
            }
            if (found) {
              note.shown = std::move(found);
              visit(std::move(note));
              return {};
            }
            auto stored = notes->get(key);
            if (!stored) return std::unexpected(error_from(stored.error(), "get note snapshot"));
            if (!*stored)  // a head without its note: only a damaged file holds one
              return std::unexpected(Error(fmt::format("note head without a note for {}", id->to_hex())));
            auto v = (*stored)->value();
            open_and_make(note, ByteView(v.data(), v.size()));
            return {};
          });
      if (!walked) return std::unexpected(std::move(walked.error()));
    } else {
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
            auto id = id_of(key);
            if (!id) return std::unexpected(std::move(id.error()));
            ShownNote note;
            note.id = *id;
            auto found = kept(note.id);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) {
              note.shown = std::move(*found);
              visit(std::move(note));
              return {};
            }
            open_and_make(note, value);
            return {};
          });
      if (!walked) return std::unexpected(std::move(walked.error()));
    }
  }
  made_total += made.size();
  if (auto put = put_made(*db_, cell_, made); !put)
    VAEL_WARN(kTarget, "failed to keep note listings", {"error", put.error().message()});
  if (made_total > 0) VAEL_INFO(kTarget, "made note listings of notes stored without them", {"count", made_total});
  return {};
}

namespace {

// The category documents as the index names them, each with its current
// listing; none when the index is not kept, does not count every note, or
// names a note whose listing is not current or not a category's.
Result<std::optional<std::vector<ShownNote>>> indexed_categories(const db::Database& database,
                                                                 const CipherCell& cell) {
  using R = std::optional<std::vector<ShownNote>>;
  auto txn = database.begin_read();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin read txn"));
  std::optional<db::ReadTable> tables[4];
  const db::TableSpec* specs[4] = {&kNotesTable, &kCategoriesTable, &kHeadsTable, &kListingsTable};
  for (int i = 0; i < 4; ++i) {
    auto t = txn->open_table(*specs[i]);
    if (!t) {
      if (is_missing_table(t.error())) return R{};
      return std::unexpected(error_from(t.error(), fmt::format("open {} table", specs[i]->name)));
    }
    tables[i].emplace(std::move(*t));
  }
  auto& [notes, index, heads, listings] = tables;
  auto count = index_count(cell, *index);
  if (!count) return std::unexpected(std::move(count.error()));
  if (!*count || **count != notes->len()) return R{};
  std::vector<ShownNote> out;
  bool current = true;
  auto walked = for_each_entry(
      *index, "iterate categories table", "read categories table entry", [&](ByteView key, ByteView) -> Result<void> {
        if (!current || key.size() != 16) return {};  // the count's key
        ShownNote note;
        std::copy(key.begin(), key.end(), note.id.bytes.begin());
        auto head = heads->get(key);
        if (!head) return std::unexpected(error_from(head.error(), "get note head"));
        if (!*head) {
          current = false;
          return {};
        }
        auto hv = (*head)->value();
        auto listing = current_record(cell, *listings, note.id, stored_digest(ByteView(hv.data(), hv.size())),
                                      decode_listing, "get note listing");
        if (!listing) return std::unexpected(std::move(listing.error()));
        if (!*listing || !(*listing)->second.is_category) {
          current = false;
          return {};
        }
        note.shown.emplace(NoteShown{std::move((*listing)->second), {}});
        out.push_back(std::move(note));
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!current) return R{};
  return R(std::move(out));
}

// Makes the category index from the listings, in one write transaction, when
// every note has a current one; whether it was made.
Result<bool> make_category_index(const db::Database& database, const CipherCell& cell) {
  auto txn = database.begin_write();
  if (!txn) return std::unexpected(error_from(txn.error(), "begin write txn"));
  std::vector<NoteId> categories;
  std::vector<Bytes> old_keys;
  std::uint64_t count = 0;
  {
    auto notes = (*txn)->open_table(kNotesTable);
    if (!notes) return std::unexpected(error_from(notes.error(), "open notes table"));
    auto heads = (*txn)->open_table(kHeadsTable);
    if (!heads) return std::unexpected(error_from(heads.error(), "open heads table"));
    auto listings = (*txn)->open_table(kListingsTable);
    if (!listings) return std::unexpected(error_from(listings.error(), "open listings table"));
    auto index = (*txn)->open_table(kCategoriesTable);
    if (!index) return std::unexpected(error_from(index.error(), "open categories table"));
    count = notes->len();
    if (heads->len() != count) return false;
    auto cursor = Cursor::over(*listings, "iterate listings table");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    bool current = true;
    auto walked = for_each_entry(*heads, "iterate heads table", "read heads table entry",
                                 [&](ByteView key, ByteView value) -> Result<void> {
                                   if (!current) return {};
                                   auto listing = cursor->seek(key);
                                   if (!listing) return std::unexpected(std::move(listing.error()));
                                   std::optional<std::pair<StoredDigest, NoteListing>> l;
                                   if (*listing) {
                                     auto v = (*listing)->value();
                                     l = current_value(cell, ByteView(v.data(), v.size()), stored_digest(value),
                                                       decode_listing);
                                   }
                                   if (!l || key.size() != 16) {
                                     current = false;
                                     return {};
                                   }
                                   if (l->second.is_category) {
                                     NoteId id;
                                     std::copy(key.begin(), key.end(), id.bytes.begin());
                                     categories.push_back(id);
                                   }
                                   return {};
                                 });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!current) return false;  // dropped uncommitted
    auto listed = for_each_entry(*index, "iterate categories table", "read categories table entry",
                                 [&](ByteView key, ByteView) -> Result<void> {
                                   old_keys.emplace_back(key.begin(), key.end());
                                   return {};
                                 });
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const auto& k : old_keys)
      if (auto r = index->remove(k); !r) return std::unexpected(error_from(r.error(), "remove category index entry"));
    for (const auto& id : categories)
      if (auto r = index->insert(id.bytes, store::encrypt_value(cell, kIndexMark)); !r)
        return std::unexpected(error_from(r.error(), "insert category index entry"));
    if (auto r = put_index_count(*index, cell, count); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto c = (*txn)->commit(); !c) return std::unexpected(error_from(c.error(), "commit category index"));
  VAEL_INFO(kTarget, "made the category index", {"categories", categories.size()}, {"notes", count});
  return true;
}

}  // namespace

Result<void> NoteStore::for_each_category(const std::function<void(ShownNote&&)>& visit) const {
  auto indexed = indexed_categories(*db_, cell_);
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (*indexed) {
    for (auto& note : **indexed) visit(std::move(note));
    return {};
  }
  bool all_readable = true;
  auto walked = for_each_shown(false, [&](ShownNote&& note) {
    all_readable = all_readable && note.shown.has_value();
    visit(std::move(note));
  });
  if (!walked) return walked;
  // A note that cannot be read might be a category: the index waits for it.
  if (all_readable)
    if (auto made = make_category_index(*db_, cell_); !made)
      VAEL_WARN(kTarget, "failed to make the category index", {"error", made.error().message()});
  return {};
}

}  // namespace vael::core
