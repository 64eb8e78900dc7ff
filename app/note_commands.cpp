// The note, attachment and category commands. Each document lives for one
// command, but for the one "save_note" keeps open for its next save while
// the store still holds what it saved; changing commands hold the note's
// lock from load to save, so a sync session cannot store the note in
// between and be overwritten.

#include <algorithm>

#include "app/command_support.hpp"
#include "core/note/note_doc.hpp"
#include "core/note/note_text.hpp"
#include "core/sync/engine.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/net/endpoint_id.hpp"

namespace vael::app {

namespace {

const core::NoteStore& store_of(const AppState& s) { return s.engine->note_store(); }

// What the list and search show of every stored note, in id order, from the
// records the store keeps beside each note; notes that cannot be opened are
// skipped with a warning (one bad note must not hide every note) and named
// in `skipped`.
// With `categories`, only category documents need be visited.
enum class Walk { notes, categories };
template <class Visit>
std::expected<void, Error> for_each_shown(const AppState& state, bool with_text, std::vector<SkippedNote>& skipped,
                                          Visit&& visit, Walk walk = Walk::notes) {
  // Gets the documents of the walk, opened or not. Both visitors move strings out of `note.shown`,
  // which is why it is passed on as a mutable reference.
  const auto each = [&](core::ShownNote&& note) {
    if (!note.shown) {
      SkippedNote s{note.id.to_hex(), note.unreadable ? note.unreadable->message() : std::string()};
      VAEL_WARN(kCommandTarget, "skipping a note that cannot be opened", {"note_id", s.id}, {"error", s.error});
      skipped.push_back(std::move(s));
      return;
    }
    visit(note.id, *note.shown);
  };
  // `with_text` counts only for the full walk; the category walk does not take it.
  auto walked = walk == Walk::categories ? store_of(state).for_each_category(each)
                                         : store_of(state).for_each_shown(with_text, each);
  if (!walked) return fail(failed("list notes: ", walked.error()));
  return {};
}

// A listing of `command`: answered by its tag alone while the page holds the
// result of the tag it has now (the notes skipped last time are logged
// again), else made by `make`, which fills in what it skipped.
template <class Make>
Listing listing(const CommandInput& in, std::string_view command, std::string_view query, Make&& make) {
  ListingTags& tags = *in.state->listing_tags;
  auto tag = tags.tag(store_of(*in.state), query);
  // With no tag to compare, as when the last commit cannot be read, the listing is made anew.
  if (tag && in.held == *tag) {
    for (const SkippedNote& s : tags.skipped(command))
      VAEL_WARN(kCommandTarget, "skipping a note that cannot be opened", {"note_id", s.id}, {"error", s.error});
    // An unset answer says that the page's own result stands; the notes are not read at all.
    return {std::nullopt, std::move(*tag)};
  }
  std::vector<SkippedNote> skipped;
  Answer made = make(skipped);
  // A failed listing carries no tag and leaves the skipped notes of the last good run in place, so
  // the error is not taken for a result that can stand.
  if (!made) return {std::move(made), {}};
  tags.set_skipped(command, std::move(skipped));
  return {std::move(made), tag.value_or(std::string())};
}

// Consumes the listing: title, preview and categories are moved out, so the caller must have read
// what it needs before. One author gives `multi_author` false, two or more give true.
NoteSummary summary_of(const core::NoteId& id, core::NoteListing&& l) {
  NoteSummary s;
  s.id = id.to_hex();
  s.title = std::move(l.title);
  s.updated_at = l.updated_at;
  s.preview = std::move(l.preview);
  s.multi_author = l.authors.size() >= 2;
  s.categories = std::move(l.categories);
  return s;
}

// Newest first; ties keep id order.
void sort_newest_first(std::vector<NoteSummary>& list) {
  // Notes a, b, c in id order with times 5, 9, 5 come out as b, a, c; a plain sort could swap a
  // and c.
  std::stable_sort(list.begin(), list.end(),
                   [](const NoteSummary& a, const NoteSummary& b) { return a.updated_at > b.updated_at; });
}

// Every stored note but categories whose search text `keep` accepts, newest first.
template <class Keep>
std::expected<std::vector<NoteSummary>, Error> list_note_summaries(const AppState& state, bool with_text,
                                                                   std::vector<SkippedNote>& skipped, Keep&& keep) {
  std::vector<NoteSummary> out;
  auto walked = for_each_shown(state, with_text, skipped, [&](const core::NoteId& id, core::NoteShown& shown) {
    // `keep` looks at the texts before summary_of takes the listing apart. When `with_text` is
    // false, `keep` must not depend on them, since the store was not asked for them.
    if (shown.listing.is_category || !keep(shown.text)) return;
    out.push_back(summary_of(id, std::move(shown.listing)));
  });
  if (!walked) return std::unexpected(walked.error());
  sort_newest_first(out);
  return out;
}

// REQUIRES a note loaded with its lock held: the guard is dereferenced without a check, and it is
// empty after Lock::none.
Result<void> save(const AppState& state, LoadedNote& note) { return store_of(state).save_note(*note.doc, *note.guard); }

struct CreateTexts {
  const char* create_context;
  const char* save_context;
  const char* created_event;  // INFO, with `id`
  const char* wake_event;     // DEBUG, with `id`
};

// A new note or category: attributed, stored under its own lock, announced.
std::expected<core::NoteId, Error> create_document(const AppState& state,
                                                   Result<std::unique_ptr<core::NoteDoc>> made,
                                                   const CreateTexts& texts) {
  if (!made) return fail(failed(texts.create_context, made.error()));
  core::NoteDoc& doc = **made;
  doc.set_device_peer(state.engine->peer_id());
  const core::NoteId id = doc.note_id();
  {
    // The guard lives only for the save. It is gone before live sync is woken, so a session that
    // wants to store this note need not wait for it.
    auto guard = store_of(state).lock_note(id);
    if (auto saved = store_of(state).save_note(doc, guard); !saved)
      return fail(failed(texts.save_context, saved.error()));
  }
  const std::string text = id.to_hex();
  VAEL_INFO(kCommandTarget, texts.created_event, {"id", text});
  wake_live_sync(state, {id}, texts.wake_event, text);
  return id;
}

// Labels each author of the body: this device, a known peer, or an unknown one. Authors are
// numbers while peers are stored by endpoint id, so a peer's endpoint id is turned into its author
// number and compared.
std::vector<Author> authors_of(const AppState& state, const core::NoteDoc& doc) {
  auto peers = state.engine->peer_store().list();
  if (!peers) {
    VAEL_WARN(kCommandTarget, "failed to list peers for author labels", {"error", peers.error().message()});
    // With an empty list, other devices are labelled as unknown, but the note can still be shown.
    peers = std::vector<core::Peer>{};
  }
  const std::uint64_t you = state.engine->peer_id();
  std::vector<Author> out;
  for (std::uint64_t author : doc.body_authors()) {
    Author a{author, {}, false, std::nullopt};
    if (author == you) {
      a.label = "you";
      a.is_you = true;
      a.endpoint_id = state.engine->endpoint_id().to_string();
    } else {
      for (const core::Peer& p : *peers) {
        auto id = net::parse_endpoint_id(p.endpoint_id);
        if (!id || core::peer_id_of(*id) != author) continue;
        // An endpoint id starting "3fa9c0d2e1" gives "peer 3fa9c0d2…"; the full id goes along in
        // `endpoint_id`.
        a.label = "peer " + p.endpoint_id.substr(0, 8) + "\u2026";
        a.endpoint_id = p.endpoint_id;
        break;
      }
      if (!a.endpoint_id) a.label = "unknown device " + std::to_string(author);
    }
    out.push_back(std::move(a));
  }
  return out;
}

NoteRecord record_of(const AppState& state, const core::NoteId& id, const core::NoteDoc& doc) {
  NoteRecord r;
  r.id = id.to_hex();
  r.title = doc.title();
  r.body = doc.body();
  r.updated_at = doc.meta_i64("updated_at");
  r.authors = authors_of(state, doc);
  r.attachments = doc.attachments();
  r.categories = doc.category_ids();
  return r;
}

}  // namespace

// Tells three failures apart: a malformed id (InvalidInput), a failed read or opening, and a note
// that is not there (NotFound). With Lock::hold the guard travels in the result, so the lock lasts
// as long as the LoadedNote does or until its guard is reset; an error return after locking
// releases it.
std::expected<LoadedNote, Error> load_note_command(const AppState& state, std::string_view id_text, Lock lock) {
  auto id = core::NoteId::parse_hex(id_text);
  if (!id) return fail(failed(ErrorKind::InvalidInput, "invalid note id: ", id.error()));
  LoadedNote out{*id, std::nullopt, nullptr};
  if (lock == Lock::hold) out.guard.emplace(store_of(state).lock_note(*id));
  auto loaded = load_note(store_of(state), *state.notes, *id);
  if (!loaded) return fail(failed("load note: ", loaded.error().error));
  if (!*loaded) return fail(ErrorKind::NotFound, "note not found");
  out.doc = std::move(**loaded);
  return out;
}

// As load_note_command with the lock held, but taking the note the last save
// kept open while the store still holds what that save stored.
std::expected<LoadedNote, Error> open_for_save(const AppState& state, std::string_view id_text) {
  auto id = core::NoteId::parse_hex(id_text);
  if (!id) return fail(failed(ErrorKind::InvalidInput, "invalid note id: ", id.error()));
  LoadedNote out{*id, store_of(state).lock_note(*id), nullptr};
  // The digest is read with the lock already held, so it still names the stored value when the
  // document is taken and when it is saved.
  auto stored = store_of(state).stored_digest_of(*id);
  if (!stored) return fail(failed("load note: ", stored.error()));
  if (!*stored) {
    state.kept->forget();
    return fail(ErrorKind::NotFound, "note not found");
  }
  // Null on the first save, after a save of another note, and when the stored value has changed
  // since; the note is then opened from the store. A taken document is no longer kept, so if the
  // save fails on the way, its half-made changes are dropped with it and the next save starts from
  // the store.
  out.doc = state.kept->take(*id, **stored);
  if (out.doc) return out;
  auto loaded = load_note(store_of(state), *state.notes, *id);
  if (!loaded) return fail(failed("load note: ", loaded.error().error));
  if (!*loaded) return fail(ErrorKind::NotFound, "note not found");
  out.doc = std::move(**loaded);
  return out;
}

// Notes and categories share one kind of id and one store, so without this check a note could be
// renamed or deleted as a category. A load error passes through as it is, and a refused note gives
// up its lock on return.
std::expected<LoadedNote, Error> load_category_note(const AppState& state, std::string_view id_text) {
  auto note = load_note_command(state, id_text, Lock::hold);
  if (note && !note->doc->is_category()) return fail(ErrorKind::InvalidInput, "not a category");
  return note;
}

void wake_live_sync(const AppState& state, const std::vector<core::NoteId>& ids) {
  // Counted before the run it wakes asks what its peers' sessions carried.
  state.engine->live().notify_local_change(ids);
  state.live_trigger->notify_one();
}

void wake_live_sync(const AppState& state, const std::vector<core::NoteId>& ids, const char* event,
                    std::string_view id) {
  wake_live_sync(state, ids);
  VAEL_DEBUG(kCommandTarget, event, {"id", id});
}

// ---- notes ----

Listing list_notes_command(const CommandInput& in) {
  VAEL_INFO(kCommandTarget, "cmd: list_notes");
  return listing(in, "list_notes", "", [&](std::vector<SkippedNote>& skipped) -> Answer {
    auto list = list_note_summaries(*in.state, false, skipped, [](const core::NoteSearchText&) { return true; });
    if (!list) return fail(list.error());
    return array_of(*list);
  });
}

Listing search_notes_command(const CommandInput& in) {
  const std::string& query = str_arg(in, "query");
  VAEL_INFO(kCommandTarget, "cmd: search_notes", {"query_len", query.size()});
  // The tag is made from this form and not from the query as typed, so queries with the same form
  // share one result.
  const std::string needle = core::search_form(query);
  return listing(in, "search_notes", needle, [&](std::vector<SkippedNote>& skipped) -> Answer {
    // An empty needle would be found in any text; knowing it beforehand spares asking the walk for
    // the texts.
    const bool everything = needle.empty();
    // The texts are kept lower-cased: only the needle is looked for.
    const auto hit = [&](const std::string& text) { return text.find(needle) != std::string::npos; };
    auto list = list_note_summaries(*in.state, !everything, skipped, [&](const core::NoteSearchText& t) {
      return everything || hit(t.title) || hit(t.preview) || hit(t.body);
    });
    if (!list) return fail(list.error());
    return array_of(*list);
  });
}

Answer get_note_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  VAEL_INFO(kCommandTarget, "cmd: get_note", {"id", id_text});
  // Nothing is written back, so no lock is taken.
  auto note = load_note_command(*in.state, id_text, Lock::none);
  if (!note) return fail(note.error());
  NoteRecord r = record_of(*in.state, note->id, *note->doc);
  // The body handed out becomes the base for a later save that sends none of its own; save_note
  // works out the page's edits against it.
  in.state->bases->remember(note->id, r.body);
  return to_json(r);
}

