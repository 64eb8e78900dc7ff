// Decoded change-block ops turned into their arena form: each container
// kind with the values it accepts, and the combinations a well-formed block
// cannot contain.

#include <gtest/gtest.h>

#include "crdt/arena/decoded_op.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/oplog/change_block/block_ops.hpp"
#include "crdt/oplog/change_block/change_block_decode.hpp"

namespace vael::crdt {
namespace {

using Kind = ContainerType::Kind;

// Feeds decoded values through register_decoded_op and compares the arena content or the error
// that comes back. The container's kind decides how a value and its prop are read: prop is a
// position for text and lists, and a key index for maps. Peers, keys and positions arrive as
// indexes into the tables held by Block, while sequence deletions draw their start from a shared
// row iterator. That iterator and the arena change as calls are made, so the order of decode calls
// within a test matters.
const ContainerID kText = ContainerID::normal(1, 1, Kind::Text);
const ContainerID kMap = ContainerID::normal(1, 2, Kind::Map);
const ContainerID kList = ContainerID::normal(1, 3, Kind::List);
const ContainerID kMovable = ContainerID::normal(1, 4, Kind::MovableList);
const ContainerID kTree = ContainerID::normal(1, 5, Kind::Tree);
const ContainerID kCounter = ContainerID::normal(1, 6, Kind::Counter);
const ContainerID kUnknown = ContainerID::normal(1, 7, ContainerType::unknown(9));

// Index 3 is the first bad peer index, and 2 the first bad key or position index. UINT64_MAX is in
// the peer table so that a tree op can name the deleted root. The single delete row reads as peer
// index 1 (peer 200), counter 30, signed length -2.
struct Block {
  std::vector<PeerID> peers{100, 200, UINT64_MAX};
  std::vector<InternalString> keys{InternalString("title"), InternalString("bold")};
  std::vector<std::vector<std::uint8_t>> positions{{0x80}, {0x40, 0x01}};
  DeleteStartRowIter deletes{{{1, 30, -2}}};
  SharedArena arena;

  // Each call may take a delete row and add to the arena, so results depend on earlier calls on
  // the same Block. The default op id matters for tree ops, where it separates a creation from a
  // move.
  std::expected<OpContent, CrdtError> decode(const ContainerID& c, OpValue v, std::int32_t prop = 0,
                                             ID op_id = {100, 50}) {
    return register_decoded_op(arena, c, std::move(v), deletes, peers, keys, positions, prop, op_id);
  }
};

OpValue doc(RuvoValue v) { return OpValue{OpValue::Doc{std::move(v)}}; }

TEST(RegisterDecodedOp, AcceptedContents) {
  Block b;
  auto text = b.decode(kText, OpValue{OpValue::Text{std::make_shared<const std::string>("héllo")}}, 4);
  ASSERT_TRUE(text);
  const auto* ins = text->as_list()->get_if<ListOp::InsertText>();
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->slice.as_str(), "héllo");
  EXPECT_EQ(ins->unicode_start, 0u);
  // Length counts code points, not bytes: "é" takes two bytes in UTF-8, so the text is 6 bytes but
  // 5 long.
  EXPECT_EQ(ins->unicode_len, 5u);
  EXPECT_EQ(ins->pos, 4u);

  auto del = b.decode(kText, OpValue{OpValue::DeleteSeq{}}, 9);
  ASSERT_TRUE(del);
  // Position 9 comes from prop; the id and the length of -2 come from the delete row, with peer
  // index 1 resolved to 200.
  EXPECT_EQ(*del, OpContent(ListOp(DeleteSpanWithId{{200, 30}, {9, -2}})));

  auto style = b.decode(kText, OpValue{OpValue::StyleStart{1, 3, 1, RuvoValue::from_bool(true)}}, 2);
  ASSERT_TRUE(style);
  // The stored length becomes an end: start 2 plus length 3 gives 5. Key index 1 resolves to
  // "bold".
  EXPECT_EQ(*style, OpContent(ListOp(ListOp::StyleStart{2, 5, InternalString("bold"), RuvoValue::from_bool(true), 1})));
  // In a text container a null value closes a style.
  EXPECT_EQ(*b.decode(kText, OpValue{OpValue::Null{}}), OpContent(ListOp(ListOp::StyleEnd{})));

