/*
 * Keeps one note in memory behind the NoteDoc interface, with a NoteModel that creates such notes
 * or restores them from a snapshot. Body edits end in insert_at and remove_at, which work on a
 * vector of scalar and author pairs, so positions count Unicode scalars and not bytes. Title, body
 * and category edits stamp updated_at through touch(). A snapshot is loaded only into a newly made
 * document, because import_snapshot adds to the body and attachments it finds.
 */
#pragma once

// A stand-in for the note model's document in the command tests and the
// command benchmark, until that document is built: the note's state kept
// plainly (meta values, the two maps, the body as scalar values each with the
// peer that inserted it) and its snapshot as JSON, the body as its text and
// its authors as runs. The body is replaced through the real text diff, so
// characters that did not change keep their authors.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "app/body_merge.hpp"
#include "app/note_model.hpp"
#include "crdt/delta/text_diff.hpp"
#include "platform/crypto/random.hpp"

namespace vael::app::testing {

class FakeNoteDoc final : public NoteDoc {
 public:
  using J = nlohmann::json;
  // New text is credited to a random peer until set_device_peer names another; characters already
  // in the body keep their author.
  explicit FakeNoteDoc(core::NoteId id) : id_(id), peer_(random_peer()) {}

  // Like a fresh document's: random, never the device's.
  static std::uint64_t random_peer() {
    // Folds eight random bytes into one number, first byte highest, then drops the lowest bit. The
    // result stays below 2^63, so it also fits a signed 64-bit integer: eight 0xff bytes give 2^63
    // - 1.
    std::uint64_t v = 0;
    const auto bytes = crypto::random_array<8>();
    for (auto b : *bytes) v = v << 8 | b;
    return v >> 1;
  }

  static inline std::int64_t now() { return static_cast<std::int64_t>(core::unix_now()); }

  // ---- StoredNote ----
  core::NoteId note_id() const override { return id_; }
  // Zero until a generation is assigned, since meta_i64 gives 0 for an absent key.
  std::int64_t generation() const override { return meta_i64("gen"); }
  void assign_generation(std::int64_t gen) override { meta_["gen"] = gen; }
  // Neither the note id nor the current editing peer is written; whoever loads the snapshot has to
  // supply the id again.
  Result<crypto::Bytes> export_snapshot() override {
    J authors = J::array();
    // Run-length coding of the authors: 7, 7, 9 becomes [[7,2],[9,1]]. `j` starts at `i` and the
    // first comparison matches itself, so each pass moves forward by at least one.
    for (std::size_t i = 0; i < body_.size();) {
      std::size_t j = i;
      while (j < body_.size() && body_[j].second == body_[i].second) ++j;
      authors.push_back(J::array({body_[i].second, j - i}));
      i = j;
    }
    // Starts as an object so that a note without attachments is written as {} and not as null.
    J atts = J::object();
    for (const auto& [k, a] : attachments_) atts[k] = {{"name", a.name}, {"mime", a.mime}, {"size", a.size}, {"hash", a.hash}};
    const std::string text = J{{"meta", meta_}, {"categories", categories_}, {"attachments", atts}, {"body", body()},
                               {"authors", authors}}
                                 .dump();
    return crypto::Bytes(text.begin(), text.end());
  }
  // Call this on a fresh document. A false return can leave some fields already filled, so the
  // document must then be dropped, as from_snapshot does.
  bool import_snapshot(crypto::ByteView bytes) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line rejects. Missing keys and wrong types still throw below and are caught there.
    J j = J::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    try {
      meta_ = j.at("meta");
      categories_ = j.at("categories").get<std::map<std::string, std::int64_t>>();
      for (auto& [k, a] : j.at("attachments").items())
        attachments_[k] = NoteAttachment{k, a.at("name"), a.at("mime"), a.at("size"), a.at("hash")};
      const auto text = utf8_scalars(j.at("body").get<std::string>());
      std::size_t at = 0;
      for (auto& run : j.at("authors")) {
        const auto author = run.at(0).get<std::uint64_t>();
        const auto n = run.at(1).get<std::size_t>();
        // `at` never passes the end of the text, so the subtraction cannot wrap, whereas `at + n`
        // could overflow. With three scalars and runs of 2 and 2, the second run finds 2 > 1 and
        // the import fails.
        if (n > text.size() - at) return false;
        for (std::size_t k = 0; k < n; ++k) body_.emplace_back(text[at++], author);
      }
      // The runs must cover the text exactly; scalars left without an author make the snapshot
      // invalid.
      if (at != text.size()) return false;
    } catch (const J::exception&) {
      return false;
    }
    return true;
  }

