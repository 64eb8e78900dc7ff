// Changes from a peer that cannot be applied at their version are refused
// at import, and the document stays as it was.

#include <gtest/gtest.h>

#include "crdt/columnar/varint.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/blob_fixture.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/oplog/change_block/block_encode.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;
using K = ContainerType::Kind;

constexpr PeerID kPeer = 5;

// A mode-4 blob of one change of kPeer on top of `base`'s history: its
// deps are base's frontiers, its counter continues kPeer.
Bytes crafted(const Doc& base, const ContainerID& container, RawOpContent content) {
  SharedArena arena;
  const ContainerIdx idx = arena.register_container(container);
  const Counter counter = base.vv().get(kPeer);
  Change c;
  c.id = {kPeer, counter};
  c.deps = base.frontiers();
  {
    auto log = doc_core(base.doc).oplog->lock();
    c.lamport = log->graph().next_lamport_after(c.deps);
  }
  c.ops.push(arena.convert_raw_op(RawOp{counter, idx, std::move(content)}));
  const Bytes block = encode_block({&c, 1}, arena);
  Bytes blob = blob_header(EncodeMode::FastUpdates);
  write_varint_u64(blob, block.size());
  blob.insert(blob.end(), block.begin(), block.end());
  patch_blob_checksum(blob);
  return blob;
}

TEST(RefusedChange, OpsThatDoNotFitTheirVersion) {
  const ContainerID text = ContainerID::root("t", ContainerType(K::Text));
  const ContainerID list = ContainerID::root("l", ContainerType(K::List));
  const ContainerID mov = ContainerID::root("mv", ContainerType(K::MovableList));
  const ContainerID tree = ContainerID::root("tr", ContainerType(K::Tree));
  // Positions past the content reach the state, which refuses the diff
  // before it changes anything; ids the op log lacks are refused earlier.
  using E = CrdtError::Kind;
  struct Case {
    const char* name;
    ContainerID container;
    RawOpContent content;
    E expect;
  };
  std::vector<Case> cases;
  cases.push_back({"text insert past the end", text, RawTextInsert{"x", 1, 40}, E::DecodeError});
  cases.push_back({"text delete past the end", text, ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{3, 10}}),
                   E::DecodeDataCorruptionError});
  cases.push_back({"text delete of unknown ids", text, ListOp(DeleteSpanWithId{ID{77, 5}, DeleteSpan{0, 2}}),
                   E::DecodeDataCorruptionError});
  cases.push_back({"list insert past the end", list, RawListInsert{{RuvoValue::from_i64(1)}, 9}, E::Unknown});
  cases.push_back({"list delete past the end", list, ListOp(DeleteSpanWithId{ID{1, 0}, DeleteSpan{1, 4}}), E::Unknown});
  cases.push_back({"movable move of an unknown element", mov, ListOp(ListOp::Move{0, IdLp{77, 3}, 0}),
                   E::DecodeDataCorruptionError});
  cases.push_back({"movable set of an unknown element", mov, ListOp(ListOp::Set{IdLp{77, 3}, RuvoValue::from_i64(1)}),
                   E::DecodeDataCorruptionError});
  cases.push_back({"tree move of a missing node", tree,
                   std::make_shared<const TreeOp>(TreeOp::move(TreeID{77, 0}, std::nullopt, FractionalIndex())),
                   E::DecodeDataCorruptionError});
  cases.push_back({"tree create under a missing node", tree,
                   std::make_shared<const TreeOp>(TreeOp::create(TreeID{kPeer, 0}, TreeID{77, 1}, FractionalIndex())),
                   E::DecodeDataCorruptionError});
  for (Case& c : cases) {
    Doc d(1);
    d.insert(0, "abc");
    d.push(0, 1);
    const Observed before = observe(d);
    auto r = d.import(crafted(d, c.container, std::move(c.content)));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.expect) << c.name << ": " << r.error().debug();
    EXPECT_EQ(observe(d), before) << c.name;
  }
}

}  // namespace
}  // namespace vael::crdt
