// The change-block decoder over stand-in block, header, change and arena
// types, fed real block bytes from the section encoders.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "crdt/oplog/change_block/tests/change_block_test_types.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::crdt {
namespace {

using test::BlockParts;
using test::Bytes;
using test::HeaderFields;
using test::TestArena;
using test::TestBlock;
using test::TestContent;
using test::TestOp;

// Errors are compared as whole values in the tests below, so a case expecting this one fails on
// any other kind of error.
const CrdtError kCorrupt = CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError);

// In these tests code 0 is a map, 1 a list, 2 a text and 3 a tree.
ContainerType type_of(std::uint8_t binary_code) { return ContainerType::from_binary_code(binary_code); }

// Three changes over counters 10..13, 13..15, 15..17 touching a root map, a
// text, a list and a root tree, with a child container, a merged text insert,
// a deletion and a tree move.
BlockParts rich_block() {
  BlockParts s;
  // The row lengths below must add up change by change: 1 + 1 + 1 for the first, 2 for the second,
  // 1 + 1 for the third.
  s.change_lens = {3, 2, 2};
  s.timestamps = {1000, 1005, 1010};
  s.messages = {"", "abc", "defg"};
  s.keys = {InternalString("root"), InternalString("a key longer than seven")};
  // Each row names its container by index in this list. The rows use them in the order 0, 1, 3, 2,
  // so that order of use can be told from order in the table.
  s.cids = {{true, 0, 0, 0}, {false, 2, 1, 42}, {false, 1, 0, 5}, {true, 3, 0, 1}};
  s.positions = {{0x61, 0x62}, {0x61, 0x63}};
  s.ops = {
      {0, 0, 11, 1},    // map set storing a child container
      {1, 0, 0x85, 1},  // text insert; only the low 7 bits name the kind
      {1, 1, 0x85, 1},  // continues it: merged
      {1, 5, 9, 2},     // deletion, takes the delete row
      {3, 0, 16, 1},    // tree move to position 1
      {2, 0, 11, 1},    // list insert
  };
  s.deletes = {{1, 40, -2}};
  // One value byte per row, in row order: 0xC3 is the map set's child container, the deletion
  // takes 0x00, and the tree move's 0x01 picks the second position.
  s.values = {0xC3, 'a', 'b', 0x00, 0x01, 0x07};
  return s;
}