  // ---- NoteDoc ----
  void set_device_peer(std::uint64_t peer) override { peer_ = peer; }
  bool is_category() const override {
    auto it = meta_.find("kind");
    return it != meta_.end() && it->is_string() && *it == "category";
  }
  std::string title() const override {
    auto it = meta_.find("title");
    return it != meta_.end() && it->is_string() ? it->get<std::string>() : "";
  }
  std::string body() const override {
    std::string out;
    for (auto [c, a] : body_) append_utf8(out, c);
    return out;
  }
  // An absent key and a value that is not an integer, such as a string or a fraction, both read as
  // 0.
  std::int64_t meta_i64(std::string_view key) const override {
    auto it = meta_.find(std::string(key));
    return it != meta_.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  }
  // Distinct authors in ascending order: 9, 7, 9 gives 7, 9. std::unique drops only neighbouring
  // duplicates, so the sort has to come first.
  std::vector<std::uint64_t> body_authors() const override {
    std::vector<std::uint64_t> out;
    for (auto [c, a] : body_) out.push_back(a);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::vector<std::string> category_ids() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : categories_) out.push_back(k);
    return out;
  }
  std::vector<NoteAttachment> attachments() const override {
    std::vector<NoteAttachment> out;
    for (const auto& [k, a] : attachments_) out.push_back(a);
    return out;
  }
  Result<void> set_title(std::string_view t) override {
    meta_["title"] = std::string(t);
    touch();
    return {};
  }
  Result<void> set_body(std::string_view text) override {
    // Receives the edits that the diff finds and applies them to this document, so scalars outside
    // the changed ranges keep their pairs.
    struct Target final : crdt::TextEditTarget {
      FakeNoteDoc& d;
      explicit Target(FakeNoteDoc& doc) : d(doc) {}
      void insert(std::uint64_t pos, std::string_view t) override { d.insert_at(pos, t); }
      void remove(std::uint64_t pos, std::uint64_t len) override { d.remove_at(pos, len); }
    } target(*this);
    // body() returns a separate string that lives until the call ends, so the old text under
    // comparison does not shift while the target edits body_.
    if (crdt::update_text(target, body(), text, crdt::UpdateOptions{std::nullopt, true}) != crdt::TextUpdateResult::Done)
      return std::unexpected(Error("text is not UTF-8"));
    touch();
    return {};
  }
  // Edits apply in order, and each position refers to the body as the earlier ones left it. On
  // "abc", removing one scalar at 0 and then inserting "x" at 0 gives "xbc". A range past the end
  // is fatal, not an error result.
  Result<void> edit_body(std::span<const BodyEdit> edits) override {
    for (const auto& e : edits) {
      if (e.pos + e.remove > body_.size()) fatal("body edit outside the text");
      remove_at(e.pos, e.remove);
      insert_at(e.pos, e.insert);
    }
    touch();
    return {};
  }
  Result<void> add_category(std::string_view key) override {
    // Adding a category the note already has just renews its time.
    categories_[std::string(key)] = now();
    touch();
    return {};
  }
  Result<bool> remove_category(std::string_view key) override {
    const bool had = categories_.erase(std::string(key)) > 0;
    // Removing a category the note does not have leaves updated_at unchanged.
    if (had) touch();
    return had;
  }
  Result<std::string> add_attachment(std::string_view name, std::string_view mime, std::int64_t size,
                                     std::string_view hash) override {
    auto id = core::NoteId::generate();
    if (!id) return std::unexpected(id.error());
    attachments_[id->to_hex()] = NoteAttachment{id->to_hex(), std::string(name), std::string(mime), size, std::string(hash)};
    touch();
    return id->to_hex();
  }
  Result<bool> remove_attachment(std::string_view attachment_id) override { return attachments_.erase(std::string(attachment_id)) > 0; }

  // ---- for tests ----
  void insert_at(std::uint64_t pos, std::string_view text) {
    // `pos` counts scalars and must not exceed body_.size(). An "é" given as one code point takes
    // two bytes in UTF-8 but a single entry here.
    auto s = utf8_scalars(text);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> run;
    for (auto c : s) run.emplace_back(c, peer_);
    body_.insert(body_.begin() + std::ptrdiff_t(pos), run.begin(), run.end());
  }
  void remove_at(std::uint64_t pos, std::uint64_t len) {
    // The range must lie inside the body; edit_body checks this before calling, and direct callers
    // must ensure it themselves.
    body_.erase(body_.begin() + std::ptrdiff_t(pos), body_.begin() + std::ptrdiff_t(pos + len));
  }
  // The author of each character, in text order.
  std::vector<std::uint64_t> char_authors() const {
    std::vector<std::uint64_t> out;
    for (auto [c, a] : body_) out.push_back(a);
    return out;
  }
  // Does not stamp updated_at, so a test can set that key, or any other, to an exact value.
  void set_meta(const std::string& key, J value) { meta_[key] = std::move(value); }
  void touch() { meta_["updated_at"] = now(); }

 private:
  core::NoteId id_;
  std::uint64_t peer_;
  J meta_ = J::object();
  std::map<std::string, std::int64_t> categories_;
  std::map<std::string, NoteAttachment> attachments_;
  // One scalar value and the peer that inserted it, in text order; the size is the body's length
  // in scalars.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> body_;
};

class FakeNoteModel final : public NoteModel {
 public:
  Result<std::unique_ptr<NoteDoc>> create(std::string_view title) const override {
    auto id = core::NoteId::generate();
    if (!id) return std::unexpected(id.error());
    auto doc = std::make_unique<FakeNoteDoc>(*id);
    doc->set_meta("title", std::string(title));
    doc->set_meta("created_at", FakeNoteDoc::now());
    doc->touch();
    return std::unique_ptr<NoteDoc>(std::move(doc));
  }
  Result<std::unique_ptr<NoteDoc>> new_category(std::string_view name) const override {
    auto doc = create(name);
    // The cast holds because create() makes nothing but FakeNoteDoc. A failed create is passed on
    // unchanged.
    if (doc) static_cast<FakeNoteDoc&>(**doc).set_meta("kind", "category");
    return doc;
  }
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const core::NoteId& id, crypto::ByteView snapshot) const override {
    auto doc = std::make_unique<FakeNoteDoc>(id);
    // An empty snapshot means a blank document with the given id. Without the first test it would
    // be parsed as JSON and rejected.
    if (!snapshot.empty() && !doc->import_snapshot(snapshot))
      return std::unexpected(Error("Invalid import data").context("import snapshot for note " + id.to_hex()));
    return std::unique_ptr<NoteDoc>(std::move(doc));
  }
};

}  // namespace vael::app::testing
