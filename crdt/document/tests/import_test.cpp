// Import of blobs into documents: the header and body checks (each failure
// leaves the document as it was), convergence of documents edited apart,
// pending changes, and the snapshot route.

#include <gtest/gtest.h>

#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/blob_fixture.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "platform/crypto/md5.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

// A blob of `mode` around `body`, with a correct checksum.
Bytes blob_of(EncodeMode mode, const Bytes& body) {
  Bytes b = blob_header(mode);
  b.insert(b.end(), body.begin(), body.end());
  // Modes up to 2 keep an MD5 digest in all 16 bytes from 4 to 19; the later ones go through
  // patch_blob_checksum. Either way the body must already be in place, because the checksum covers
  // it.
  if (std::uint16_t(mode) <= 2) {
    const auto digest = vael::crypto::md5(std::span(b).subspan(20));
    std::copy(digest.begin(), digest.end(), b.begin() + 4);
  } else {
    patch_blob_checksum(b);
  }
  return b;
}

// Some content in several containers, all by one peer. Documents that will exchange blobs need
// different peers, or their operation ids would collide; that is why the tests pass 8 for the
// second one.
Doc edited(PeerID peer = 7) {
  Doc d(peer);
  d.set("a", 1);
  d.insert(0, "hello");
  d.push(0, 5);
  return d;
}

TEST(ImportBlob, EmptyUpdatesFromOwnVersion) {
  const Bytes exact = {0x72, 0x75, 0x76, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xCB, 0x9B, 0x27, 0x67, 0x00, 0x04};
  Doc empty;
  EXPECT_EQ(empty.updates_from(empty.vv()), exact);
  Doc d = edited();
  // The same bytes as for the empty document: with nothing to send, the blob is a bare header and
  // holds no trace of its source.
  EXPECT_EQ(d.updates_from(d.vv()), exact);
  const Observed before = observe(d);
  auto r = d.import(exact);
  ASSERT_TRUE(r.has_value());
  // An import without changes succeeds, with nothing applied and nothing pending, and is not an
  // error.
  EXPECT_TRUE(r->applied.empty());
  EXPECT_FALSE(r->pending.has_value());
  EXPECT_EQ(observe(d), before);
}

TEST(ImportBlob, EmptySnapshotHasAPresentState) {
  Doc d;
  const Bytes s = d.snapshot();
  // The header is followed by three sections, each with a 4-byte length in front, which makes 12
  // bytes even if all of them are empty.
  ASSERT_GE(s.size(), 22u + 12);
  EXPECT_EQ(s[21], 3);
  std::span<const std::uint8_t> rest = std::span(s).subspan(22);
  const std::uint32_t oplog_len = *read_snapshot_len_prefix(rest);
  rest = rest.subspan(oplog_len);
  const std::uint32_t state_len = *read_snapshot_len_prefix(rest);
  // A state section made up of the single byte 'E' would count as absent, and an empty document
  // must not write that. The last four bytes are the length of the third section, here zero.
  EXPECT_FALSE(state_len == 1 && rest[0] == 'E') << "the state section is present";
  EXPECT_EQ(Bytes(s.end() - 4, s.end()), (Bytes{0, 0, 0, 0}));
  Doc fresh(2);
  fresh.must_import(s);
  EXPECT_TRUE(fresh.vv().empty());
}

