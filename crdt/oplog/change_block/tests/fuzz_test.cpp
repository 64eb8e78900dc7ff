// Random and mutated bytes into every column decoder: an error or a value,
// never a crash or an outsized allocation (run under AddressSanitizer).

#include <gtest/gtest.h>

#include <random>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/columnar/delta_of_delta.hpp"
#include "crdt/columnar/state_columns.hpp"
#include "crdt/oplog/change_block/block_tables.hpp"
#include "crdt/oplog/change_block/change_block_columns.hpp"
#include "crdt/oplog/change_block/tests/change_block_test_types.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pulls values until the decoder reports an error (v is empty) or the end of its input (*v is
// empty). The cap of 500 keeps the test fast: a few bytes can claim a run of a billion values, and
// a lazy decoder would hand them out one by one.
template <class Dec>
void drain(Dec dec) {
  for (int i = 0; i < 500; ++i) {
    auto v = dec.next();
    if (!v || !*v) return;
  }
}

// A block with every section in use.
test::BlockParts full_block() {
  test::BlockParts s;
  s.change_lens = {2, 2};
  s.cids = {{true, 1, 0, 0}, {false, 2, 1, 42}, {true, 3, 0, 0}};
  s.positions = {{0x61, 0x62}, {0x61, 0x63}};
  s.ops = {{0, 0, 11, 1}, {1, 0, 5, 1}, {1, 3, 9, 1}, {2, 0, 16, 1}};
  s.deletes = {{1, 40, -1}};
  s.values = {0xC1, 'a', 0x00, 0x01};
  return s;
}

// Every decoder of this folder over one input.
void feed(const Bytes& in) {
  // The same bytes go through several value widths and signs, because a number that fits one type
  // can be out of range for a narrower one.
  drain(RleDecoder<std::uint8_t>(in));
  drain(RleDecoder<std::uint32_t>(in));
  drain(RleDecoder<std::uint64_t>(in));
  drain(RleDecoder<i128>(in));
  drain(BoolRleDecoder(in));
  drain(DeltaRleDecoder<std::uint32_t>(in));
  drain(DeltaRleDecoder<std::int64_t>(in));
  (void)RleDecoder<std::uint32_t>(in).decode_n(50);
  (void)BoolRleDecoder(in).decode_n(50);
  (void)decode_delta_of_delta_column<std::int64_t>(in, 20);
  (void)decode_delta_of_delta_column<std::uint32_t>(in, 20);
  (void)decode_plain_u64_values(in);
  (void)decode_plain_bytes_values(in);
  (void)decode_rle_values<std::uint64_t>(in, 300);
  (void)decode_bool_rle_values(in, 300);
  (void)decode_delta_rle_values<std::uint64_t>(in, 300);
  if (auto ops = decode_op_columns(in)) drain(std::move(*ops));
  (void)decode_delete_start_columns(in, 300);
  (void)decode_position_columns(in, 300);
  (void)decode_change_block_record(in);
  ColumnCursor c(in);
  if (auto rec = FieldReader::open(c)) {
    // Reading moves a FieldReader forward, so each decoder gets its own copy or a freshly opened
    // reader instead of what the previous one left over.
    auto copy = *rec;
    (void)decode_plain_u64_column(copy);
    ColumnCursor c2(in);
    // These bytes already opened once above, and opening them again gives the same outcome, so r2
    // and r3 are used without a check.
    auto r2 = FieldReader::open(c2);
    if (auto it = open_two_column_rows(*r2)) drain(std::move(*it));
    ColumnCursor c3(in);
    auto r3 = FieldReader::open(c3);
    if (auto it = open_u64_bool_bool_rows(*r3)) drain(std::move(*it));
  }
  ColumnCursor c4(in);
  (void)decode_byte_vec(c4);
  ColumnCursor c5(in);
  (void)decode_record_value(c5);
  // When the keys fail to decode, the container ids are still tried with an empty key list, so
  // that decoder sees every input and also meets key indexes with nothing behind them.
  auto keys = decode_block_keys(in);
  PeerID peers[] = {1, 2};
  (void)decode_block_cids(in, peers, keys ? std::span<const InternalString>(*keys) : std::span<const InternalString>());
  (void)decode_change_meta(in, 5);
  ColumnCursor c6(in);
  if (auto rec = FieldReader::open(c6)) (void)decode_list_id_rows(*rec, 300);
  // Decoded a second time because the first result was moved into drain. Here the rows pass
  // through the placer, under the same cap of 500 steps.
  if (auto ops = decode_op_columns(in)) {
    const Counter counters[] = {0, 5, 9};
    OpRowPlacer placer(std::move(*ops), counters);
    for (int i = 0; i < 500; ++i) {
      auto r = placer.next();
      if (!r || !*r) break;
    }
  }
  // Random bytes would seldom form a usable header, so the input is paired with a valid one and
  // the column decoding behind it gets exercised. Being static, it is built on the first call
  // only.
  static const test::HeaderFields header = full_block().header();
  test::TestBlock block(in, header);
  test::TestArena arena;
  (void)decode_change_block_columns(block, arena);
  if (auto r = decode_position_columns(in, 300)) (void)PositionArena::decode(std::move(*r));
}