  EXPECT_EQ(*b.decode(kMap, doc(RuvoValue::from_i64(3)), 0), OpContent(MapSet{InternalString("title"), RuvoValue::from_i64(3)}));
  // A map deletion is a MapSet without a value, which keeps it distinct from setting null.
  EXPECT_EQ(*b.decode(kMap, OpValue{OpValue::DeleteMap{}}, 1), OpContent(MapSet{InternalString("bold"), std::nullopt}));

  auto list = b.decode(kList, doc(RuvoValue::from_list({RuvoValue::from_i64(1), RuvoValue::from_i64(2)})), 6);
  ASSERT_TRUE(list);
  // The two list items move into the arena and the op keeps just their range, 0..2, at position 6.
  // The range starts at 0 because no earlier call in this test stored list values.
  EXPECT_EQ(*list, OpContent(ListOp(ListOp::Insert{{0, 2}, 6})));
  EXPECT_EQ(b.arena.get_values(0, 2)[1], RuvoValue::from_i64(2));

  // The element is named by peer index and lamport: 1 and 17 become {200, 17}. The move goes from
  // 3 to prop, 8.
  EXPECT_EQ(*b.decode(kMovable, OpValue{OpValue::ListMove{3, 1, 17}}, 8), OpContent(ListOp(ListOp::Move{3, {200, 17}, 8})));
  EXPECT_EQ(*b.decode(kMovable, OpValue{OpValue::ListSet{0, 4, RuvoValue::from_string("v")}}),
            OpContent(ListOp(ListOp::Set{{100, 4}, RuvoValue::from_string("v")})));

  auto unknown = b.decode(kUnknown, OpValue{OpValue::I32{-4}}, 12);
  ASSERT_TRUE(unknown);
  // An unknown kind is kept rather than refused, with prop and value unchanged.
  EXPECT_EQ(*unknown, OpContent(FutureContent{FutureContent::Unknown(12, OpValue{OpValue::I32{-4}})}));
}

// One record is decoded under three op ids and edited between calls, so each step relies on the
// fields set before it.
TEST(RegisterDecodedOp, TreeCreateMoveAndDelete) {
  Block b;
  OpValue::TreeMove mv;
  mv.target_peer_idx = 0;
  mv.target_counter = 50;
  mv.position_idx = 1;
  mv.is_parent_null = true;
  // Target = the op's own id: a creation.
  EXPECT_EQ(*b.decode(kTree, OpValue{mv}, 0, {100, 50}),
            OpContent(TreeOp::create({100, 50}, std::nullopt, FractionalIndex::from_vec({0x40, 0x01}))));
  // The same record from a later op: a move.
  mv.is_parent_null = false;
  mv.parent_peer_idx = 1;
  mv.parent_counter = 3;
  // The target stays {100, 50} while the op id is now {100, 51}; that difference alone rules out a
  // creation. Parent index 1 resolves to peer 200.
  EXPECT_EQ(*b.decode(kTree, OpValue{mv}, 0, {100, 51}),
            OpContent(TreeOp::move({100, 50}, TreeID{200, 3}, FractionalIndex::from_vec({0x40, 0x01}))));
  // Under the deleted root: a deletion, whatever its position index says.
  mv.parent_peer_idx = 2;
  mv.parent_counter = std::uint32_t(INT32_MAX);
  mv.position_idx = 99;
  EXPECT_EQ(*b.decode(kTree, OpValue{mv}, 0, {100, 52}), OpContent(TreeOp::remove({100, 50})));
}

// Both encodings must give equal content, so the integer 3 is widened to 3.0 before it is stored.
TEST(RegisterDecodedOp, CounterIntegersAreFloats) {
  Block b;
  auto as_int = b.decode(kCounter, OpValue{OpValue::I64{3}});
  auto as_float = b.decode(kCounter, OpValue{OpValue::F64{3.0}});
  ASSERT_TRUE(as_int && as_float);
  EXPECT_EQ(*as_int, *as_float);
  EXPECT_EQ(std::get<FutureContent::Counter>(as_int->as_future()->v).delta, 3.0);
}

TEST(RegisterDecodedOp, RefusedCombinations) {
  OpValue::TreeMove bad_position;
  bad_position.target_peer_idx = 0;
  bad_position.position_idx = 2;  // the block has two positions
  OpValue::TreeMove bad_target = bad_position;
  // The copy gets a valid position again, leaving peer index 3 as the fault under test.
  bad_target.position_idx = 0;
  bad_target.target_peer_idx = 3;
  struct Case {
    const char* name;
    ContainerID container;
    OpValue value;
    std::int32_t prop = 0;
  };
  // Several rows sit exactly on a limit: key index 2 of two keys, peer index 3 of three peers, and
  // lamport 1 << 32, one past the u32 maximum. For the style range, -5 read as u32 is 4294967291,
  // and adding 10 passes that maximum.
  const Case cases[] = {
      {"map key index equal to the key count", kMap, doc(RuvoValue::from_i64(1)), 2},
      {"negative map key index", kMap, OpValue{OpValue::DeleteMap{}}, -1},
      {"map deletion of a sequence", kMap, OpValue{OpValue::DeleteSeq{}}},
      {"text with a value", kText, doc(RuvoValue::from_i64(1))},
      {"style key past the table", kText, OpValue{OpValue::StyleStart{0, 1, 2, RuvoValue::null()}}},
      {"style range past u32", kText, OpValue{OpValue::StyleStart{0, 10, 0, RuvoValue::null()}}, -5},
      {"empty text insert", kText, OpValue{OpValue::Text{std::make_shared<const std::string>("")}}},
      {"list insert of a non-list", kList, doc(RuvoValue::from_i64(1))},
      {"empty list insert", kList, doc(RuvoValue::from_list({}))},
      {"move in a plain list", kList, OpValue{OpValue::ListMove{0, 0, 0}}},
      {"move element peer past the table", kMovable, OpValue{OpValue::ListMove{0, 3, 0}}},
      {"set element lamport past u32", kMovable, OpValue{OpValue::ListSet{0, 1ull << 32, RuvoValue::null()}}},
      {"tree position past the table", kTree, OpValue{bad_position}},
      {"tree target peer past the table", kTree, OpValue{bad_target}},
      {"tree op of another value", kTree, OpValue{OpValue::Null{}}},
      {"counter of a text", kCounter, OpValue{OpValue::Text{std::make_shared<const std::string>("1")}}},
  };
  for (const Case& c : cases) {
    // A new Block per case keeps one case's delete rows and arena contents from affecting the
    // next.
    Block b;
    auto r = b.decode(c.container, c.value, c.prop);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeDataCorruptionError) << c.name;
  }
}