Answer create_note_command(const CommandInput& in) {
  const std::string& title = str_arg(in, "title");
  VAEL_INFO(kCommandTarget, "cmd: create_note", {"title_len", title.size()});
  auto id = create_document(*in.state, in.state->notes->create(title),
                            {"create note: ", "save note: ", "note created", "live sync triggered by note create"});
  if (!id) return fail(id.error());
  // The page starts a new note from an empty body, so a first save without a base is merged as an
  // edit of "", not set whole.
  in.state->bases->remember(*id, "");
  return id->to_hex();
}

Answer save_note_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  const std::string& title = str_arg(in, "title");
  const std::string& body = str_arg(in, "body");
  VAEL_INFO(kCommandTarget, "cmd: save_note", {"id", id_text}, {"title_len", title.size()}, {"body_len", body.size()});
  // The text the page's edit started from, when it says.
  const auto sent_base = in.args.find("base");
  // A null `base` counts as none. Another type that is no string is refused here, before the note
  // is locked or the kept document taken.
  const bool has_base = sent_base != in.args.end() && !sent_base->is_null();
  if (has_base && !sent_base->is_string())
    return fail(ErrorKind::InvalidInput,
                std::string("invalid args `base` for command `save_note`: expected a string, got ") +
                    sent_base->type_name());
  auto note = open_for_save(*in.state, id_text);
  if (!note) return fail(note.error());
  core::NoteDoc& doc = *note->doc;
  // Set before the first change, so that the edits below count as this device's; authors_of
  // compares the same peer id to label an author "you".
  doc.set_device_peer(in.state->engine->peer_id());
  if (auto r = doc.set_title(title); !r) return fail(failed("set title: ", r.error()));
  // Only the page's own edits, against that base or else the text it was last
  // handed, so that what was merged into the stored body meanwhile survives;
  // with neither the page's text is taken whole.
  const auto base = has_base ? std::optional<std::string>(sent_base->get<std::string>()) : in.state->bases->base(note->id);
  // With base "ab", page text "abc" and a stored "xab", merging carries over only the added "c"
  // and gives "xabc"; setting the text whole would lose the "x".
  Result<void> body_set = base ? doc.merge_body(*base, body) : doc.set_body(body);
  if (!body_set) return fail(failed("set body: ", body_set.error()));
  // Receives the digest of the value this save stores. Kept with the document, it is what the next
  // save compares with the store's digest.
  core::StoredDigest written{};
  if (auto saved = store_of(*in.state).save_note(doc, *note->guard, &written); !saved)
    return fail(failed("save note: ", saved.error()));
  in.state->bases->remember(note->id, body);
  // The store holds more than was sent: the page is shown what it holds.
  Answer answer = nullptr;
  // A merged "xabc" differs from the "abc" sent, so the page gets the whole record; equal texts
  // answer null. The record has to be made here, before the document is handed over.
  if (doc.body() != body) answer = to_json(record_of(*in.state, note->id, doc));
  // Still under the note's lock: the next save of this note waits for it and then finds the
  // document kept. From here on KeptNote owns it and another thread may take it, so `doc` must not
  // be used any more.
  in.state->kept->keep(std::move(note->doc), written);
  note->guard.reset();
  wake_live_sync(*in.state, {note->id}, "live sync triggered by note save", id_text);
  return answer;
}