TEST(ImportBlob, HeaderFailuresLeaveTheDocument) {
  Doc d = edited();
  Doc other = edited(8);
  const Bytes good = other.updates_from({});
  // Both helpers alter a copy and leave the checksum as it is, so a change from byte 20 on also
  // makes the checksum wrong.
  auto changed = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto mode = [&](std::uint16_t m) {
    Bytes b = good;
    b[20] = std::uint8_t(m >> 8);
    b[21] = std::uint8_t(m);
    return b;
  };
  const std::string mismatch = CrdtError::of(CrdtError::Kind::DecodeChecksumMismatchError).debug();
  struct Case {
    const char* name;
    Bytes blob;
    std::string expect;
  };
  // Two faults at once, magic and mode. The expected error names the magic, which pins down that
  // it is checked first.
  Bytes bad_magic = mode(0);
  bad_magic[0] = 'R';
  // The unusable modes report the mode although their checksum is wrong too, so the mode is
  // checked before the checksum. Mode 3 is a usable one and gets as far as the mismatch. The
  // legacy blobs have a correct MD5 and are therefore refused for their mode alone.
  const std::vector<Case> cases = {
      {"21 bytes", Bytes(good.begin(), good.begin() + 21), CrdtError::decode_error("Invalid import data").debug()},
      {"magic before mode", bad_magic, CrdtError::decode_error("Invalid magic bytes").debug()},
      {"mode 0", mode(0), CrdtError::incompatible_future_encoding(0).debug()},
      {"mode 5", mode(5), CrdtError::incompatible_future_encoding(5).debug()},
      {"mode 256", mode(256), CrdtError::incompatible_future_encoding(256).debug()},
      {"mode 255", mode(255), CrdtError::decode_error("Invalid import mode `Auto` in encoded blob").debug()},
      {"checksum byte 16", changed(16, good[16] ^ 1), mismatch},
      {"checksum byte 19", changed(19, good[19] ^ 0x80), mismatch},
      {"body byte", changed(30, good[30] ^ 4), mismatch},
      {"mode 4 to 3", mode(3), mismatch},
      {"mode 1 with its MD5", blob_of(EncodeMode::LegacyUpdates, {1, 2, 3}),
       CrdtError::of(CrdtError::Kind::ImportUnsupportedEncodingMode).debug()},
      {"mode 2 with its MD5", blob_of(EncodeMode::LegacySnapshot, {1, 2, 3}),
       CrdtError::of(CrdtError::Kind::ImportUnsupportedEncodingMode).debug()},
  };
  for (const Case& c : cases) {
    const Observed before = observe(d);
    auto r = d.import(c.blob);
    EXPECT_EQ(r ? std::string("ok") : r.error().debug(), c.expect) << c.name;
    EXPECT_EQ(observe(d), before) << c.name;
  }
  EXPECT_EQ(CrdtError::of(CrdtError::Kind::ImportUnsupportedEncodingMode).message(),
            "Import failed: Deprecated encoding mode");

  Bytes noisy = good;
  // The values vary with the index and wrap at 256: index 4 gives 148, index 7 gives 259 - 256 =
  // 3. The import still works, since the checksum of this mode sits in bytes 16 to 19 and covers
  // only what follows.
  for (std::size_t i = 4; i < 16; ++i) noisy[i] = std::uint8_t(i * 37);
  d.must_import(noisy);
  EXPECT_EQ(d.vv().get(8), other.vv().get(8)) << "bytes 4-15 are not examined";
}

TEST(ImportBlob, LegacyUpdatesInsideATransaction) {
  Doc d = edited();
  ASSERT_TRUE(map_set(d.doc, d.map(), "open", RuvoValue::from_i64(1)));  // the transaction holds an op
  // The same kind of blob is refused as an unsupported mode when no operation is open. Here the
  // open transaction is reported instead, so that check comes before the refusal of the mode.
  auto r = import_blob_with(doc_core(d.doc), blob_of(EncodeMode::LegacyUpdates, {9}), InternalString());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::ImportWhenInTxn);
}

