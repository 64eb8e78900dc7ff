// Decoding the changes of update and snapshot bodies, and splitting a
// snapshot body into its sections.

#include <gtest/gtest.h>

#include "crdt/common/mergeable.hpp"
#include "crdt/encoding/blob_changes.hpp"
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"
#include "crdt/oplog/tests/graph_fixture.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;

constexpr PeerID kP = 1, kQ = 2;

// Folds success into the text "ok", so a case that decodes by mistake shows up as a plain string
// mismatch.
std::string error_of(const std::expected<std::vector<Change>, CrdtError>& r) {
  return r ? std::string("ok") : r.error().text();
}

// Each body is wrong in its length prefix or in the bytes that should follow it, and each has to
// fail with the text for that stage.
TEST(DecodeUpdates, BodyFramingErrors) {
  Replica r(kP);
  struct Case {
    const char* name;
    Bytes body;
    std::string expect;
  };
  const std::string bad_len = "decode_updates: invalid block length";
  // Nine varint bytes carry 63 bits, so the tenth may add only bit 63. Ending in 02 would set bit
  // 64 and is a bad length; ending in 01 gives 2^64 - 1, which is a valid number and so must fail
  // later, as an overflow. The eleven-byte form is refused for its length.
  const std::vector<Case> cases = {
      {"lone continuation byte", {0x80}, bad_len},
      {"ten-byte varint ending in 02", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, bad_len},
      {"eleven-byte varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, bad_len},
      {"largest length overflows", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "decode_updates: block length overflow"},
      {"length 5, three bytes", {5, 1, 2, 3}, "decode_updates: truncated block payload"},
  };
  for (const Case& c : cases) {
    auto log = r.oplog->lock();
    auto out = decode_updates(*log, c.body);
    EXPECT_EQ(error_of(out), c.expect) << c.name;
  }
  auto log = r.oplog->lock();
  // No blocks at all is a valid body and gives an empty list, not an error.
  auto empty = decode_updates(*log, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Decoding compares each change with what the op log holds already and returns only the unknown
// rest.
TEST(DecodeUpdates, KnownFrontsAreCutAway) {
  Replica source(kP);
  source.commit({source.text_insert("abcdefghij")});  // one change P:0..9
  Replica r(kQ);
  std::vector<std::uint8_t> first_half;
  {
    auto log = source.oplog->lock();
    // The end of the span is exclusive: 0 to 5 covers counters 0-4, which is why the importing
    // replica's version for this peer is 5 afterwards.
    const IdSpan span{kP, {0, 5}};
    log->encode_updates_in_spans({&span, 1}, first_half);
  }
  ASSERT_TRUE(r.import(first_half).status.pending == std::nullopt);
  ASSERT_EQ(r.vv().get(kP), 5);

  auto log = r.oplog->lock();
  // The body carries all ten characters while the log knows counters 0-4. What is left starts at
  // counter 5 with length 5, and its Lamport moves forward by the same five, from 0 to 5.
  auto all = decode_updates(*log, source.updates_from({}));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, (ID{kP, 5}));
  EXPECT_EQ((*all)[0].atom_len(), 5u);
  EXPECT_EQ((*all)[0].lamport, 5u);

  auto again = decode_updates(*log, first_half);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty()) << "a block the op log holds contributes nothing";
}

// Sorting by Lamport must be stable: changes with equal Lamports keep the order in which their
// blocks stand in the body.
TEST(DecodeUpdates, EqualLamportsKeepBlockOrder) {
  Replica a(kP), b(kQ);
  a.commit({a.text_insert("a")});
  b.commit({b.text_insert("bb")});
  b.commit({b.text_insert("c")});  // Lamport 2
  Bytes body = b.updates_from({});
  const Bytes tail = a.updates_from({});
  // Blocks run to the end of the body with no count in front, so two bodies joined end to end are
  // again a valid body. Q's block is put first although its peer number is the higher one, so
  // ordering ties by peer would fail the test.
  body.insert(body.end(), tail.begin(), tail.end());

  Replica r(9);
  auto log = r.oplog->lock();
  auto out = decode_updates(*log, body);
  ASSERT_TRUE(out.has_value());
  std::vector<ID> ids;
  for (const Change& c : *out) ids.push_back(c.id);
  // Q's first change and P's share Lamport 0: Q's block came first.
  EXPECT_EQ(ids, (std::vector<ID>{{kQ, 0}, {kP, 0}}));
  EXPECT_EQ((*out)[0].atom_len(), 3u) << "Q's two commits melt into one change";
}

// decode_oplog reads the first section of a snapshot body and takes no interest in what follows
// it.
TEST(DecodeOplog, SnapshotOplogPart) {
  Replica source(kP);
  source.commit({source.text_insert("hello")});
  const Bytes oplog = source.snapshot();
  Bytes body;
  append_le32(body, std::uint32_t(oplog.size()));
  body.insert(body.end(), oplog.begin(), oplog.end());
  Bytes with_state = body;
  // Appends the two other sections: a state of one byte, the no-state marker, and an empty shallow
  // root. The decoded changes must be the same with and without them.
  with_state.insert(with_state.end(), {1, 0, 0, 0, 'E', 0, 0, 0, 0});

  Replica r(kQ);
  auto log = r.oplog->lock();
  for (const Bytes* b : {&body, &with_state}) {
    auto out = decode_oplog(*log, *b);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].atom_len(), 5u);
  }
  // Three bytes cannot hold the four-byte length, so this fails before any length is read.
  EXPECT_EQ(error_of(decode_oplog(*log, Bytes{1, 0, 0})), "decode_oplog: missing length prefix");
  // With the last byte dropped, the prefix announces one byte more than the body still has.
  Bytes cut(body.begin(), body.end() - 1);
  EXPECT_EQ(error_of(decode_oplog(*log, cut)), "decode_oplog: invalid oplog length");
  EXPECT_TRUE(log->vv().empty()) << "decoding leaves the op log alone";
}