TEST(RegisterDecodedOp, DeleteStartsAreUsedUpInOrder) {
  Block b;
  // Three rows face four calls: the first is usable, the second names a peer outside the table,
  // the third has length 0, and the last call finds nothing left. That call uses another container
  // kind, since the rows are shared by the whole block.
  b.deletes = DeleteStartRowIter({{0, 1, 1}, {5, 1, 1}, {0, 2, 0}});
  EXPECT_TRUE(b.decode(kList, OpValue{OpValue::DeleteSeq{}}));
  EXPECT_FALSE(b.decode(kList, OpValue{OpValue::DeleteSeq{}}));  // peer index 5
  EXPECT_FALSE(b.decode(kList, OpValue{OpValue::DeleteSeq{}}));  // a run of no atoms
  auto exhausted = b.decode(kMovable, OpValue{OpValue::DeleteSeq{}});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind(), CrdtError::Kind::DecodeDataCorruptionError);
}

TEST(CollectTreeIds, StopsAtTheFirstError) {
  std::vector<std::expected<std::pair<std::uint64_t, std::int32_t>, int>> items{
      std::pair<std::uint64_t, std::int32_t>{1, 2}, std::pair<std::uint64_t, std::int32_t>{3, 4}, std::unexpected(7),
      std::pair<std::uint64_t, std::int32_t>{5, 6}};
  std::size_t next = 0;
  // The source has three outcomes: nullopt ends it, an error stops the collection, and a pair is
  // collected. It captures items and next by reference, so the second run below sees the shortened
  // list and the reset index.
  auto iter = [&]() -> std::optional<std::expected<std::pair<std::uint64_t, std::int32_t>, int>> {
    if (next >= items.size()) return std::nullopt;
    return items[next++];
  };
  auto r = collect_tree_ids<int>(iter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 7);
  // The error is the third item, so the source has been asked three times and the pair {5, 6} is
  // still unread.
  EXPECT_EQ(next, 3u);  // not advanced past the error
  items.erase(items.begin() + 2);
  next = 0;
  auto ok = collect_tree_ids<int>(iter);
  ASSERT_TRUE(ok);
  // With the error erased the same source runs to its end and yields the three remaining pairs.
  EXPECT_EQ(ok->size(), 3u);
}

}  // namespace
}  // namespace vael::crdt