TEST(ChangeBlockDecode, BuildsChangesOpsAndRegistrations) {
  BlockParts parts = rich_block();
  TestBlock block = parts.build();
  TestArena arena;
  auto changes = decode_change_block_columns(block, arena);
  ASSERT_TRUE(changes.has_value()) << changes.error().debug();
  ASSERT_EQ(changes->size(), 3u);

  // Decoding fills the header cell, so the header can be read from here on.
  const test::TestHeader& header = *block.header_cell().get();
  const ContainerID map = ContainerID::root("root", type_of(0));
  const ContainerID text = ContainerID::normal(9, 42, type_of(2));
  const ContainerID list = ContainerID::normal(7, 5, type_of(1));
  const ContainerID tree = ContainerID::root("a key longer than seven", type_of(3));
  const ContainerID child = ContainerID::normal(7, 13, ContainerType(ContainerType::Kind::Map));
  // Containers are registered when a row first uses them, which puts the tree before the list
  // although the table has them the other way round. The child comes last, even though the very
  // first row stores it, so children are added after the containers of all rows. The parent link
  // then joins index 4, the child, to index 0, the map.
  EXPECT_EQ(arena.registry, (std::vector<ContainerID>{map, text, tree, list, child}));
  EXPECT_EQ(arena.parents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 0}}));

  const std::string_view messages[] = {"", "abc", "defg"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = (*changes)[i];
    EXPECT_EQ(c.id, (ID{7, header.counters()[i]}));
    EXPECT_EQ(c.lamport, header.lamports()[i]);
    // Comparing the pointers, and not the contents, is what shows the sharing.
    EXPECT_EQ(c.deps.get(), header.deps()[i].get()) << "deps are shared, not copied";
    EXPECT_EQ(c.timestamp, parts.timestamps[i]);
    if (messages[i].empty())
      EXPECT_EQ(c.commit_msg, nullptr);
    else
      EXPECT_EQ(*c.commit_msg, messages[i]);
  }

  // The text rows carry 0x85, but the expected code is 5: the high bit is gone once the kind has
  // been mapped.
  const ValueKindCode value{OpValueKind::Value, 11}, str{OpValueKind::Str, 5}, del{OpValueKind::DeleteSeq, 9},
      move{OpValueKind::TreeMove, 16};
  const auto& c0 = (*changes)[0].ops;
  // Three rows give two ops, because the row at counter 12 is appended to the text insert at 11.
  ASSERT_EQ(c0.size(), 2u);
  EXPECT_EQ(c0[0], (TestOp{10, 0, TestContent{value, 0, {0xC3}, {}, {}, {child}}}));
  EXPECT_EQ(c0[1], (TestOp{11, 1, TestContent{str, 0, {'a', 'b'}, {}, {}, {}}}));
  const auto& c1 = (*changes)[1].ops;
  ASSERT_EQ(c1.size(), 1u);
  // The second field is the container's index in the arena and not in the block's table. It
  // matters for the next change, where the tree is 2 and the list 3, against 3 and 2 in the table.
  EXPECT_EQ(c1[0], (TestOp{13, 1, TestContent{del, 5, {0x00}, DeleteStartRow{1, 40, -2}, {}, {}}}));
  const auto& c2 = (*changes)[2].ops;
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2[0], (TestOp{15, 2, TestContent{move, 0, {0x01}, {}, Position{0x61, 0x63}, {}}}));
  EXPECT_EQ(c2[1], (TestOp{16, 3, TestContent{value, 0, {0x07}, {}, {}, {}}}));

  // Counter 12 is listed although it has no op of its own, so the content of a row is built first
  // and merged afterwards.
  EXPECT_EQ(arena.op_ids_seen, (std::vector<ID>{{7, 10}, {7, 11}, {7, 12}, {7, 13}, {7, 15}, {7, 16}}));
  EXPECT_EQ(arena.keys_seen, 2u);
  EXPECT_EQ(arena.peers_seen, 2u);
}

TEST(ChangeBlockDecode, FullRegistryIsCorruption) {
  // Room for the ops' containers but not for the child a map set stores,
  // and then not even for the ops' own.
  for (std::size_t capacity : {4u, 1u}) {
    // The block is built anew for each capacity, so no table cached by the previous round is
    // reused. With room for 4 the child is the fifth container and fails; with room for 1 the text
    // is the second and fails. In both cases no parent link may be left behind.
    TestBlock block = rich_block().build();
    TestArena arena;
    arena.capacity = capacity;
    auto r = decode_change_block_columns(block, arena);
    ASSERT_FALSE(r.has_value()) << capacity;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeDataCorruptionError);
    EXPECT_TRUE(arena.parents.empty());
  }
}

TEST(ChangeBlockDecode, EmptyOptionalSectionsAndEmptyOpColumns) {
  // No positions and no delete rows: both sections empty, both empty lists.
  BlockParts plain;
  TestArena arena;
  // The block is a temporary that is gone after this statement, so the changes checked below must
  // not depend on its bytes.
  auto changes = decode_change_block_columns(plain.build(), arena);
  ASSERT_TRUE(changes.has_value()) << changes.error().debug();
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ((*changes)[0].ops.size(), 1u);
  EXPECT_EQ((*changes)[1].ops[0].counter, 13);

  // Four empty columns are no ops, which fits a change covering no counters.
  BlockParts empty_ops;
  // With one change of length 0 the start and end counters are equal, so a table without rows
  // covers the range exactly. The raw bytes replace what the encoder would have written for the
  // rows.
  empty_ops.change_lens = {0};
  empty_ops.timestamps = {5};
  empty_ops.messages = {""};
  empty_ops.raw_ops = Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x00};
  empty_ops.values = {};
  TestArena arena2;
  auto none = decode_change_block_columns(empty_ops.build(), arena2);
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].ops.size(), 0u);
  EXPECT_TRUE(arena2.registry.empty());
}