Answer delete_note_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  VAEL_INFO(kCommandTarget, "cmd: delete_note", {"id", id_text});
  auto id = core::NoteId::parse_hex(id_text);
  if (!id) return fail(failed("invalid note id: ", id.error()));
  {
    // The note is deleted by its id without being opened, so one that cannot be decrypted does not
    // fail here for that. A document kept open for it needs no care: the next save compares
    // digests before using it.
    auto guard = store_of(*in.state).lock_note(*id);
    auto deleted = store_of(*in.state).delete_note(*id, guard);
    if (!deleted) return fail(failed("delete note: ", deleted.error()));
  }
  in.state->bases->forget(*id);
  wake_live_sync(*in.state, {*id}, "live sync triggered by note delete", id_text);
  return nullptr;
}

// ---- attachments ----

Answer add_attachment_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  const std::string& name = str_arg(in, "name");
  const std::string& mime = str_arg(in, "mime");
  const std::string& data = str_arg(in, "dataBase64");
  VAEL_INFO(kCommandTarget, "cmd: add_attachment", {"id", id_text}, {"name_len", name.size()}, {"mime", mime});
  auto bytes = crypto::base64_decode(data, crypto::kBase64Standard);
  if (!bytes) return fail(ErrorKind::InvalidInput, "invalid base64 attachment data: " + bytes.error().message());
  // The limit is on the decoded bytes, and exactly MAX_BLOB_BYTES still passes.
  if (bytes->size() > core::MAX_BLOB_BYTES)
    return fail(ErrorKind::InvalidInput,
                "attachment of " + std::to_string(bytes->size()) + " bytes exceeds the 32 MiB cap");
  // Refused texts store no blob either.
  if (auto ok = core::NoteDoc::check_attachment_texts(name, mime, ""); !ok)
    return fail(failed("add attachment ref: ", ok.error()));
  auto note = load_note_command(*in.state, id_text, Lock::hold);
  if (!note) return fail(note.error());
  note->doc->set_device_peer(in.state->engine->peer_id());
  // The blob comes after the checks of the input and after the note is found, so a refused call
  // stores none. It comes before the reference, so the note is not saved naming a blob that failed
  // to store.
  auto hash = store_of(*in.state).put_blob(*bytes);
  if (!hash) return fail(failed("store blob: ", hash.error()));
  core::AttachmentRef a{{}, name, mime, static_cast<std::int64_t>(bytes->size()), hash->to_hex()};
  auto attachment_id = note->doc->add_attachment(a.name, a.mime, a.size, a.hash);
  if (!attachment_id) return fail(failed("add attachment ref: ", attachment_id.error()));
  a.id = std::move(*attachment_id);
  if (auto saved = save(*in.state, *note); !saved) return fail(failed("save note: ", saved.error()));
  wake_live_sync(*in.state, {note->id});
  VAEL_INFO(kCommandTarget, "attachment added; live sync triggered", {"id", id_text}, {"attachment_id", a.id},
            {"bytes", a.size});
  return to_json(a);
}

