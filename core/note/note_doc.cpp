/*
 * Keeps a note as a CRDT document: a meta map, a body text, and maps of category memberships and
 * attachment references. User edits change a container, stamp updated_at through touch() and
 * commit last, so the change and its time go out together. Strings from callers are checked for
 * UTF-8 before they are written. Readers rebuild their answer from the document on each call and
 * skip or default entries of the wrong type, since a peer may have written them. NoteDocs builds
 * the same notes on the heap and gives each one its body diff limit.
 */
#include "core/note/note_doc.hpp"

#include <chrono>
#include <set>

#include "core/note/note_text.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {

constexpr const char* kTarget = "vael_core::note";
constexpr std::string_view kCategoryKind = "category";

using crdt::RuvoValue;

Error engine_error(const crdt::CrdtError& e, std::string context) { return error_from(e, std::move(context)); }

// The entries of a root map with every child container as its value.
crdt::ValueMap deep_entries(const crdt::MapHandler& map) {
  // The deep value turns nested containers into plain values, so callers read child maps without
  // handlers. The map is returned by value because v ends with this function.
  RuvoValue v = crdt::get_deep_value(map.handler());
  if (const auto* m = v.as_map()) return m->get();
  return {};
}

// Null means either that the key is absent or that its value is not a string. The result points
// into data the map holds, so it must not be used after the map is gone.
const std::string* text_of(const crdt::ValueMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  const auto* s = it->second.as_string();
  return s ? s->p.get() : nullptr;
}

const std::int64_t* int_of(const crdt::ValueMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.as_i64();
}

// The engine stores any bytes, but cannot decode a snapshot whose strings
// are not UTF-8, so such a text must never reach it.
Result<void> require_utf8(std::string_view text, std::string_view what, std::string context) {
  if (is_valid_utf8(text)) return {};
  return std::unexpected(Error(std::string(what) + " is not valid UTF-8").context(std::move(context)));
}

}  // namespace

std::int64_t system_unix_secs() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 instead of a negative time.
  return secs > 0 ? static_cast<std::int64_t>(secs) : 0;
}

// new_note and from_snapshot both come through here, so auto commit is on before the first insert
// or import. The editing methods open no transaction themselves and just call commit().
NoteDoc::NoteDoc(NoteId id, NoteClock clock) : id_(id), clock_(std::move(clock)) { doc_.start_auto_commit(); }

Result<NoteDoc> NoteDoc::new_note(const NoteId& id, std::string_view title, NoteClock clock) {
  if (auto ok = require_utf8(title, "title", "insert meta title"); !ok) return std::unexpected(std::move(ok.error()));
  NoteDoc note(id, std::move(clock));
  // The clock is read once so that created_at and updated_at of a new note are equal.
  const std::int64_t now = note.now();
  auto meta = note.meta();
  if (auto r = meta.insert("title", RuvoValue::from_string(std::string(title))); !r)
    return std::unexpected(engine_error(r.error(), "insert meta title"));
  if (auto r = meta.insert("created_at", RuvoValue::from_i64(now)); !r)
    return std::unexpected(engine_error(r.error(), "insert meta created_at"));
  if (auto r = meta.insert("updated_at", RuvoValue::from_i64(now)); !r)
    return std::unexpected(engine_error(r.error(), "insert meta updated_at"));
  note.doc_.commit();
  VAEL_DEBUG(kTarget, "created note", {"note_id", id.to_hex()}, {"title_len", title.size()});
  return note;
}

Result<NoteDoc> NoteDoc::create(std::string_view title, NoteClock clock) {
  auto id = NoteId::generate();
  if (!id) return std::unexpected(std::move(id.error()));
  return new_note(*id, title, std::move(clock));
}