// Each case can break the block at one of three stages: the parts before they are encoded, the
// header fields, or the finished bytes. Stages a case does not use get a function that does
// nothing.
struct FailureCase {
  const char* name;
  std::function<void(BlockParts&)> edit_parts;
  std::function<void(HeaderFields&)> edit_header;
  std::function<void(Bytes&)> edit_bytes;
  CrdtError expected;
};

TEST(ChangeBlockDecode, FailuresReportTheirErrors) {
  std::vector<std::uint8_t> big_index;
  {
    RleEncoder<i128> deltas;  // container_index 0, then 0 + 4294967296
    deltas.push(0);
    deltas.push(i128(4294967296));
    Bytes col = deltas.finish();
    big_index = {0x01, 0x04};
    write_byte_string(big_index, col);
    write_byte_string(big_index, Bytes{0x04, 0x00});        // prop 0, 0
    write_byte_string(big_index, Bytes{0x04, 11});          // value_kind 11, 11
    write_byte_string(big_index, Bytes{0x03, 0x03, 0x02});  // len 3, 2
  }
  // The two timestamps match the two changes of the default parts, so callers pass two messages.
  auto meta_with = [](std::vector<std::string_view> msgs) {
    std::int64_t ts[] = {1000, 1005};
    return encode_change_meta(ts, msgs);
  };
  auto noop = [](auto&) {};
  const FailureCase cases[] = {
      {"block record unreadable", noop, noop, [](Bytes& b) { b.pop_back(); },
       CrdtError::decode_error("Decode block error " + std::string(serde_error_message(SerdeErrorKind::EndOfInput)))},
      {"change_meta starting 02", [](BlockParts& s) { s.raw_change_meta = Bytes{0x02, 0x00}; }, noop, noop, kCorrupt},
      {"change_meta empty", [](BlockParts& s) { s.raw_change_meta = Bytes{}; }, noop, noop, kCorrupt},
      {"timestamps fewer than n", [&](BlockParts& s) { s.raw_change_meta = Bytes{0x01, 0x14, 0x00}; }, noop, noop,
       kCorrupt},
      {"message one byte past the end",
       [&](BlockParts& s) {
         // The lengths still say 2 and 2 while three text bytes remain, so the second message
         // would need bytes 2 and 3 and finds just byte 2.
         Bytes m = meta_with({"ab", "cd"});
         m.pop_back();
         s.raw_change_meta = m;
       },
       noop, noop, kCorrupt},
      {"key not UTF-8", [](BlockParts& s) { s.raw_keys = Bytes{0x02, 0xC3, 0x28}; }, noop, noop, kCorrupt},
      {"key past the section", [](BlockParts& s) { s.raw_keys = Bytes{0x03, 0x61}; }, noop, noop, kCorrupt},
      {"cids record of three fields", [](BlockParts& s) { s.raw_cids = Bytes{0x01, 0x03, 0x00, 0x00, 0x00}; }, noop,
       noop, crdt_error_from_serde(SerdeErrorKind::CustomDecode)},
      {"cids peer outside the table", [](BlockParts& s) { s.cids[1].peer_idx = 2; }, noop, noop, kCorrupt},
      {"cids key outside the list", [](BlockParts& s) { s.cids[0].counter_or_key = 1; }, noop, noop, kCorrupt},
      {"positions framing", [](BlockParts& s) { s.raw_positions = Bytes{0x01}; }, noop, noop,
       crdt_error_from_serde(SerdeErrorKind::EndOfInput)},
      {"positions rebuilding",
       [](BlockParts& s) { s.raw_positions = encode_position_columns(std::vector<PositionRow>{{1, {0x78}}}); }, noop,
       noop, CrdtError::decode_error("Decode position arena failed: first common prefix is nonzero")},
      {"ops of zero bytes", [](BlockParts& s) { s.raw_ops = Bytes{}; }, noop, noop,
       crdt_error_from_serde(SerdeErrorKind::EndOfInput)},
      {"delete rows framing", [](BlockParts& s) { s.raw_deletes = Bytes{0x01, 0x03}; }, noop, noop,
       crdt_error_from_serde(SerdeErrorKind::EndOfInput)},
      {"header deps shorter than the changes", noop, [](HeaderFields& h) { h.deps.pop_back(); }, noop, kCorrupt},
      {"header lamports shorter than the changes", noop, [](HeaderFields& h) { h.lamports.pop_back(); }, noop,
       kCorrupt},
      {"header without the end counter", noop, [](HeaderFields& h) { h.counters.pop_back(); }, noop, kCorrupt},
      {"row past the last change",
       [](BlockParts& s) {
         // The default rows already end at counter 15, the end of the last change. A value is
         // added along with the row, so the value stream still matches the rows and the failure
         // comes from the row's place.
         s.ops.push_back({1, 0, 11, 1});
         s.values.push_back(3);
       },
       noop, noop, kCorrupt},
      {"rows stopping early",
       [](BlockParts& s) {
         // The value goes with the row for the same reason. What remains ends at 13, leaving
         // 13..15 without an op.
         s.ops.pop_back();
         s.values.pop_back();
       },
       noop, noop, kCorrupt},
      {"container_index equal to the number of cids", [](BlockParts& s) { s.ops[1].container_index = 2; }, noop,
       noop, kCorrupt},
      {"container_index sum past u32", [&](BlockParts& s) { s.raw_ops = big_index; }, noop, noop,
       crdt_error_from_columnar(ColumnarError::rle_decode("4294967296 cannot be safely converted from i128"))},
      {"counter overflow",
       [](BlockParts& s) {
         s.start = INT32_MAX - 3;  // changes of 1 and 2 counters end at INT32_MAX
         s.change_lens = {1, 2};
         s.ops[1].len = 0x7FFFFFFF;
       },
       noop, noop, kCorrupt},
      {"value decoder error", [](BlockParts& s) { s.values[1] = 0xEE; }, noop, noop,
       CrdtError::decode_error("test value error")},
      {"op builder error", [](BlockParts& s) { s.values[0] = 0xEF; }, noop, noop,
       CrdtError::decode_error("test op builder error")},
  };
  for (const auto& c : cases) {
    BlockParts parts;
    // The order matters. The parts are edited first, so the header and the bytes made from them
    // agree; the header and byte edits then damage one side alone. A header with one entry less,
    // for example, meets a block that still holds both changes.
    c.edit_parts(parts);
    HeaderFields h = parts.header();
    c.edit_header(h);
    Bytes bytes = parts.bytes();
    c.edit_bytes(bytes);
    TestBlock block(bytes, h);
    TestArena arena;
    auto r = decode_change_block_columns(block, arena);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The whole error is compared, so a case cannot pass by failing at some other step with a
    // different message.
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().debug();
  }
  EXPECT_EQ(crdt_error_from_columnar(ColumnarError::rle_decode("x")).kind(), CrdtError::Kind::DecodeError);
}