Answer get_attachment_data_command(const CommandInput& in) {
  const std::string& hash_text = str_arg(in, "hash");
  VAEL_DEBUG(kCommandTarget, "cmd: get_attachment_data", {"hash", hash_text});
  auto hash = core::BlobHash::parse_hex(hash_text);
  if (!hash) return fail(failed(ErrorKind::InvalidInput, "invalid blob hash: ", hash.error()));
  auto blob = store_of(*in.state).get_blob(*hash);
  if (!blob) return fail(failed("load blob: ", blob.error()));
  // A reference can reach this device ahead of its blob, so a missing blob gets an answer of its
  // own, apart from a failed read.
  if (!*blob) return fail(ErrorKind::NotFound, "attachment data not found (not synced yet?)");
  return crypto::base64_encode(**blob, crypto::kBase64Standard);
}

Answer delete_attachment_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  const std::string& attachment_id = str_arg(in, "attachmentId");
  VAEL_INFO(kCommandTarget, "cmd: delete_attachment", {"id", id_text}, {"attachment_id", attachment_id});
  auto note = load_note_command(*in.state, id_text, Lock::hold);
  if (!note) return fail(note.error());
  note->doc->set_device_peer(in.state->engine->peer_id());
  // Only the reference goes; this command does not touch the blob in the store.
  auto removed = note->doc->remove_attachment(attachment_id);
  if (!removed) return fail(failed("remove attachment ref: ", removed.error()));
  // Returned before the save, so an unknown attachment id neither writes the note nor wakes sync.
  if (!*removed) return fail(ErrorKind::NotFound, "attachment not found on this note");
  if (auto saved = save(*in.state, *note); !saved) return fail(failed("save note: ", saved.error()));
  wake_live_sync(*in.state, {note->id});
  VAEL_DEBUG(kCommandTarget, "live sync triggered by attachment delete", {"id", id_text},
             {"attachment_id", attachment_id});
  return nullptr;
}