TEST(ImportBlob, BodyFailuresLeaveTheDocument) {
  Doc d = edited();
  Doc source = edited(8);
  const Bytes snap = source.snapshot();
  // The header is cut off so that blob_of can put a new one with a correct checksum around each
  // altered body; otherwise the failure would come from the checksum and never reach the body
  // decoder.
  const Bytes snap_body(snap.begin() + 22, snap.end());
  // Nine bytes carry 63 bits, which leaves room for a single bit in the tenth. The value 2 there
  // would be bit 64 and overflow the length.
  Bytes long_varint(9, 0xFF);
  long_varint.push_back(0x02);
  Bytes trailing = snap_body;
  trailing.push_back(0);

  struct Case {
    const char* name;
    Doc* into;
    EncodeMode mode;
    Bytes body;
    std::string expect;
  };
  // Each broken snapshot gets an empty document of its own, because a document with content takes
  // another route: the last case goes into d and fails in decode_oplog instead of decode_snapshot.
  Doc fresh_a(3), fresh_b(4), fresh_c(5);
  const std::vector<Case> cases = {
      {"2-byte snapshot", &fresh_a, EncodeMode::FastSnapshot, {1, 0},
       "decode_snapshot: unexpected end of snapshot bytes"},
      {"announces 5", &fresh_b, EncodeMode::FastSnapshot, {5, 0, 0, 0}, "decode_snapshot: invalid oplog bytes length"},
      {"trailing byte", &fresh_c, EncodeMode::FastSnapshot, trailing, "decode_snapshot: trailing bytes after snapshot"},
      {"updates of 80", &d, EncodeMode::FastUpdates, {0x80}, "decode_updates: invalid block length"},
      {"ten-byte varint", &d, EncodeMode::FastUpdates, long_varint, "decode_updates: invalid block length"},
      {"5 then 3 bytes", &d, EncodeMode::FastUpdates, {5, 1, 2, 3}, "decode_updates: truncated block payload"},
      {"3-byte snapshot into content", &d, EncodeMode::FastSnapshot, {1, 2, 3}, "decode_oplog: missing length prefix"},
  };
  for (const Case& c : cases) {
    // The container registry is compared too, since a decoder could register containers before it
    // comes upon the fault, and the version alone would not show it.
    const std::uint32_t registry = c.into->registry_len();
    const VersionVector vv = c.into->vv();
    auto r = c.into->import(blob_of(c.mode, c.body));
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expect) << c.name;
    EXPECT_EQ(c.into->registry_len(), registry) << c.name;
    EXPECT_EQ(c.into->vv(), vv) << c.name;
  }
  // A failed snapshot leaves a fresh document able to take the next one.
  fresh_a.must_import(snap);
  EXPECT_EQ(fresh_a.deep(), source.deep());
}

// Peers 9 and 4 edit apart, then exchange updates from each other's vv.
struct Pair {
  Doc nine{9}, four{4};
  Pair() {
    nine.insert(0, "hello world");
    // Both sides start from the same eleven characters, Lamports 0 to 10, so the edits that follow
    // are concurrent and begin at 11 on each side.
    four.must_import(nine.updates_from({}));
    nine.insert(6, "big ");  // Lamports 11-14
    // These two entries take Lamports 15 and 16, which brings "shared" to 17, the same as on the
    // other side after its six deletions. The tie is intended.
    nine.set("x", 9);
    nine.set("x2", 99);
    nine.set("shared", 90);  // Lamport 17
    four.erase(0, 6);        // Lamports 11-16
    four.set("shared", 40);  // Lamport 17
    four.set("y", 4);
  }
};

TEST(ImportBlob, DocumentsEditedApartConverge) {
  for (bool nine_first : {true, false}) {
    Pair p;
    // All four blobs are taken before the first import, so each holds the edits of one side plus,
    // in the full ones, the common start.
    const Bytes from_nine = p.nine.updates_from(p.four.vv());
    const Bytes from_four = p.four.updates_from(p.nine.vv());
    const Bytes full_nine = p.nine.updates_from({});
    const Bytes full_four = p.four.updates_from({});
    if (nine_first) {
      p.nine.must_import(from_four);
      p.four.must_import(from_nine);
    } else {
      p.four.must_import(from_nine);
      p.nine.must_import(from_four);
    }
    // Peer 4 erased positions 0 to 5, "hello ", while "big " went in at 6, just behind them, and
    // so survives the deletion.
    EXPECT_EQ(p.nine.str(), "big world");
    EXPECT_EQ(p.four.str(), "big world");
    EXPECT_EQ(p.nine.deep(), p.four.deep());
    const RuvoValue m = doc_core(p.nine.doc).get_value(p.nine.map().idx());
    const RuvoValue shared = m.as_map()->get().at("shared");
    // Both writes have Lamport 17, so the larger peer decides: 9 beats 4 and the value is 90,
    // whichever import came first.
    EXPECT_EQ(shared, RuvoValue::from_i64(90)) << p.nine.deep();
    EXPECT_EQ(p.nine.vv(), p.four.vv());
    EXPECT_EQ(p.nine.frontiers(), p.four.frontiers());

    // A third document takes each side's whole history, in either order.
    for (bool order : {true, false}) {
      Doc third(5);
      third.must_import(order ? full_nine : full_four);
      third.must_import(order ? full_four : full_nine);
      EXPECT_EQ(third.deep(), p.nine.deep());
      EXPECT_EQ(third.vv(), p.nine.vv());
    }

    // The same bytes again change nothing.
    const Observed before = observe(p.nine);
    auto again = p.nine.import(from_four);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->applied.empty());
    EXPECT_EQ(observe(p.nine), before);
  }
}