TEST(ChangeBlockDecode, HeaderParserErrorIsPassedOnAndRetried) {
  TestBlock block = BlockParts().build();
  block.parse_error = CrdtError::decode_error("Decode block error: empty change block");
  TestArena arena;
  // The parser's error comes back unchanged and the header cell stays empty, so a failure is not
  // remembered.
  auto r = decode_change_block_columns(block, arena);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CrdtError::decode_error("Decode block error: empty change block"));
  EXPECT_EQ(block.header_cell().get(), nullptr);
  block.parse_error.reset();
  EXPECT_TRUE(decode_change_block_columns(block, arena).has_value());
  EXPECT_TRUE(decode_change_block_columns(block, arena).has_value());
  // Three decodes, two parses: the failed one and the one that filled the cell. The third decode
  // found the header there.
  EXPECT_EQ(block.parses, 2);
}

TEST(ChangeBlockDecode, KeysAndContainersAreDecodedOncePerHeader) {
  BlockParts parts = rich_block();
  TestBlock block = parts.build();
  TestArena first;
  auto a = decode_change_block_columns(block, first);
  ASSERT_TRUE(a.has_value());
  const test::TestHeader& header = *block.header_cell().get();
  // The addresses are kept so that the second decode can be shown to use the same tables and not
  // equal copies.
  const auto* keys = header.keys_cell().get();
  const auto* cids = header.cids_cell().get();
  ASSERT_NE(keys, nullptr);
  ASSERT_NE(cids, nullptr);

  // Same header, but sections that would not decode: the cells are used.
  BlockParts broken = parts;
  broken.raw_keys = Bytes{0x02, 0xC3, 0x28};
  broken.raw_cids = Bytes{0x01, 0x03, 0x00, 0x00, 0x00};
  // New bytes do not reset the header cell or the key and container tables hanging from it. Both
  // replaced sections are unreadable, so success below means that they were not read again.
  block.replace_bytes(broken.bytes());
  TestArena second;
  auto b = decode_change_block_columns(block, second);
  ASSERT_TRUE(b.has_value()) << b.error().debug();
  EXPECT_EQ(header.keys_cell().get(), keys);
  EXPECT_EQ(header.cids_cell().get(), cids);
  // The tables are cached with the header, but registration belongs to the arena: a new arena gets
  // all its containers again, in the same order.
  EXPECT_EQ(second.registry, first.registry);
  EXPECT_EQ(block.parses, 1);

  // A failed fill leaves the cell empty; the next decode fills it.
  BlockParts bad_keys = parts;
  bad_keys.raw_keys = Bytes{0x02, 0xC3, 0x28};
  TestBlock fresh = bad_keys.build();
  EXPECT_EQ(decode_change_block_columns(fresh, second).error(), kCorrupt);
  // The header itself was parsed and is kept; just the key table is missing. A later decode
  // therefore starts from the stored header and fills in what failed.
  EXPECT_EQ(fresh.header_cell().get()->keys_cell().get(), nullptr);
  fresh.replace_bytes(parts.bytes());
  EXPECT_TRUE(decode_change_block_columns(fresh, second).has_value());
  EXPECT_NE(fresh.header_cell().get()->keys_cell().get(), nullptr);
}