TEST(DecodeBlobChanges, LegacyModesAreRefused) {
  Replica r(kP);
  auto log = r.oplog->lock();
  for (EncodeMode m : {EncodeMode::LegacyUpdates, EncodeMode::LegacySnapshot}) {
    // Only the mode is set and both spans stay empty, so the refusal has to come from the mode and
    // not from a failed read of the body.
    ParsedBlob blob;
    blob.mode = m;
    auto out = decode_blob_changes(*log, blob);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), CrdtError::Kind::ImportUnsupportedEncodingMode);
  }
}

// A change waits when it depends on an op the log lacks. The root containers such changes touch
// are collected, but a mergeable child is not listed among them.
TEST(WaitingRootContainers, MergeableChildrenAreLeftOut) {
  Replica r(kP);
  const ContainerID parent = ContainerID::root("m", ContainerType(ContainerType::Kind::Map));
  const ContainerID child = mergeable_child_container_id(parent, "k", ContainerType(ContainerType::Kind::Map));
  const ContainerIdx child_idx = r.arena.register_container(child);
  Change waiting = r.text_change(kQ, 0, 2, 5, one(9, 3));  // 9:3 is unknown
  // The same waiting change now writes to the text container and to the mergeable child, so the
  // expected list with the text container alone shows that the child was filtered out.
  waiting.ops.push(Op{2, child_idx, MapSet{InternalString::intern("x"), RuvoValue::from_i64(1)}});
  Change ready = r.text_change(kQ, 10, 1, 0, Frontiers());
  auto log = r.oplog->lock();
  const std::vector<Change> changes{waiting, ready};
  EXPECT_EQ(collect_waiting_root_containers(*log, changes), std::vector<ContainerID>{kTextC});
}

// Covers each way a split can fail, then a round trip with and without a state section.
TEST(FastSnapshotBody, SplitErrorsAndSections) {
  struct Case {
    const char* name;
    Bytes body;
    std::string expect;
  };
  // Each case is sound up to the section it tests. In "state too long" the first four zeros are an
  // empty op log, then the state announces 3 bytes and has 1. In "no shallow length" two empty
  // sections leave 2 bytes where a four-byte length is needed.
  const std::vector<Case> cases = {
      {"2 bytes", {1, 0}, "decode_snapshot: unexpected end of snapshot bytes"},
      {"announces 5", {5, 0, 0, 0}, "decode_snapshot: invalid oplog bytes length"},
      {"state too long", {0, 0, 0, 0, 3, 0, 0, 0, 1}, "decode_snapshot: invalid state bytes length"},
      {"no shallow length", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
       "decode_snapshot: unexpected end of snapshot bytes"},
      {"shallow too long", {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7},
       "decode_snapshot: invalid shallow root bytes length"},
      {"trailing byte", {0, 0, 0, 0, 1, 0, 0, 0, 'E', 0, 0, 0, 0, 9},
       "decode_snapshot: trailing bytes after snapshot"},
  };
  for (const Case& c : cases) {
    auto out = split_fast_snapshot_body(c.body);
    EXPECT_EQ(out ? std::string("ok") : out.error().text(), c.expect) << c.name;
  }

  FastSnapshotBody body{SharedBytes::from_text("ops"), std::nullopt, SharedBytes::from_text("root")};
  Bytes written;
  ASSERT_TRUE(write_fast_snapshot_body(body, written));
  // Three prefixes of 4 bytes plus 3, 1 and 4 bytes of content make 20. The absent state takes up
  // one byte, not zero.
  EXPECT_EQ(written, (Bytes{3, 0, 0, 0, 'o', 'p', 's', 1, 0, 0, 0, 'E', 4, 0, 0, 0, 'r', 'o', 'o', 't'}));
  auto split = split_fast_snapshot_body(written);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->oplog_bytes.view(), "ops");
  EXPECT_FALSE(split->state_bytes.has_value()) << "the one byte E is no state";
  EXPECT_EQ(split->shallow_root_state_bytes.view(), "root");

  // Two marker bytes are real state: the reader must look at the section's size as well as its
  // first byte.
  body.state_bytes = SharedBytes::from_text("EE");
  // The writer appends, so without this the first body would still stand in front of the second.
  written.clear();
  ASSERT_TRUE(write_fast_snapshot_body(body, written));
  split = split_fast_snapshot_body(written);
  ASSERT_TRUE(split.has_value() && split->state_bytes.has_value());
  EXPECT_EQ(split->state_bytes->view(), "EE");
}

}  // namespace
}  // namespace vael::crdt
