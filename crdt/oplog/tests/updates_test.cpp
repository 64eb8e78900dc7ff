// Update blobs: what encode_updates_from and encode_updates_in_spans
// export, where a shallow snapshot starts, and the Lamport bounds of a
// version's changes.

#include <gtest/gtest.h>

#include "crdt/oplog/tests/graph_fixture.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

// Checks which changes an update blob carries for a given version or list of spans, mostly by
// decoding the blob in a second replica and looking at the ids. A start inside a change cuts that
// change, and a start below a shallow history moves up to what the log holds. The last test asks
// the log directly for export starts and Lamport bounds.
constexpr PeerID kP = 1, kQ = 2;

std::vector<IdSpan> spans_of(Replica& r, const std::vector<std::uint8_t>& blob) {
  Replica fresh(r.peer);
  std::vector<IdSpan> out;
  for (const Change& c : fresh.decode(blob)) out.push_back(c.id_span());
  return out;
}

TEST(OpLogUpdates, ExportFromAVersion) {
  Replica r(kP);
  r.commit({r.text_insert("abcdefghij")});  // one change P:0..9
  r.append({r.text_change(kQ, 0, 2, 10, one(kP, 9))});

  EXPECT_TRUE(r.updates_from(r.vv()).empty());
  EXPECT_TRUE(r.updates_from(vv_of({{kP, 50}, {kQ, 7}})).empty()) << "ahead of the op log";

  // The change straddling from starts at the from counter.
  Replica peer(kQ);
  // {P: 4} means P:0..3 are known, so the change P:0..9 is cut to P:4..9: Lamport 0 + 4, a
  // dependency on P:3 and 10 - 4 = 6 atoms. Q is missing from the version, so its change comes
  // whole.
  const auto changes = peer.decode(r.updates_from(vv_of({{kP, 4}})));
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].id, (ID{kP, 4}));
  EXPECT_EQ(changes[0].lamport, 4u);
  EXPECT_EQ(changes[0].deps, one(kP, 3));
  EXPECT_EQ(changes[0].atom_len(), 6u);
  EXPECT_EQ(changes[1].id, (ID{kQ, 0}));
}

TEST(OpLogUpdates, NothingBeforeAShallowStart) {
  Replica source(kP);
  for (int i = 0; i < 4; ++i) source.commit({source.text_insert(std::string(2000, 'a'), 0)});
  Replica r(kP);
  {
    auto log = source.oplog->lock();
    const auto bytes = log->change_store().export_from(vv_of({{kP, 5000}}), one(kP, 5000), log->vv(), log->frontiers());
    ASSERT_TRUE(r.oplog->lock()->load_from_change_store(SharedBytes(bytes)));
  }
  // Both versions lie below the shallow start at 5000, so both exports begin there and run to 4 x
  // 2000 = 8000.
  for (const VersionVector& from : {VersionVector(), vv_of({{kP, 4000}})}) {
    const auto spans = spans_of(r, r.updates_from(from));
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().counter.start, 5000);
    EXPECT_EQ(spans.back().counter.end, 8000);
  }
  // Spans reaching below the stored history still export what it holds.
  std::vector<std::uint8_t> out;
  const IdSpan below{kP, {0, 8000}};
  r.oplog->lock()->encode_updates_in_spans(std::span(&below, 1), out);
  const auto spans = spans_of(r, out);
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.front().counter.start, 5000);
  EXPECT_EQ(spans.back().counter.end, 8000);
}

TEST(OpLogUpdates, SpansInAnyOrderAndDirectionExportTheSameBlocks) {
  Replica r(kP);
  for (int i = 0; i < 6; ++i) r.commit({r.text_insert(std::string(3, char('a' + i)), 0)});
  r.append({r.text_change(kQ, 0, 4, 18, one(kP, 17))});
  auto encode = [&](std::vector<IdSpan> spans) {
    std::vector<std::uint8_t> out;
    r.oplog->lock()->encode_updates_in_spans(spans, out);
    return out;
  };
  // The reference covers P:2..11 and Q:0..3; the variants below name the same ops in other ways.
  const auto forward = encode({{kP, {2, 7}}, {kP, {7, 12}}, {kQ, {0, 4}}});
  ASSERT_FALSE(forward.empty());
  EXPECT_EQ(encode({{kQ, {0, 4}}, {kP, {7, 12}}, {kP, {2, 7}}}), forward) << "descending";
  // A reversed span keeps its start inclusive and its end exclusive: {11, 1} runs from 11 down to
  // 2, the same ops as {2, 12}, and {3, -1} equals {0, 4}.
  EXPECT_EQ(encode({{kP, {11, 1}}, {kQ, {3, -1}}}), forward) << "reversed";
  EXPECT_EQ(encode({{kP, {4, 9}}, {kP, {2, 6}}, {kP, {9, 12}}, {kQ, {0, 4}}}), forward) << "overlapping";
  // The first span holds only negative counters and the second is empty, so nothing is written.
  EXPECT_TRUE(encode({{kP, {-5, 0}}, {kP, {3, 3}}}).empty());

  // A gap starts a new block.
  const auto gap = spans_of(r, encode({{kP, {0, 3}}, {kP, {9, 12}}}));
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_EQ(gap[0], (IdSpan{kP, {0, 3}}));
  EXPECT_EQ(gap[1], (IdSpan{kP, {9, 12}}));
}

TEST(OpLogUpdates, ShallowExportStartAndLamportBounds) {
  Replica r(kP);
  ListOp::StyleStart style{0, 2, InternalString::intern("bold"), RuvoValue::from_bool(true), 0};
  r.commit({r.text_insert("ab"), RawOp{0, r.text, ListOp(style)}, RawOp{0, r.text, ListOp(ListOp::StyleEnd{})}});
  auto log = r.oplog->lock();
  // The commit takes P:0..1 for the text, P:2 for the style start and P:3 for its end. Starting at
  // P:2 would separate the pair, so the start moves on to P:3.
  EXPECT_EQ(log->shallow_export_start(one(kP, 2)), one(kP, 3)) << "after the style's end op";
  EXPECT_EQ(log->shallow_export_start(one(kP, 1)), one(kP, 1));
  EXPECT_EQ(log->shallow_export_start({}), Frontiers());

  const Frontiers unknown = one(kQ, 5);
  // An id the log lacks gets the widest bounds: the largest 32-bit value as maximum and 0 as
  // minimum.
  EXPECT_EQ(log->change_store().max_last_op_lamport_of(unknown), 4294967295u);
  EXPECT_EQ(log->change_store().min_change_lamport_of(unknown), 0u);
  // The bounds are those of the whole change, not of the op named: P:0 gives the change's last
  // Lamport, 3, and P:3 below gives its first, 0.
  EXPECT_EQ(log->change_store().max_last_op_lamport_of(one(kP, 0)), 3u);
  EXPECT_EQ(log->change_store().min_change_lamport_of(one(kP, 3)), 0u);
}

}  // namespace
}  // namespace vael::crdt
