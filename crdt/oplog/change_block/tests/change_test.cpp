// Changes and their op vectors: typing melts into runs, slicing a change
// keeps its ops contiguous and its deps right, and the change types fit the
// block decoder's requirements.

#include <gtest/gtest.h>

#include "crdt/change/change.hpp"
#include "crdt/oplog/change_block/change_block_decode.hpp"

namespace vael::crdt {
namespace {

// Builds changes and op vectors by hand and checks merging, slicing and the packed container
// index. The helpers below make single ops, a vector joins neighbours through push_or_merge, and
// change_of wraps a list of ops into a change that slice then cuts. Counters tie it together: an
// op starts where the previous one ended, and slice offsets count atoms from the change's first
// counter. This assertion stops the build if the real change types no longer satisfy the block
// decoder's concept.
static_assert(DecodedChange<Change, Frontiers, ContainerIdx, OpContent>);

const ContainerIdx kText = ContainerIdx::from_index_and_type(1, ContainerType::Kind::Text);
const ContainerIdx kList = ContainerIdx::from_index_and_type(2, ContainerType::Kind::List);
const ContainerIdx kMap = ContainerIdx::from_index_and_type(3, ContainerType::Kind::Map);

// The text goes into the buffer first, because the start is worked back from the buffer's new
// length. Byte counts stand in for unicode counts, so s and whatever the buffer already holds must
// be ASCII.
Op text_insert(AppendOnlyBytes& buf, Counter counter, std::string_view s, std::uint32_t pos) {
  ListOp::InsertText t;
  t.slice = buf.push_str(s);
  t.unicode_start = buf.len() - std::uint32_t(s.size());
  t.unicode_len = std::uint32_t(s.size());
  t.pos = pos;
  return Op{counter, kText, ListOp(t)};
}

// The value range is just a pair of numbers here; no values are stored behind it.
Op list_insert(Counter counter, std::uint32_t start, std::uint32_t len, std::uint64_t pos,
               ContainerIdx c = kList) {
  return Op{counter, c, ListOp(ListOp::Insert{{start, start + len}, pos})};
}

Op map_set(Counter counter, const char* key) {
  return Op{counter, kMap, MapSet{InternalString(key), RuvoValue::from_i64(1)}};
}

TEST(ContainerIdx, PacksIndexAndKind) {
  EXPECT_EQ(kText.to_index(), 1u);
  EXPECT_EQ(kText.get_type(), ContainerType(ContainerType::Kind::Text));
  // The kind sits above 27 index bits: Text is 2 there, with index 1 below it.
  EXPECT_EQ(kText.to_u32(), (2u << 27) | 1u);
  auto unknown = ContainerIdx::from_index_and_type(5, ContainerType::unknown(9));
  EXPECT_TRUE(unknown.is_unknown());
  // An unknown kind also sets the top bit: 0x80000000 + (9 << 27 = 0x48000000) + 5.
  EXPECT_EQ(unknown.to_u32(), 0xC8000005u);
  // The largest index must not spill into the kind bits or the unknown flag.
  EXPECT_FALSE(ContainerIdx::from_index_and_type(ContainerIdx::kIndexMask, ContainerType::Kind::Counter).is_unknown());
}

TEST(OpVec, TypingMeltsIntoOneOpPerRun) {
  AppendOnlyBytes buf;
  OpVec ops;
  // Counter, position and buffer offset all advance by one, which lets the five inserts join.
  for (Counter i = 0; i < 5; ++i) ops.push_or_merge(text_insert(buf, i, "x", std::uint32_t(i)));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].atom_len(), 5);
  EXPECT_EQ(ops[0].content.as_list()->get_if<ListOp::InsertText>()->slice.as_str(), "xxxxx");

  // A jump of the cursor, another container, a counter gap: new ops.
  ops.push_or_merge(text_insert(buf, 5, "y", 0));
  ops.push_or_merge(list_insert(6, 0, 2, 0));
  // Values and position continue the previous insert, but that one covers counters 6 and 7, so 8
  // is missing.
  ops.push_or_merge(list_insert(9, 2, 1, 2));
  ops.push_or_merge(list_insert(10, 3, 1, 3, ContainerIdx::from_index_and_type(4, ContainerType::Kind::List)));
  EXPECT_EQ(ops.size(), 5u);

  // Map ops never merge.
  OpVec maps;
  maps.push_or_merge(map_set(0, "a"));
  maps.push_or_merge(map_set(1, "a"));
  EXPECT_EQ(maps.size(), 2u);