// ---- categories ----

Listing list_categories_command(const CommandInput& in) {
  VAEL_INFO(kCommandTarget, "cmd: list_categories");
  return listing(in, "list_categories", "", [&](std::vector<SkippedNote>& skipped) -> Answer {
    struct Keyed {
      std::string key;
      CategoryRecord record;
    };
    std::vector<Keyed> found;
    auto walked = for_each_shown(*in.state, false, skipped, [&](const core::NoteId& id, core::NoteShown& shown) {
      if (!shown.listing.is_category) return;
      CategoryRecord c{id.to_hex(), std::move(shown.listing.title), shown.listing.updated_at};
      // The braces are evaluated from left to right: the key is made from the name before `c` is
      // moved away.
      found.push_back({core::lower_case(c.name), std::move(c)});
    }, Walk::categories);
    if (!walked) return fail(walked.error());
    // "Zoo" and "apple" come out as "apple", "Zoo"; comparing the names as written would put the
    // capital first. Equal keys stay in the order of the walk.
    std::stable_sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    Json out = Json::array();
    for (const auto& k : found) out.push_back(to_json(k.record));
    return out;
  });
}

Answer create_category_command(const CommandInput& in) {
  const std::string& name = str_arg(in, "name");
  VAEL_INFO(kCommandTarget, "cmd: create_category", {"name_len", name.size()});
  auto id = create_document(*in.state, in.state->notes->new_category(name),
                            {"create category: ", "save category: ", "category created",
                             "live sync triggered by category create"});
  if (!id) return fail(id.error());
  return id->to_hex();
}