Result<NoteDoc> NoteDoc::new_category(std::string_view name, NoteClock clock) {
  // new_note checks the same string again, but would call it "title"; checking here first makes
  // the error say "category name".
  if (auto ok = require_utf8(name, "category name", "insert meta title"); !ok)
    return std::unexpected(std::move(ok.error()));
  auto note = create(name, std::move(clock));
  if (!note) return note;
  // A category is an ordinary note with this extra meta entry, which is_category() looks for. It
  // goes into a second commit, after the one new_note made.
  if (auto r = note->meta().insert("kind", RuvoValue::from_string(std::string(kCategoryKind))); !r)
    return std::unexpected(engine_error(r.error(), "insert meta kind"));
  note->doc_.commit();
  VAEL_DEBUG(kTarget, "created category", {"category_id", note->id_.to_hex()}, {"name_len", name.size()});
  return note;
}

Result<NoteDoc> NoteDoc::from_snapshot(const NoteId& id, ByteView bytes, NoteClock clock) {
  NoteDoc note(id, std::move(clock));
  // Empty bytes are no error: nothing is imported and the note stays blank, so title() gives
  // "untitled" and meta_i64() gives 0.
  if (!bytes.empty())
    if (auto r = note.doc_.import(bytes); !r)
      return std::unexpected(engine_error(r.error(), "import snapshot for note " + id.to_hex()));
  VAEL_DEBUG(kTarget, "opened note from snapshot", {"note_id", id.to_hex()}, {"bytes", bytes.size()});
  return note;
}

Result<Bytes> NoteDoc::export_snapshot() {
  auto blob = doc_.export_blob(crdt::ExportMode::snapshot());
  if (!blob) return std::unexpected(error_from(blob.error(), "export snapshot for note " + id_.to_hex()));
  return std::move(*blob);
}

std::expected<std::vector<std::uint8_t>, crdt::CrdtError> NoteDoc::export_updates(
    const crdt::VersionVector& from) const {
  auto blob = doc_.export_blob(crdt::ExportMode::updates(from));
  // The exchange interface speaks CrdtError, so the export error is rewrapped and just its message
  // survives.
  if (!blob) return std::unexpected(crdt::CrdtError::unknown(blob.error().message()));
  return std::move(*blob);
}

