#pragma once

// Documents for the export and import tests: a peer, a map "m" and a text
// "t", edited through the open transaction, and what a test compares of
// two documents.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/document/export.hpp"
#include "crdt/document/import.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/doc_fixture.hpp"
#include "crdt/document/text_handler.hpp"

namespace vael::crdt::testing {

using Bytes = std::vector<std::uint8_t>;

struct Doc {
  explicit Doc(PeerID peer = 1) {
    doc.start_auto_commit();
    EXPECT_TRUE(doc.set_peer_id(peer));
  }
  RuvoDoc doc;

  Handler map() const { return root(doc, "m", ContainerType::Kind::Map); }
  Handler text() const { return root(doc, "t", ContainerType::Kind::Text); }
  Handler list() const { return root(doc, "l", ContainerType::Kind::List); }

  void set(std::string_view key, std::int64_t v) const {
    ASSERT_TRUE(map_set(doc, map(), key, RuvoValue::from_i64(v)));
    doc.commit();
  }
  void insert(std::uint32_t pos, std::string_view s) const {
    ASSERT_TRUE(TextHandler(text()).insert(pos, s, PosType::Unicode));
    doc.commit();
  }
  void erase(std::uint64_t pos, std::uint64_t len) const {
    ASSERT_TRUE(TextHandler(text()).remove(pos, len, PosType::Unicode));
    doc.commit();
  }
  // Deletes list elements [pos, pos + len) whose first id is `first`.
  void list_erase(std::int64_t pos, std::int64_t len, ID first) const {
    ASSERT_TRUE(apply(doc, list(), ListOp(DeleteSpanWithId{first, DeleteSpan{pos, len}}),
                      EventHint::DeleteList{DeleteSpan{pos, len}}));
    doc.commit();
  }
  void push(std::uint32_t pos, std::int64_t v) const {
    ASSERT_TRUE(list_insert(doc, list(), pos, {RuvoValue::from_i64(v)}));
    doc.commit();
  }

  // The blob of `mode`. Whatever reads the whole latest document (a
  // snapshot, the updates from the empty version) must load into an empty
  // document and read the same.
  Bytes exported(const ExportMode& mode) const {
    auto b = export_blob(doc_core(doc), mode);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    if (!b) return {};
    const bool whole = mode.kind == ExportMode::Kind::Snapshot ||
                       (mode.kind == ExportMode::Kind::Updates && mode.from.empty());
    if (whole && !doc_core(doc).is_detached()) {
      Doc fresh(doc.peer_id() == 1 ? 2 : 1);
      auto r = fresh.import(*b);
      EXPECT_TRUE(r.has_value()) << to_debug(mode) << " does not reload: " << (r ? "" : r.error().message());
      if (r) {
        EXPECT_EQ(fresh.deep(), deep()) << to_debug(mode) << " reloads to another value";
      }
    }
    return std::move(*b);
  }
  Bytes snapshot() const { return exported(ExportMode::snapshot()); }
  Bytes updates_from(const VersionVector& vv) const { return exported(ExportMode::updates(vv)); }
  std::expected<ImportStatus, CrdtError> import(const Bytes& b) const { return import_blob(doc_core(doc), b); }
  void must_import(const Bytes& b) const {
    auto r = import(b);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  VersionVector vv() const { return doc.oplog_vv(); }
  Frontiers frontiers() const { return doc_core(doc).oplog->lock()->frontiers(); }
  Frontiers state_frontiers() const { return doc_core(doc).state->lock()->frontiers(); }
  std::string str() const { return text_of(doc, text()); }
  // The deep values of the roots the tests use, as text.
  std::string deep() const {
    return to_debug(doc_core(doc).get_deep_value(map().idx())) + " " + to_debug(doc_core(doc).get_deep_value(text().idx())) +
           " " + to_debug(doc_core(doc).get_deep_value(list().idx()));
  }
  std::size_t pending() const { return doc_core(doc).oplog->lock()->pending_changes().len(); }
  std::uint32_t registry_len() const { return doc_core(doc).arena.registry_len(); }
};

// What must stay unchanged after a failed import.
struct Observed {
  VersionVector vv;
  Frontiers frontiers;
  std::size_t pending = 0;
  std::uint32_t registry = 0;
  std::string deep;
  friend bool operator==(const Observed&, const Observed&) = default;
};

inline void PrintTo(const Observed& o, std::ostream* os) {
  *os << to_debug(o.vv) << " " << to_debug(o.frontiers) << " pending " << o.pending << " registry " << o.registry
      << " " << o.deep;
}

inline Observed observe(const Doc& d) {
  std::string deep = d.deep();  // first: it registers the roots it reads
  return {d.vv(), d.frontiers(), d.pending(), d.registry_len(), std::move(deep)};
}

}  // namespace vael::crdt::testing
