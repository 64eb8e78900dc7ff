#pragma once

// The CRDT document as its users hold it: a shared handle of one document's
// record. The record (`DocInner`, with its members in `DocCore`) is declared
// in doc_core.hpp; nothing here needs it whole, so a caller that only edits,
// imports and exports parses neither the op log nor the state. What only the
// engine's own files call (the record, commits that keep the transaction) is
// in ruvo_doc_private.hpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/value.hpp"
#include "crdt/delta/container_handle.hpp"
#include "crdt/document/export_mode.hpp"
#include "crdt/oplog/import_status.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

struct DocInner;
class DocCore;
struct DocConfig;
class Transaction;
class MapHandler;
class TextHandler;

class RuvoDoc {
 public:
  // A new empty document with a random peer, no transaction, auto-commit
  // and detached off. A failing random source is fatal.
  RuvoDoc();
  explicit RuvoDoc(std::shared_ptr<DocInner> inner) : inner_(std::move(inner)) {}

  void start_auto_commit() const;
  [[nodiscard]] std::expected<Transaction, CrdtError> start_transaction(std::string_view origin) const;
  void commit() const;
  [[nodiscard]] std::expected<void, CrdtError> set_peer_id(PeerID peer) const;
  PeerID peer_id() const;
  VersionVector oplog_vv() const;
  bool has_container(const ContainerID& id) const;
  void set_detached_editing(bool on) const;
  const DocConfig& config() const;
  std::optional<Handler> root_handle(std::string_view name, ContainerType kind) const;
  // The root map or text of that name, made on first use without
  // recording anything. None only for a mergeable child's root name the
  // document does not know; the get_ forms treat that as fatal.
  std::optional<MapHandler> try_get_map(std::string_view name) const;
  MapHandler get_map(std::string_view name) const;
  std::optional<TextHandler> try_get_text(std::string_view name) const;
  TextHandler get_text(std::string_view name) const;
  // Commits pending edits, imports the blob with the transaction slot held,
  // and reopens the auto-commit transaction, whatever the import gave.
  [[nodiscard]] std::expected<ImportStatus, CrdtError> import(std::span<const std::uint8_t> blob) const;
  // The document as a blob of `mode` (export.hpp).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ExportError> export_blob(const ExportMode& mode) const;

 private:
  friend const std::shared_ptr<DocInner>& doc_inner(const RuvoDoc& doc);  // ruvo_doc_private.hpp
  std::shared_ptr<DocInner> inner_;
};

// The id of the op that inserted the character at Unicode position `pos`
// (the note model collects a body's authors by it); none for an empty
// text, a position at or past the end, or a detached handle.
std::optional<ID> cursor_at(const TextHandler& text, std::uint64_t pos);

// The container's whole content as one value, every child container
// replaced by its own deep value. A container of a kind this build does not
// know reads as Null: such kinds arrive in peers' changes, and reading a
// note must not fail on them.
RuvoValue get_deep_value(const Handler& h);

}  // namespace vael::crdt