  // Deletions melt too (backspace).
  OpVec dels;
  dels.push_or_merge(Op{0, kText, ListOp(DeleteSpanWithId{{1, 9}, {5, 1}})});
  dels.push_or_merge(Op{1, kText, ListOp(DeleteSpanWithId{{1, 8}, {4, 1}})});
  ASSERT_EQ(dels.size(), 1u);
  // The merged span keeps the lowest id, 8, and the position of the first deletion, 5; the minus
  // sign marks a run deleted backwards.
  EXPECT_EQ(dels[0].content, OpContent(ListOp(DeleteSpanWithId{{1, 8}, {5, -2}})));
}

// Ops are pushed as given and counters are not checked, so a test can build a change with a gap.
Change change_of(std::vector<Op> ops, Counter start = 10) {
  Change c;
  c.id = {42, start};
  c.lamport = 100;
  c.deps = Frontiers::from_ids({{7, 3}, {8, 1}});
  c.timestamp = 1234;
  c.commit_msg = std::make_shared<const std::string>("msg");
  for (auto& op : ops) c.ops.push(std::move(op));
  return c;
}

TEST(Change, SliceWholeAndTail) {
  Change one = change_of({list_insert(10, 0, 5, 0)});
  EXPECT_EQ(one.atom_len(), 5u);
  EXPECT_EQ(one.slice(0, 5), one);

  Change tail = one.slice(1, 5);
  EXPECT_EQ(tail.id, (ID{42, 11}));
  EXPECT_EQ(tail.lamport, 101u);
  // A tail no longer starts at the original deps; it depends on the atom just before it, counter
  // 10.
  EXPECT_EQ(tail.deps, Frontiers(ID{42, 10}));
  EXPECT_EQ(tail.timestamp, 1234);
  EXPECT_EQ(tail.commit_msg.get(), one.commit_msg.get()) << "the message is shared";
  ASSERT_EQ(tail.ops.size(), 1u);
  EXPECT_EQ(tail.ops[0], list_insert(11, 1, 4, 1));
}

// Slicing many-op changes at every range, by the binary search past eight
// ops and the linear walk below, against cutting atom by atom.
TEST(Change, SliceAnyRangeMatchesAtomCuts) {
  for (int n_ops : {3, 12}) {
    std::vector<Op> ops;
    Counter c = 10;
    for (int i = 0; i < n_ops; ++i) {
      const std::uint32_t len = std::uint32_t(i % 3 + 1);
      if (i % 4 == 3)
        ops.push_back(map_set(c, "k")), c += 1;
      else
        ops.push_back(list_insert(c, std::uint32_t(c) * 10, len, std::uint64_t(i) * 100)), c += Counter(len);
    }
    const Change whole = change_of(ops);
    const std::uint32_t n = whole.atom_len();
    ASSERT_EQ(n, std::uint32_t(c - 10));
    for (std::uint32_t from = 0; from < n; ++from) {
      for (std::uint32_t to = from + 1; to <= n; ++to) {
        Change s = whole.slice(from, to);
        ASSERT_EQ(s.atom_len(), to - from);
        ASSERT_EQ(s.id.counter, Counter(10 + from));
        ASSERT_EQ(s.lamport, 100 + from);
        // Each atom of the slice is the same atom cut from the whole.
        for (std::uint32_t k = from; k < to; ++k) {
          const Change atom = whole.slice(k, k + 1);
          // Offsets into the slice start again at zero: for from = 4, atom 6 of the whole is atom
          // 2 of the slice.
          const Change from_slice = s.slice(k - from, k - from + 1);
          ASSERT_EQ(from_slice.ops[0], atom.ops[0]) << from << ".." << to << " atom " << k;
        }
        Counter expect = s.id.counter;
        for (const Op& op : s.ops) {
          ASSERT_EQ(op.counter, expect);
          expect += op.atom_len();
        }
      }
    }
  }
}

TEST(ChangeDeathTest, BadSlicesStop) {
  Change one = change_of({list_insert(10, 0, 3, 0)});
  EXPECT_DEATH(one.slice(2, 2), "outside");
  EXPECT_DEATH(one.slice(0, 4), "outside");
  Change gap = change_of({list_insert(10, 0, 1, 0), list_insert(12, 1, 1, 1)});
  // Counter 11 lies between the two ops, so the range passes the bounds check but no op holds it.
  EXPECT_DEATH(gap.slice(1, 2), "cover");
}

}  // namespace
}  // namespace vael::crdt