// One valid encoding per format, so that mutations begin close to well-formed input and get past
// the first checks. Repeated rows and values, as in 5, 5, 5, give the run-length encoders
// something to merge.
std::vector<Bytes> seeds() {
  std::vector<OpRow> ops{{0, 1, 0x85, 3}, {1, -2, 4, 1}, {1, -2, 4, 1}, {7, 100, 0, 9}};
  std::vector<DeleteStartRow> dels{{0, 5, -3}, {1, 9, 2}};
  std::vector<PositionRow> pos{{0, {1, 2, 3}}, {2, {9}}};
  std::vector<std::uint32_t> u32s{5, 5, 5, 7, 1, 2, 3};
  const bool bools[] = {true, true, false, true};
  // The steps are 1, 1, 2, 999986 and -1000005, so the second differences cover zero, small, large
  // and negative values.
  std::vector<std::int64_t> ts{10, 11, 12, 14, 1000000, -5};
  ChangeBlockRecord rec;
  Bytes some{1, 2, 3};
  rec.header = rec.ops = some;
  return {
      encode_op_columns(ops),
      encode_delete_start_columns(dels),
      encode_position_columns(pos),
      encode_rle<std::uint32_t>(u32s),
      encode_bool_rle(bools),
      encode_delta_rle<std::uint32_t>(u32s),
      encode_delta_of_delta(ts).value(),
      encode_plain_u64_values(std::vector<std::uint64_t>{1, 300, 70000}),
      encode_change_block_record(rec),
      RuvoValue::from_list({RuvoValue::from_string("x"), RuvoValue::from_map({{"k", RuvoValue::from_i64(-4)}})})
          .serialize(),
      encode_block_cids(std::vector<ContainerRecord>{{true, 2, 0, 0}, {false, 0, 1, 42}}),
      encode_state_columns_a(std::vector<ListIdRow>{{0, 1, 2}, {1, 5, 0}}),
      full_block().bytes(),
  };
}

TEST(ColumnFuzz, RandomBytes) {
  // The fixed seed makes every run produce the same inputs, so a failure can be reproduced.
  // Lengths range from 0 to 47, which includes the empty input.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 1000; ++i) {
    Bytes in(rng() % 48);
    for (auto& b : in) b = std::uint8_t(rng());
    feed(in);
  }
}

TEST(ColumnFuzz, MutatedEncodings) {
  {
    // The block seed is a valid block: mutations start from a full decode.
    test::TestBlock block = full_block().build();
    test::TestArena arena;
    auto changes = decode_change_block_columns(block, arena);
    // ASSERT ends the test here: if the unmodified block did not decode, its mutations would only
    // reach the early error paths.
    ASSERT_TRUE(changes.has_value()) << changes.error().debug();
    ASSERT_EQ(arena.registry.size(), 4u);
  }
  std::mt19937_64 rng(999);
  for (const Bytes& seed : seeds()) {
    feed(seed);
    for (int i = 0; i < 800; ++i) {
      Bytes in = seed;
      int edits = 1 + int(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 4) {
          case 0:
            // Flips a single bit. The empty check matters in the first three cases because an
            // earlier edit may have cut the input to nothing, and a remainder by zero is
            // undefined.
            if (!in.empty()) in[rng() % in.size()] ^= std::uint8_t(1u << (rng() % 8));
            break;
          case 1:
            if (!in.empty()) in[rng() % in.size()] = std::uint8_t(rng());
            break;
          case 2:
            // The new length is at most size - 1, so this edit always truncates and can leave the
            // input empty.
            if (!in.empty()) in.resize(rng() % in.size());
            break;
          // The position may equal the size, which appends. This also works on an empty input, so
          // a fully truncated one can grow again.
          case 3: in.insert(in.begin() + std::ptrdiff_t(rng() % (in.size() + 1)), std::uint8_t(rng())); break;
        }
      }
      feed(in);
    }
  }
}

TEST(ColumnFuzz, HugeRunsAreBoundedByTheRowLimit) {
  // Runs of 1,000,000,000 in a few bytes: eager decoders stop at their bound.
  Bytes runs;
  for (int i = 0; i < 8; ++i) {
    // Each pair is a run length and its value. Eight of them claim 8,000,000,000 values, or 64 GB
    // as 64-bit integers, so the bound of 1000 has to be applied before the output is allocated.
    write_zigzag_varint_i64(runs, 1'000'000'000);
    write_varint_u64(runs, 1);
  }
  auto r = decode_rle_values<std::uint64_t>(runs, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ColumnarError::rle_decode("column holds more than 1000 values"));
  Bytes bools;
  // Bool columns are written as run lengths alone, with no value after each one.
  for (int i = 0; i < 8; ++i) write_varint_u64(bools, 1'000'000'000);
  EXPECT_FALSE(decode_bool_rle_values(bools, 1000).has_value());
}

}  // namespace
}  // namespace vael::crdt