Answer rename_category_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  const std::string& name = str_arg(in, "name");
  VAEL_INFO(kCommandTarget, "cmd: rename_category", {"id", id_text}, {"name_len", name.size()});
  auto cat = load_category_note(*in.state, id_text);
  if (!cat) return fail(cat.error());
  cat->doc->set_device_peer(in.state->engine->peer_id());
  // The name is the document's title. Notes refer to the category by id, so none of them has to
  // change.
  if (auto r = cat->doc->set_title(name); !r) return fail(failed("rename category: ", r.error()));
  if (auto saved = save(*in.state, *cat); !saved) return fail(failed("save category: ", saved.error()));
  wake_live_sync(*in.state, {cat->id}, "live sync triggered by category rename", id_text);
  return nullptr;
}

Answer delete_category_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  VAEL_INFO(kCommandTarget, "cmd: delete_category", {"id", id_text});
  // Outlives the block below, whose end releases the category's lock before the loop starts
  // locking notes one at a time.
  core::NoteId category{};
  {
    auto cat = load_category_note(*in.state, id_text);
    if (!cat) return fail(cat.error());
    category = cat->id;
    auto deleted = store_of(*in.state).delete_note(category, *cat->guard);
    if (!deleted) return fail(failed("delete category: ", deleted.error()));
  }
  const std::string key = category.to_hex();
  std::vector<core::NoteId> changed{category};

  auto ids = store_of(*in.state).list_note_ids();
  if (!ids) return fail(failed("list notes: ", ids.error()));
  for (const core::NoteId& id : *ids) {
    auto guard = store_of(*in.state).lock_note(id);
    auto loaded = load_note(store_of(*in.state), *in.state->notes, id);
    if (!loaded) return fail(failed("load note " + id.to_hex() + ": ", loaded.error().error));
    // A note may have been deleted between the listing of the ids and its lock, which gives an
    // empty result here. Other categories are passed over.
    if (!*loaded || (**loaded)->is_category()) continue;
    core::NoteDoc& doc = ***loaded;
    const auto members = doc.category_ids();
    // A note outside the category is not saved: it causes no new commit and is not announced to
    // sync.
    if (std::find(members.begin(), members.end(), key) == members.end()) continue;
    doc.set_device_peer(in.state->engine->peer_id());
    if (auto r = doc.remove_category(key); !r)
      return fail(failed("remove category from note " + id.to_hex() + ": ", r.error()));
    if (auto saved = store_of(*in.state).save_note(doc, guard); !saved)
      return fail(failed("save note " + id.to_hex() + ": ", saved.error()));
    changed.push_back(id);
  }
  wake_live_sync(*in.state, changed, "live sync triggered by category delete", id_text);
  return nullptr;
}

