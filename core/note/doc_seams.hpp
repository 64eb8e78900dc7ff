#pragma once

// What the store and the per-note exchange need of a note's document. NoteDoc
// is the implementation; tests of the store, the exchange and the sync engine
// put smaller ones behind the same interfaces where a whole document would
// hide the point.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/cipher.hpp"
#include "core/note/note_id.hpp"
#include "crdt/ruvo.hpp"
#include "platform/base/error.hpp"

namespace vael::core {

// One well-formed entry of a note's "attachments" map.
struct AttachmentRef {
  std::string id;  // the map key, a NoteId's text form when this program made it
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string hash;  // blob hash text as written, not parsed
  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

// What sync reads of a stored note without opening it; the store keeps it
// beside the snapshot (store/notes/heads.hpp).
struct NoteHead {
  std::int64_t generation = 0;             // "gen", 0 when absent or not an integer
  crdt::VersionVector version;             // the op log's
  std::vector<AttachmentRef> attachments;  // the well-formed references
  friend bool operator==(const NoteHead&, const NoteHead&) = default;
};

// What the note list shows of a note, kept by the store beside the snapshot
// (store/notes/listings.hpp) so that listing never opens a document.
struct NoteListing {
  std::string title;                       // as NoteDoc::title()
  std::int64_t updated_at = 0;             // "updated_at", 0 when absent
  std::string preview;                     // the body's collapsed prefix (note_text.hpp)
  bool is_category = false;
  std::vector<std::uint64_t> authors;      // peers whose insertions are in the body, ascending
  std::vector<std::string> categories;     // membership keys, in map order
  std::vector<AttachmentRef> attachments;  // the well-formed references
  friend bool operator==(const NoteListing&, const NoteListing&) = default;
};

// What search reads of a note: the title, the preview and the body, each in
// its search form (note_text.hpp), so a search only looks for its needle.
struct NoteSearchText {
  std::string title;
  std::string preview;
  std::string body;
  friend bool operator==(const NoteSearchText&, const NoteSearchText&) = default;
};

struct NoteShown {
  NoteListing listing;
  NoteSearchText text;
};

// What the per-note exchange (protocol/note_exchange.hpp) needs of a note's
// CRDT document; the note document provides it over its engine document.
// Lent for one call, used by one task.
class UpdateExchangeDoc {
 public:
  // A copy of the op log's version vector.
  virtual crdt::VersionVector oplog_vv() const = 0;
  // An update blob (mode 4) of exactly the operations `from` does not cover;
  // a header-only blob when there are none, so never empty.
  virtual std::expected<std::vector<std::uint8_t>, crdt::CrdtError> export_updates(
      const crdt::VersionVector& from) const = 0;
  // Merges a blob; operations waiting on missing ones are the document's business.
  virtual std::expected<void, crdt::CrdtError> import(std::span<const std::uint8_t> blob) = 0;

 protected:
  ~UpdateExchangeDoc() = default;
};

// What the store needs of a note document.
class StoredNote {
 public:
  virtual ~StoredNote() = default;
  virtual NoteId note_id() const = 0;
  // "gen" of the document's meta map; 0 when absent or not an integer.
  virtual std::int64_t generation() const = 0;
  // Writes "gen" into the document and commits it, unless it has one.
  virtual void assign_generation(std::int64_t gen) = 0;
  // The document's snapshot (document blob).
  virtual Result<Bytes> export_snapshot() = 0;
  // The head of what export_snapshot() gives; none keeps no head.
  virtual std::optional<NoteHead> head() const { return std::nullopt; }
  // What the list and search show of the same; none keeps none.
  virtual std::optional<NoteShown> shown() const { return std::nullopt; }
};

}  // namespace vael::core