TEST(ChangeBlockDecode, RacingDecodersShareOneHeaderAndItsTables) {
  TestBlock block = rich_block().build();
  constexpr int kThreads = 4;
  // Each thread has its own arena and its own result slot, and both vectors have their full size
  // before the first thread starts. The block is thus the one object the decoders share.
  std::vector<TestArena> arenas(kThreads);
  std::vector<std::size_t> changes(kThreads);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { changes[t] = decode_change_block_columns(block, arenas[t]).value().size(); });
  for (auto& th : threads) th.join();
  // The count is read after the joins. One parse for four decoders means that the losers of the
  // race wait for or take over the winner's header.
  EXPECT_EQ(block.parses, 1);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(changes[t], 3u);
    EXPECT_EQ(arenas[t].registry, arenas[0].registry);
  }
}

TEST(ChangeBlockDecode, ContainersRegisteredBeforeAFailureStay) {
  BlockParts parts;
  // The default block has two containers, so index 2 is one past the end. The first row is fine
  // and registers its list before the second row is looked at.
  parts.ops[1].container_index = 2;  // the second row fails
  TestArena arena;
  TestBlock block = parts.build();
  ASSERT_FALSE(decode_change_block_columns(block, arena).has_value());
  // There is no rollback: a caller whose decode fails keeps an arena with the containers added so
  // far. The decoded container table stays in its cell too, since the table itself was valid.
  EXPECT_EQ(arena.registry, (std::vector<ContainerID>{ContainerID::root("root", type_of(1))}));
  EXPECT_NE(block.header_cell().get()->cids_cell().get(), nullptr);
}