// Merging a peer's operations does not call touch(): updated_at changes here only if the blob
// itself carries a new value.
std::expected<void, crdt::CrdtError> NoteDoc::import(std::span<const std::uint8_t> blob) {
  auto r = doc_.import(blob);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The fallback covers an absent title and one that is not a string; a stored empty title comes
// back empty.
std::string NoteDoc::title() const {
  auto v = meta().get_value_of_key("title");
  if (v)
    if (const auto* s = v->as_string()) return std::string(s->str());
  return "untitled";
}

std::string NoteDoc::body() const { return body_text().to_string(); }

// A missing key, a value of another type and a stored 0 all give 0, so callers cannot tell them
// apart.
std::int64_t NoteDoc::meta_i64(std::string_view key) const {
  auto v = meta().get_value_of_key(key);
  if (v)
    if (const auto* i = v->as_i64()) return *i;
  return 0;
}

bool NoteDoc::is_category() const {
  auto v = meta().get_value_of_key("kind");
  const auto* s = v ? v->as_string() : nullptr;
  return s && s->str() == kCategoryKind;
}

// Leaves the commit to the caller, which must make it afterwards so that the new time lands with
// the edit it belongs to.
Result<void> NoteDoc::touch() {
  if (auto r = meta().insert("updated_at", RuvoValue::from_i64(now())); !r)
    return std::unexpected(engine_error(r.error(), "bump updated_at"));
  return {};
}

Result<void> NoteDoc::set_title(std::string_view title) {
  if (auto ok = require_utf8(title, "title", context("set title")); !ok) return ok;
  if (auto r = meta().insert("title", RuvoValue::from_string(std::string(title))); !r)
    return std::unexpected(engine_error(r.error(), context("set title")));
  if (auto t = touch(); !t) return t;
  doc_.commit();
  VAEL_DEBUG(kTarget, "set note title", {"note_id", id_.to_hex()}, {"title_len", title.size()});
  return {};
}

Result<void> NoteDoc::check_body(std::string_view text) const {
  return require_utf8(text, "body", context("set body"));
}

// Shared by set_body and merge_body. replace_rest_on_time_out must stay on while a limit can be
// set, because merge_edits calls fatal() when it finds a time limit without it.
crdt::UpdateOptions NoteDoc::body_update_options() const {
  crdt::UpdateOptions options;
  options.time_limit_ms = diff_limit_.ms;
  options.refine_small_diffs = true;
  options.replace_rest_on_time_out = true;  // the body must end up exactly as given
  return options;
}

Result<void> NoteDoc::set_body(std::string_view text) {
  if (auto ok = check_body(text); !ok) return ok;
  auto r = body_text().update(text, body_update_options(), diff_limit_.clock);
  if (!r) return std::unexpected(engine_error(r.error(), context("set body")));
  // Reaching the limit is not a failure: the body still equals the given text, just through a
  // coarser edit.
  if (*r == crdt::UpdateOutcome::TimedOut)
    VAEL_DEBUG(kTarget, "body diff reached its time limit; the rest was replaced whole", {"note_id", id_.to_hex()},
               {"limit_ms", diff_limit_.ms});
  if (auto t = touch(); !t) return t;
  doc_.commit();
  VAEL_DEBUG(kTarget, "set note body", {"note_id", id_.to_hex()}, {"len", text.size()});
  return {};
}

// Only the page's text is checked, because inserted text is taken from it while base merely serves
// for comparison. With base "ab", page "aXb" and a current body "abc", the one edit inserts "X" at
// 1 and gives "aXbc".
Result<void> NoteDoc::merge_body(std::string_view base, std::string_view page) {
  if (auto ok = check_body(page); !ok) return ok;
  return edit_body(merge_edits(base, page, body(), body_update_options(), diff_limit_.clock));
}

// Each edit applies to the text its predecessors left, so the order given matters; merge_edits
// lists them from the end backwards for this reason. Inserted text is not checked here and must
// already be UTF-8. An empty list still stamps updated_at and commits.
Result<void> NoteDoc::edit_body(std::span<const BodyEdit> edits) {
  const crdt::TextHandler text = body_text();
  const auto failed = [&](const crdt::CrdtError& e) { return std::unexpected(engine_error(e, context("edit body"))); };
  for (const BodyEdit& e : edits) {
    const std::uint64_t len = text.len_unicode();
    // The length is read anew because the previous edit changed it. Testing pos first keeps len -
    // pos from wrapping below zero, and the subtraction avoids an overflow that pos + remove could
    // have. With length 5, pos 3 and remove 3, 3 > 2 is fatal.
    if (e.pos > len || e.remove > len - e.pos) fatal("body edit outside the text");
    // Removal must come first, since both use the same position and the other order would delete
    // the new text. On "abc", an edit at 1 that removes 1 and inserts "X" goes through "ac" to
    // "aXc".
    if (auto r = text.remove(e.pos, e.remove, crdt::PosType::Unicode); !r) return failed(r.error());
    if (auto r = text.insert(e.pos, e.insert, crdt::PosType::Unicode); !r) return failed(r.error());
  }
  if (auto t = touch(); !t) return t;
  doc_.commit();
  return {};
}

void NoteDoc::assign_generation(std::int64_t gen) {
  // A stored 0 or a value that is not an integer counts as having none and is overwritten.
  if (meta_i64("gen") != 0) return;  // a note keeps the generation it has
  // No touch() here: receiving a generation is not an edit by the user. The method returns
  // nothing, so a failure shows up just in the log.
  if (auto r = meta().insert("gen", RuvoValue::from_i64(gen)); !r) {
    VAEL_WARN(kTarget, "failed to assign note generation", {"note_id", id_.to_hex()}, {"gen", gen},
              {"error", r.error().message()});
    return;
  }
  doc_.commit();
  VAEL_DEBUG(kTarget, "assigned note generation", {"note_id", id_.to_hex()}, {"gen", gen});
}

void NoteDoc::set_device_peer(std::uint64_t peer) {
  if (auto r = doc_.set_peer_id(peer); !r) {
    VAEL_WARN(kTarget, "failed to set peer id on doc", {"note_id", id_.to_hex()}, {"error", r.error().message()});
    return;
  }
  VAEL_DEBUG(kTarget, "set device peer id", {"note_id", id_.to_hex()}, {"peer", peer});
}

std::vector<std::uint64_t> NoteDoc::body_authors() const {
  // Run by run: every character of a run shares its peer.
  std::set<std::uint64_t> peers;
  body_text().for_each_run([&](const crdt::ID& first, std::uint32_t) { peers.insert(first.peer); });
  VAEL_DEBUG(kTarget, "computed body authors", {"note_id", id_.to_hex()}, {"authors", peers.size()});
  return {peers.begin(), peers.end()};
}

std::optional<NoteShown> NoteDoc::shown() const {
  NoteShown out;
  NoteListing& l = out.listing;
  // The body is read once, for both the preview and the search text.
  const std::string text = body();
  l.title = title();
  l.updated_at = meta_i64("updated_at");
  l.preview = collapsed_prefix(text, kPreviewChars);
  l.is_category = is_category();
  l.authors = body_authors();
  l.categories = category_ids();
  l.attachments = attachments();
  // Must follow the lines above, as it takes the title and preview from the filled listing.
  out.text = NoteSearchText{search_form(l.title), search_form(l.preview), search_form(text)};
  return out;
}

std::vector<std::string> NoteDoc::category_ids() const {
  std::vector<std::string> ids;
  for (const auto& [key, value] : deep_entries(categories()))
    if (value.as_map()) ids.push_back(key);
  return ids;
}

Result<void> NoteDoc::add_category(std::string_view category_id) {
  if (auto ok = require_utf8(category_id, "category id", context("create category membership map")); !ok) return ok;
  // There is no test for an existing membership, so adding the same category again runs every step
  // and writes added_at and updated_at anew.
  auto child = categories().ensure_mergeable_map(category_id);
  if (!child) return std::unexpected(engine_error(child.error(), context("create category membership map")));
  if (auto r = child->insert("added_at", RuvoValue::from_i64(now())); !r)
    return std::unexpected(engine_error(r.error(), "insert membership added_at"));
  if (auto t = touch(); !t) return t;
  doc_.commit();
  VAEL_DEBUG(kTarget, "added note to category", {"note_id", id_.to_hex()}, {"category_id", category_id});
  return {};
}

Result<bool> NoteDoc::remove_category(std::string_view category_id) {
  // Looking first lets an unknown id return false without a new updated_at or a commit.
  const auto ids = category_ids();
  if (std::find(ids.begin(), ids.end(), category_id) == ids.end()) {
    VAEL_DEBUG(kTarget, "category membership not found, nothing to remove", {"note_id", id_.to_hex()},
               {"category_id", category_id});
    return false;
  }
  if (auto r = categories().remove(category_id); !r)
    return std::unexpected(engine_error(r.error(), context("delete category membership")));
  if (auto t = touch(); !t) return std::unexpected(std::move(t.error()));
  doc_.commit();
  VAEL_DEBUG(kTarget, "removed note from category", {"note_id", id_.to_hex()}, {"category_id", category_id});
  return true;
}

std::vector<AttachmentRef> NoteDoc::attachments() const {
  std::vector<AttachmentRef> out;
  for (const auto& [key, value] : deep_entries(attachment_map())) {
    const auto* m = value.as_map();
    // These stay null when the entry is not a map, so the test below covers that case too. They
    // point into the map the loop walks and are copied out before it ends.
    const std::string *name = nullptr, *mime = nullptr, *hash = nullptr;
    const std::int64_t* size = nullptr;
    if (m) {
      name = text_of(m->get(), "name");
      mime = text_of(m->get(), "mime");
      size = int_of(m->get(), "size");
      hash = text_of(m->get(), "hash");
    }
    // The pointers are tested, not the values: an empty name or a size of 0 is kept, while one
    // missing or wrongly typed field drops the whole reference.
    if (!name || !mime || !size || !hash) {
      VAEL_DEBUG(kTarget, "skipping malformed attachment ref", {"note_id", id_.to_hex()}, {"attachment_id", key});
      continue;
    }
    out.push_back(AttachmentRef{key, *name, *mime, *size, *hash});
  }
  return out;
}

Result<void> NoteDoc::check_attachment_texts(std::string_view name, std::string_view mime, std::string_view hash) {
  if (auto ok = require_utf8(name, "attachment name", "insert attachment name"); !ok) return ok;
  if (auto ok = require_utf8(mime, "attachment mime type", "insert attachment mime"); !ok) return ok;
  return require_utf8(hash, "attachment hash", "insert attachment hash");
}

Result<std::string> NoteDoc::add_attachment(std::string_view name, std::string_view mime, std::int64_t size,
                                            std::string_view hash) {
  // Checking all three texts before the child map is created means a bad one leaves the document
  // unchanged.
  if (auto ok = check_attachment_texts(name, mime, hash); !ok) return std::unexpected(std::move(ok.error()));
  auto aid = NoteId::generate();
  if (!aid) return std::unexpected(std::move(aid.error()));
  // The id is generated per call and not derived from the hash, so attaching the same file twice
  // gives two references.
  const std::string attachment_id = aid->to_hex();
  auto child = attachment_map().ensure_mergeable_map(attachment_id);
  if (!child) return std::unexpected(engine_error(child.error(), context("create attachment ref map")));
  // Keys and types must match what attachments() reads, or the new reference would be skipped
  // there as malformed.
  const std::pair<const char*, RuvoValue> fields[] = {
      {"name", RuvoValue::from_string(std::string(name))},
      {"mime", RuvoValue::from_string(std::string(mime))},
      {"size", RuvoValue::from_i64(size)},
      {"hash", RuvoValue::from_string(std::string(hash))},
  };
  for (const auto& [key, value] : fields)
    if (auto r = child->insert(key, value); !r)
      return std::unexpected(engine_error(r.error(), std::string("insert attachment ") + key));
  if (auto t = touch(); !t) return std::unexpected(std::move(t.error()));
  doc_.commit();
  VAEL_DEBUG(kTarget, "added attachment ref", {"note_id", id_.to_hex()}, {"attachment_id", attachment_id},
             {"name_len", name.size()}, {"size", size});
  return attachment_id;
}

Result<bool> NoteDoc::remove_attachment(std::string_view attachment_id) {
  // The lookup sees well-formed references only, so a malformed entry gives false and stays in the
  // map.
  const auto refs = attachments();
  const bool found =
      std::any_of(refs.begin(), refs.end(), [&](const AttachmentRef& a) { return a.id == attachment_id; });
  if (!found) {
    VAEL_DEBUG(kTarget, "attachment ref not found, nothing to remove", {"note_id", id_.to_hex()},
               {"attachment_id", attachment_id});
    return false;
  }
  if (auto r = attachment_map().remove(attachment_id); !r)
    return std::unexpected(engine_error(r.error(), context("delete attachment ref")));
  if (auto t = touch(); !t) return std::unexpected(std::move(t.error()));
  doc_.commit();
  VAEL_DEBUG(kTarget, "removed attachment ref (blob kept, no GC)", {"note_id", id_.to_hex()},
             {"attachment_id", attachment_id});
  return true;
}

// The create, new_category and from_snapshot of NoteDocs all end here, so each note has its limit
// before a caller can edit the body. A failed result passes through with its error.
Result<std::unique_ptr<NoteDoc>> NoteDocs::made(Result<NoteDoc> doc) const {
  if (!doc) return std::unexpected(std::move(doc.error()));
  doc->set_body_diff_limit(limit_);
  return std::make_unique<NoteDoc>(std::move(*doc));
}

Result<std::unique_ptr<NoteDoc>> NoteDocs::create(std::string_view title) const {
  return made(NoteDoc::create(title));
}

Result<std::unique_ptr<NoteDoc>> NoteDocs::new_category(std::string_view name) const {
  return made(NoteDoc::new_category(name));
}

Result<std::unique_ptr<NoteDoc>> NoteDocs::from_snapshot(const NoteId& id, ByteView snapshot) const {
  return made(NoteDoc::from_snapshot(id, snapshot));
}

std::shared_ptr<const NoteDocs> note_docs() {
  // Built on the first call and then shared by all callers; C++ guarantees that this happens once
  // even when threads race for it.
  static const auto docs = std::make_shared<const NoteDocs>();
  return docs;
}

}  // namespace vael::core
