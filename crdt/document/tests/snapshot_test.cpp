// Snapshots: what each kind carries, how they load back, the shallow-root
// record, export of a detached document, and imports that a state refuses.

#include <gtest/gtest.h>

#include "crdt/document/checkout.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/blob_fixture.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/state/container_store/kv_locked.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

// Takes snapshot blobs apart, alters single sections and puts them together again, to see what an
// import accepts and what it leaves behind when it refuses. The helpers form that path: a blob is
// split into its body, a key-value store inside it is listed or given other frontiers, and the
// body is wrapped in a new header. Other tests export in each snapshot mode and compare the
// document that loads the result with its source. The final fixture pairs a new op log with an old
// state, so that a later import fails halfway and has to be undone.
FastSnapshotBody body_of(const Bytes& blob) {
  // The body starts after the 22-byte blob header.
  auto body = split_fast_snapshot_body(std::span(blob).subspan(22));
  EXPECT_TRUE(body.has_value());
  return body.value_or(FastSnapshotBody{});
}

// The reverse of body_of: writes a fresh header around the body, so an altered body still arrives
// as a well-formed blob.
Bytes blob_with(FastSnapshotBody body) {
  auto b = encode_blob_with_header(EncodeMode::FastSnapshot, [&](Bytes& out) {
    return write_fast_snapshot_body(std::move(body), out);
  });
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// Loads the bytes into a store of their own and lists it, so that stores are compared entry by
// entry.
std::vector<std::pair<SharedBytes, SharedBytes>> entries_of(const SharedBytes& store) {
  SharedKvStore kv = new_state_kv_store();
  EXPECT_TRUE(import_locked(kv, store));
  return scan_locked(kv);
}

// Returns a copy of the store with its frontiers entry replaced by fr, or removed when fr is
// empty; the input bytes stay as they are.
SharedBytes with_fr(const SharedBytes& store, std::optional<Frontiers> fr) {
  SharedKvStore kv = new_state_kv_store();
  EXPECT_TRUE(import_locked(kv, store));
  if (fr)
    set_frontiers_locked(kv, fr->encode());
  else
    (void)remove_locked(kv, frontiers_key());
  return export_locked(kv);
}

// One text of 300 characters in one change of peer 1: ops 1@0 .. 1@299.
Doc long_text() {
  Doc d(1);
  d.insert(0, std::string(300, 'a'));
  // Brings the total to 301 ops, the figure the threshold cases subtract from.
  d.set("k", 1);  // 1@300
  return d;
}

TEST(Snapshot, ShallowStateOnlyAboveThreshold) {
  Doc d = long_text();
  // Ops after the root, the root's own included.
  struct Case {
    Counter root;
    bool state;
  };
  // Ops run up to 1@300. Root 45 leaves 45 to 300, which is 256 ops, and no state is written; root
  // 44 leaves 257 and the state comes along.
  for (Case c : {Case{301 - 256, false}, Case{301 - 257, true}}) {
    const Bytes blob = d.exported(ExportMode::shallow_snapshot(Frontiers(ID{1, c.root})));
    const FastSnapshotBody body = body_of(blob);
    EXPECT_EQ(body.state_bytes.has_value(), c.state) << c.root;
    EXPECT_FALSE(body.shallow_root_state_bytes.empty());
    Doc loaded(2);
    loaded.must_import(blob);
    // Must hold in both cases: without a state section the latest state has to come from the
    // root's state and the ops after it.
    EXPECT_EQ(loaded.deep(), d.deep()) << c.root;
    EXPECT_EQ(loaded.state_frontiers(), d.frontiers());
    // Its own full snapshot goes through the shallow writer and loads too.
    Doc again(3);
    again.must_import(loaded.snapshot());
    EXPECT_EQ(again.deep(), d.deep());
  }
  const Bytes raw = d.exported(ExportMode::shallow_snapshot(Frontiers(ID{1, 45})));
  std::span<const std::uint8_t> rest = std::span(raw).subspan(22);
  // Steps over the first length-prefixed section; reading a prefix also moves rest past it, so
  // rest then stands at the second.
  rest = rest.subspan(*read_snapshot_len_prefix(rest));
  // With root 45 the state is left out, and its section holds a single marker byte instead of
  // being empty.
  EXPECT_EQ(*read_snapshot_len_prefix(rest), 1u);
  EXPECT_EQ(rest[0], 0x45);
}

TEST(Snapshot, SnapshotAtOnAShallowDocument) {
  Doc d = long_text();
  Doc shallow(2);
  shallow.must_import(d.exported(ExportMode::shallow_snapshot(Frontiers(ID{1, 100}))));
  auto r = export_blob(doc_core(shallow.doc), ExportMode::snapshot_at(shallow.frontiers()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Export failed: Not implemented: fork_at on shallow docs");
  // Version 1@10 lies before the root at 1@100, so it is reported as not found, a different error
  // from the one above.
  auto before_root = export_blob(doc_core(shallow.doc), ExportMode::snapshot_at(Frontiers(ID{1, 10})));
  ASSERT_FALSE(before_root.has_value());
  EXPECT_EQ(before_root.error().kind(), ExportError::Kind::FrontiersNotFound);
}

TEST(Snapshot, ShallowRootWithoutFrontiers) {
  Doc d = long_text();
  FastSnapshotBody body = body_of(d.exported(ExportMode::shallow_snapshot(Frontiers(ID{1, 100}))));
  // Root 100 leaves 201 ops, under the threshold, so the load depends on the root state that is
  // altered below.
  ASSERT_FALSE(body.state_bytes.has_value());
  const Bytes good = blob_with(body);
  body.shallow_root_state_bytes = with_fr(body.shallow_root_state_bytes, std::nullopt);

  Doc fresh(2);
  auto r = fresh.import(blob_with(body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "decode_snapshot: shallow root frontiers are missing");
  // The refusal must leave no trace: no versions, no registered containers and no shallow root.
  EXPECT_TRUE(fresh.vv().empty());
  EXPECT_EQ(fresh.registry_len(), 0u);
  EXPECT_FALSE(doc_core(fresh.doc).state->lock()->shallow_root());
  // The same document then loads the unaltered blob, which leftovers of the failed attempt could
  // disturb.
  fresh.must_import(good);
  EXPECT_EQ(fresh.deep(), d.deep());
}

TEST(Snapshot, ShallowRootFrontiersFollowTheOpLog) {
  Doc d = long_text();
  FastSnapshotBody body = body_of(d.exported(ExportMode::shallow_snapshot(Frontiers(ID{1, 100}))));
  // The entry now claims 1@7 while the op log in the same blob starts at its own root, so the two
  // disagree.
  body.shallow_root_state_bytes = with_fr(body.shallow_root_state_bytes, Frontiers(ID{1, 7}));
  Doc fresh(2);
  fresh.must_import(blob_with(body));
  EXPECT_EQ(fresh.deep(), d.deep());
  const SharedShallowRootState record = doc_core(fresh.doc).state->lock()->shallow_root();
  ASSERT_TRUE(record);
  const Frontiers root = doc_core(fresh.doc).oplog->lock()->graph().shallow_start_frontiers();
  EXPECT_EQ(record->frontiers, root);
  SharedKvStore kv = new_state_kv_store();
  ASSERT_TRUE(import_locked(kv, record->bytes));
  // The stored bytes must carry the op log's root as well, not just the record's field, or the two
  // would contradict each other.
  EXPECT_EQ(get_locked(kv, frontiers_key()), SharedBytes(root.encode()));
}

TEST(Snapshot, ReexportKeepsStateEntries) {
  Doc d(1);
  d.set("k", 1);
  d.insert(0, "hello");
  d.push(0, 3);
  Doc loaded(2);
  loaded.must_import(d.snapshot());
  const auto original = entries_of(*body_of(d.snapshot()).state_bytes);
  const auto again = entries_of(*body_of(loaded.snapshot()).state_bytes);
  EXPECT_EQ(again, original);

  loaded.insert(5, "!");
  const auto edited = entries_of(*body_of(loaded.snapshot()).state_bytes);
  // Stops here on a difference in size, since the loop indexes both lists with the same i.
  ASSERT_EQ(edited.size(), original.size());
  const auto text_key = SharedBytes(loaded.text().id().encode());
  for (std::size_t i = 0; i < edited.size(); ++i) {
    EXPECT_EQ(edited[i].first, original[i].first);
    // True only if the text's entry changed and the others kept their exact bytes: editing one
    // container must not rewrite its neighbours.
    EXPECT_EQ(edited[i].second == original[i].second, edited[i].first != text_key) << i;
  }
}

TEST(Snapshot, DetachedDocumentExportsTheLatest) {
  Doc d(1);
  d.insert(0, "old");
  const Frontiers old = d.frontiers();
  d.insert(3, " new");
  doc_core(d.doc).with_txn_committed([&](std::optional<Transaction>&) {
    // Moves the state back to "old" while the op log keeps both edits; with_txn_committed closes
    // the open transaction first.
    ASSERT_TRUE(checkout_without_emitting(doc_core(d.doc), old, false));
  });
  ASSERT_TRUE(doc_core(d.doc).is_detached());
  EXPECT_EQ(d.str(), "old");

  // These modes take the op log's latest version, not the checked-out one, and d.frontiers() names
  // that latest version too.
  for (const ExportMode& mode : {ExportMode::snapshot(), ExportMode::state_only(), ExportMode::snapshot_at(d.frontiers())}) {
    Doc fresh(2);
    fresh.must_import(d.exported(mode));
    EXPECT_EQ(fresh.str(), "old new");
    // Exporting may not move the document: it stays detached, at the old version and with the old
    // text.
    EXPECT_TRUE(doc_core(d.doc).is_detached());
    EXPECT_EQ(d.state_frontiers(), old);
    EXPECT_EQ(d.str(), "old");
  }
  Doc at_old(3);
  at_old.must_import(d.exported(ExportMode::snapshot_at(old)));
  EXPECT_EQ(at_old.str(), "old");
  // "old" is three characters, so the version ends at 3 and " new" is absent from the history as
  // well.
  EXPECT_EQ(at_old.vv(), (VersionVector(PeerCounterMap{{1, 3}})));
}

TEST(Snapshot, UnknownFrontiersAreRefused) {
  Doc d(1);
  d.insert(0, "x");
  // The only op is 1@0, so 1@5, an op of peer 2, and even 1@1 just past the end are all unknown.
  for (const ExportMode& mode : {ExportMode::shallow_snapshot(Frontiers(ID{1, 5})),
                                 ExportMode::state_only(Frontiers(ID{2, 0})),
                                 ExportMode::snapshot_at(Frontiers(ID{1, 1}))}) {
    auto r = export_blob(doc_core(d.doc), mode);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ExportError::Kind::FrontiersNotFound);
  }
  EXPECT_EQ(d.exported(ExportMode::state_only()), d.exported(ExportMode::state_only(d.frontiers())));
}

// A document whose state claims the op log's version but holds an older
// state: the next import's diff does not fit it.
struct StaleState {
  Doc a{1}, b{2};
  explicit StaleState(bool list) {
    if (list) {
      a.push(0, 1);
      a.push(1, 2);
    } else {
      a.insert(0, "ab");
    }
    // Taken before the last edit, to supply the outdated state.
    const Bytes older = a.snapshot();
    if (list)
      a.push(2, 3);
    else
      a.insert(2, "cd");
    b.must_import(a.snapshot());
    FastSnapshotBody body = body_of(a.snapshot());
    // The op log is the newest and the state the older one: the log says [1, 2, 3] or "abcd" while
    // the state holds [1, 2] or "ab".
    body.state_bytes = body_of(older).state_bytes;
    stale.must_import(blob_with(body));
  }
  Doc stale{3};
};

TEST(Snapshot, RefusedDiffRollsTheImportBack) {
  for (bool list : {true, false}) {
    StaleState s(list);
    if (list)
      s.b.list_erase(2, 1, ID{1, 2});
    else
      s.b.erase(2, 2);
    // A change waiting for a missing dependency sits in the queue.
    Doc c(4);
    // Only the second change is sent on, and it depends on the first, which stale never received,
    // so it waits in the queue.
    c.set("w", 1);
    const VersionVector c1 = c.vv();
    c.set("w", 2);
    s.stale.must_import(c.updates_from(c1));
    ASSERT_EQ(s.stale.pending(), 1u);

    const Observed before = observe(s.stale);
    // The update deletes the third list element, or "cd", which the op log knows but the state
    // lacks, so the diff fails after the ops were decoded.
    auto r = s.stale.import(s.b.updates_from(s.stale.vv()));
    ASSERT_FALSE(r.has_value()) << (list ? "list" : "text");
    EXPECT_EQ(observe(s.stale), before) << r.error().message();
    EXPECT_EQ(s.stale.state_frontiers(), before.frontiers);
  }
}

}  // namespace
}  // namespace vael::crdt