// Makes the note's categories equal to the list sent by applying only the differences. With {a, b}
// stored and {b, c} sent, c is added, a is removed and b is not touched.
Answer set_note_categories_command(const CommandInput& in) {
  const std::string& id_text = str_arg(in, "id");
  const Json& wanted = in.args.at("categoryIds");
  VAEL_INFO(kCommandTarget, "cmd: set_note_categories", {"id", id_text}, {"count", wanted.size()});
  auto note = load_note_command(*in.state, id_text, Lock::hold);
  if (!note) return fail(note.error());
  core::NoteDoc& doc = *note->doc;
  doc.set_device_peer(in.state->engine->peer_id());
  // Holds the categories from before the changes: both loops compare with it, so one added by the
  // first loop is not looked at by the second.
  const auto current = doc.category_ids();
  const auto in_current = [&](const std::string& k) { return std::find(current.begin(), current.end(), k) != current.end(); };
  bool changed = false;
  for (const auto& w : wanted) {
    const auto& key = w.get_ref<const std::string&>();
    if (in_current(key)) continue;
    if (auto r = doc.add_category(key); !r) return fail(failed("add note to category: ", r.error()));
    changed = true;
  }
  for (const auto& key : current) {
    const bool kept = std::any_of(wanted.begin(), wanted.end(),
                                  [&](const Json& w) { return w.get_ref<const std::string&>() == key; });
    if (kept) continue;
    if (auto r = doc.remove_category(key); !r) return fail(failed("remove note from category: ", r.error()));
    changed = true;
  }
  // The note already had the categories sent. Without a save there is no new commit, so this call
  // outdates no listing the page holds, and sync is not woken.
  if (!changed) return nullptr;
  if (auto saved = save(*in.state, *note); !saved) return fail(failed("save note: ", saved.error()));
  wake_live_sync(*in.state, {note->id}, "live sync triggered by category change", id_text);
  return nullptr;
}

}  // namespace vael::app