TEST(ImportBlob, MergeableChildCreatedOnBothSides) {
  for (bool nine_first : {true, false}) {
    Doc nine(9), four(4);
    for (auto [d, key] : {std::pair{&nine, "from9"}, std::pair{&four, "from4"}}) {
      // Each side creates the child by itself and writes a different key, before any exchange.
      auto child = MapHandler(d->map()).ensure_mergeable_map("child");
      ASSERT_TRUE(child.has_value());
      ASSERT_TRUE(child->insert(key, RuvoValue::from_i64(1)));
      d->doc.commit();
    }
    const Bytes from_nine = nine.updates_from(four.vv());
    const Bytes from_four = four.updates_from(nine.vv());
    (nine_first ? nine : four).must_import(nine_first ? from_four : from_nine);
    (nine_first ? four : nine).must_import(nine_first ? from_nine : from_four);
    EXPECT_EQ(nine.deep(), four.deep());
    EXPECT_EQ(nine.vv(), four.vv());
    EXPECT_EQ(nine.frontiers(), four.frontiers());
    // The deep value is needed to see the entries of the child and not only a reference to it. Two
    // separate children under one key would leave just one entry visible, so the size of 2 shows
    // that they are one container.
    const RuvoValue m = doc_core(nine.doc).get_deep_value(nine.map().idx());
    const RuvoValue& child = m.as_map()->get().at("child");
    ASSERT_TRUE(child.as_map()) << to_debug(m);
    EXPECT_EQ(child.as_map()->get().size(), 2u) << "one child holds both sides' entries: " << to_debug(m);
  }
}

TEST(ImportBlob, LaterCommitWaitsForItsDependency) {
  Doc a(9), b(4);
  a.set("k", 1);
  const VersionVector v1 = a.vv();
  a.set("k", 2);
  // Exported from the version between the two commits, so the blob has the second change without
  // the first, on which it depends.
  const Bytes second = a.updates_from(v1);
  const Observed before = observe(b);
  auto r = b.import(second);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->pending.has_value());
  EXPECT_TRUE(r->pending->contains(9));
  // The import succeeds, but the change is set aside: version and content stay as they were, and
  // one change is counted as pending.
  EXPECT_EQ(b.vv(), before.vv);
  EXPECT_EQ(b.deep(), before.deep);
  EXPECT_EQ(b.pending(), 1u);

  // The full history brings the missing first change; the one that was waiting is then no longer
  // pending.
  b.must_import(a.updates_from({}));
  EXPECT_EQ(b.deep(), a.deep());
  EXPECT_EQ(b.pending(), 0u);
}

TEST(ImportBlob, SnapshotRouteLoadsAFreshDocument) {
  Doc a = edited();
  a.insert(5, " there");
  const Bytes s = a.snapshot();
  Doc fresh(2);
  auto r = fresh.import(s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->applied.contains(7));
  // The range is half-open: it starts at 0 and ends at the peer's version, because a fresh
  // document had none of these changes.
  EXPECT_EQ(r->applied.at(7), (std::pair<Counter, Counter>{0, a.vv().get(7)}));
  EXPECT_EQ(fresh.deep(), a.deep());
  // The state has moved along with the history and needs no further step to reach the version of
  // the source.
  EXPECT_EQ(fresh.state_frontiers(), a.frontiers());

  // Into a document with content the snapshot merges as updates.
  Doc other(3);
  other.set("z", 3);
  other.must_import(s);
  EXPECT_EQ(other.str(), a.str());
  // The document's own single change is still there after the merge, so the snapshot did not
  // replace what it held.
  EXPECT_EQ(other.vv().get(3), 1);
}

}  // namespace
}  // namespace vael::crdt