TEST(ChangeBlockDecode, CommitMessages) {
  // Lengths 0, 3 and 4 take nothing, bytes 0-2 and bytes 3-6.
  BlockParts s;
  s.change_lens = {1, 1, 1};
  s.timestamps = {1, 2, 3};
  s.messages = {"", "abc", "defg"};
  s.ops = {{0, 0, 11, 1}, {0, 0, 11, 1}, {0, 0, 11, 1}};
  s.values = {1, 2, 3};
  TestArena arena;
  auto r = decode_change_block_columns(s.build(), arena);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // No message and an empty message are the same thing in a block, and both come out as a null
  // pointer.
  EXPECT_EQ((*r)[0].commit_msg, nullptr);
  EXPECT_EQ(*(*r)[1].commit_msg, "abc");
  EXPECT_EQ(*(*r)[2].commit_msg, "defg");
  // The rows sit at counters 10, 11 and 12 in the same container, yet each starts a new change, so
  // each change gets exactly one op.
  for (const auto& c : *r) EXPECT_EQ(c.ops.size(), 1u);
}

TEST(ChangeBlockDecode, MessageNotUtf8LogsOneErrorEvent) {
  // The capture has to exist before the decode, or the event would be missed. The lines are
  // fetched before the first assertion, while the capture is known to hold just this decode's
  // output.
  vael::testing::LogCapture capture(log::Filter::default_filter());
  BlockParts s;
  // The first message is valid, so the decoder gets past it and fails on the second, where C3 is
  // not followed by a continuation byte.
  s.messages = {"ok", "\xC3\x28"};
  TestArena arena;
  auto r = decode_change_block_columns(s.build(), arena);
  const auto lines = capture.lines();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kCorrupt);
  // The caller gets the plain corruption error; the reason is found in the log alone, once and at
  // error level.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::string(kChangeBlockCodecTarget) + ": Invalid UTF8 String"), std::string::npos)
      << lines[0];
}

TEST(ChangeBlockDecode, ChangeCountCapsTheReservation) {
  // A block claiming four billion changes fails on its metadata without
  // reserving for them.
  BlockParts s;
  HeaderFields h = s.header();
  Bytes bytes = s.bytes();
  auto rec = decode_change_block_record(bytes).value();
  // Only the count is changed. The metadata still holds two timestamps, so asking it for four
  // billion fails.
  rec.n_changes = 4000000000u;
  TestBlock block(encode_change_block_record(rec), h);
  TestArena arena;
  EXPECT_EQ(decode_change_block_columns(block, arena).error(), kCorrupt);
}

TEST(ValueKind, LowSevenBitsMapToTheKinds) {
  struct Case {
    std::uint8_t byte;
    ValueKindCode want;
  };
  // The high bit is masked off first: 0x85 becomes 5, 0x90 becomes 16 and 0x91 becomes 17. Code 16
  // is the last with a kind of its own here; 17 and 127 map to Future, which keeps the code so
  // that unknown kinds can still be told apart.
  const Case cases[] = {
      {0, {OpValueKind::Null, 0}},          {9, {OpValueKind::DeleteSeq, 9}},
      {15, {OpValueKind::ListSet, 15}},     {16, {OpValueKind::TreeMove, 16}},
      {17, {OpValueKind::Future, 17}},      {127, {OpValueKind::Future, 127}},
      {0x85, {OpValueKind::Str, 5}},        {0x90, {OpValueKind::TreeMove, 16}},
      {0x91, {OpValueKind::Future, 17}},    {0xFF, {OpValueKind::Future, 127}},
  };
  // The byte is converted to int for the failure text, as it would otherwise print as a character.
  for (const auto& c : cases) EXPECT_EQ(value_kind_from_code(c.byte), c.want) << int(c.byte);
}

}  // namespace
}  // namespace vael::crdt
