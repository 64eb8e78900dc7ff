// Change blocks end to end: every op kind through encode and decode, the
// header columns, the summary, refused bytes of each section, and mutated
// blocks that must fail cleanly.

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <tuple>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/columnar/delta_of_delta.hpp"
#include "crdt/columnar/rle.hpp"
#include "crdt/oplog/change_block/block_encode.hpp"
#include "crdt/oplog/change_block/block_tables.hpp"
#include "crdt/oplog/change_block/block_values.hpp"
#include "crdt/oplog/change_block/change_block_columns.hpp"
#include "crdt/arena/shared_arena.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The eight bytes are all different, so a wrong byte order shows up: written little-endian, as in
// the headers built by hand below, this peer reads 8, 7, 6, 5, 4, 3, 2, 1.
constexpr PeerID kPeer = 0x0102030405060708ULL;
constexpr PeerID kOther = 77;

ContainerType type(ContainerType::Kind k) { return ContainerType(k); }

// Builds changes of kPeer whose ops live in `arena`.
struct Builder {
  // The arena is borrowed and must outlive the builder. Every container index, text slice and
  // value range in `changes` points into it, so the changes can only be encoded together with this
  // same arena.
  explicit Builder(SharedArena& a) : arena(a) {}
  SharedArena& arena;
  std::vector<Change> changes;
  // Counter of the next op. It moves in step with `lamport`, both by atom length, but the two
  // start apart (10 and 100), so code that takes one for the other fails the comparisons.
  Counter next = 10;
  Lamport lamport = 100;

  ContainerIdx container(const ContainerID& id) { return arena.register_container(id); }

  // Opens a change at the current counter and Lamport; its length comes only from the ops pushed
  // afterwards. The returned reference points into `changes` and can dangle after the next call,
  // because the vector may reallocate. A null `msg` leaves the message unset, while "" stores an
  // empty string.
  Change& begin(Frontiers deps, std::int64_t ts = 1000, const char* msg = nullptr) {
    Change c;
    c.id = {kPeer, next};
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.timestamp = ts;
    if (msg) c.commit_msg = std::make_shared<const std::string>(msg);
    changes.push_back(std::move(c));
    return changes.back();
  }
  // Appends an op to the last change.
  void op(ContainerIdx c, OpContent content) {
    // Needs an earlier begin(): back() on an empty vector is undefined.
    Change& ch = changes.back();
    Op op{next, c, std::move(content)};
    // Both advances read the length from `op`, so they have to come before the move into the
    // change. The op itself took the old value of `next` as its counter.
    next += op.atom_len();
    lamport += Lamport(op.atom_len());
    // An op that continues the last one is merged into it, so `ops.size()` can be smaller than the
    // number of calls made here.
    ch.ops.push_or_merge(std::move(op));
  }
  // Stores the text in the arena first and then describes it by slice and by unicode range. The
  // length is counted in characters, not bytes: "h\xC3\xA9llo" is six bytes but five characters.
  OpContent text(std::string_view s, std::uint32_t pos) {
    StrAllocation a = arena.alloc_str(s);
    ListOp::InsertText t;
    t.slice = a.slice;
    t.unicode_start = a.unicode_start;
    t.unicode_len = a.unicode_len();
    t.pos = pos;
    return ListOp(t);
  }
  // Inserts the whole vector as one op in which each element takes one counter, so element j is
  // made at `next + j`. Containers among the values must carry that counter in their ids.
  OpContent values(std::vector<RuvoValue> vs, std::uint64_t pos) {
    return ListOp(ListOp::Insert{arena.alloc_values(std::move(vs)), pos});
  }
};

const ContainerID kText = ContainerID::root("text", type(ContainerType::Kind::Text));
const ContainerID kMap = ContainerID::root("a map with a long name", type(ContainerType::Kind::Map));
// Not a root: this id carries a peer and a counter, so blocks that touch the list also have to
// store a foreign container id.
const ContainerID kList = ContainerID::normal(kOther, 4, type(ContainerType::Kind::List));
const ContainerID kMovable = ContainerID::root("ml", type(ContainerType::Kind::MovableList));
const ContainerID kTree = ContainerID::root("tree", type(ContainerType::Kind::Tree));
const ContainerID kCounter = ContainerID::root("n", type(ContainerType::Kind::Counter));
// A container type this build has no kind for; its ops are kept as they are instead of being
// interpreted.
const ContainerID kFuture = ContainerID::root("x", ContainerType::unknown(9));

// Three changes over every op kind.
std::vector<Change> rich_changes(SharedArena& arena) {
  Builder b(arena);
  // Registers the seven containers in the source arena. The decoding arena numbers its own as it
  // reads, so tests compare container ids and not these indexes.
  const auto text = b.container(kText), map = b.container(kMap), list = b.container(kList),
             movable = b.container(kMovable), tree = b.container(kTree), counter = b.container(kCounter),
             future = b.container(kFuture);

  b.begin(Frontiers(), 1000, "first");
  b.op(text, b.text("h\xC3\xA9llo", 0));
  // The negative length is a backward deletion of two elements. The sign has to survive the trip
  // through the delete-start row.
  b.op(text, ListOp(DeleteSpanWithId{{kPeer, 11}, {1, -2}}));
  b.op(text, ListOp(ListOp::StyleStart{0, 3, InternalString("bold"), RuvoValue::from_bool(true), 0x05}));
  // Has no payload of its own: it is written as the Null kind and becomes a style end again only
  // because its container is a text.
  b.op(text, ListOp(ListOp::StyleEnd{}));
  // One entry per map: entries are written in map order, which a decoded
  // map need not repeat, and the test compares bytes after a round trip.
  ValueMap inner;
  inner["bin"] = RuvoValue::from_binary({1, 2, 3});
  ValueMap nested;
  // Puts an integer, a float and a map with binary data inside a list inside a map, so one op runs
  // through the recursive part of the value format.
  nested["k"] = RuvoValue::from_list(
      {RuvoValue::from_i64(-5), RuvoValue::from_double(0.25), RuvoValue::from_map(inner)});
  b.op(map, MapSet{InternalString("a"), RuvoValue::from_map(nested)});
  // An absent value is the deletion of the key, which is not the same as setting the key to null.
  b.op(map, MapSet{InternalString("gone"), std::nullopt});

  // Depends on the last op of the change before (`next - 1`) and on an op of another peer, so both
  // ways of storing a dependency are used in one change.
  b.begin(Frontiers::from_ids({{kPeer, b.next - 1}, {kOther, 41}}), 1003);
  // The id must be that of the very op that stores it. A block keeps only the container's type,
  // and the decoder rebuilds peer and counter from the op, so an op slipped in before the next
  // line would break the round trip.
  const ContainerID child = ContainerID::normal(kPeer, b.next, type(ContainerType::Kind::Text));
  b.op(map, MapSet{InternalString("child"), RuvoValue::from_container(child)});
  b.op(list, b.values({RuvoValue::from_string("x"), RuvoValue::null()}, 0));
  b.op(list, ListOp(DeleteSpanWithId{{kOther, 7}, {0, 1}}));
  b.op(movable, b.values({RuvoValue::from_i64(1)}, 0));
  // The moved element is named by peer and Lamport, not by peer and counter as in the deletion
  // above.
  b.op(movable, ListOp(ListOp::Move{0, {kOther, 9}, 1}));
  b.op(movable, ListOp(ListOp::Set{{kOther, 9}, RuvoValue::from_string("set")}));

  // The empty message is on purpose different from a missing one: it is stored here but must come
  // back as no message.
  b.begin(Frontiers::from_ids({{kPeer, b.next - 1}}), 1010, "");
  // A creation is recognised by its target being equal to the op's own id, so this must be read
  // from `next` right before the op is pushed. With any other id the decoder would return a move.
  const TreeID created{kPeer, b.next};
  b.op(tree, TreeOp::create(created, std::nullopt, FractionalIndex::from_vec({0x80})));
  b.op(tree, TreeOp::move({kOther, 3}, created, FractionalIndex::from_vec({0x40, 0x01})));
  // Written as a move under the deleted root, with no position of its own.
  b.op(tree, TreeOp::remove({kOther, 3}));
  // The whole number goes out as an integer and the 0.5 below as a float; both must come back as
  // counter deltas of type double.
  b.op(counter, FutureContent{FutureContent::Counter{5}});
  b.op(counter, FutureContent{FutureContent::Counter{0.5}});
  // 17 is the lowest code that maps to the Future kind. The raw code travels with the bytes, so
  // the op can be written out again unchanged. The negative prop checks that the column is signed.
  b.op(future, FutureContent{FutureContent::Unknown(
                   -3, OpValue{OpValue::Future{17, std::make_shared<const Bytes>(Bytes{9, 9})}})});
  return b.changes;
}

ChangeBlockBytes block_of(Bytes bytes) { return ChangeBlockBytes(SharedBytes(std::move(bytes))); }

// The ops of change `x` (over arena `xa`) and of its decoded copy `y` (over
// `ya`) are the same. Arena ranges differ between two arenas: what they
// hold is compared instead.
void expect_same_ops(const Change& x, const SharedArena& xa, const Change& y, const SharedArena& ya) {
  // Guards the indexing of `y.ops` below. In a helper a failed ASSERT only leaves the helper, so
  // the calling test goes on to its next check.
  ASSERT_EQ(y.ops.size(), x.ops.size());
  for (std::size_t k = 0; k < x.ops.size(); ++k) {
    const Op& xo = x.ops[k];
    const Op& yo = y.ops[k];
    EXPECT_EQ(yo.counter, xo.counter);
    // Indexes depend on the order of registration in each arena, so each side is resolved through
    // its own arena to an id.
    EXPECT_EQ(ya.get_container_id(yo.container), xa.get_container_id(xo.container));
    const ListOp* xl = xo.content.as_list();
    const ListOp* yl = yo.content.as_list();
    // The pointer is null both when the op is no list op and when it is another list op, so such
    // ops fall through to the branches below.
    if (const auto* xi = xl ? xl->get_if<ListOp::Insert>() : nullptr) {
      const auto* yi = yl ? yl->get_if<ListOp::Insert>() : nullptr;
      ASSERT_NE(yi, nullptr) << k;
      EXPECT_EQ(yi->pos, xi->pos);
      EXPECT_EQ(ya.get_values(yi->slice.start, yi->slice.end), xa.get_values(xi->slice.start, xi->slice.end)) << k;
    } else if (const auto* xt = xl ? xl->get_if<ListOp::InsertText>() : nullptr) {
      const auto* yt = yl ? yl->get_if<ListOp::InsertText>() : nullptr;
      ASSERT_NE(yt, nullptr) << k;
      EXPECT_EQ(yt->slice.as_str(), xt->slice.as_str());
      // `unicode_start` is left out because it is an offset into the arena's text store and may
      // differ between the two sides.
      EXPECT_EQ(std::tuple(yt->pos, yt->unicode_len), std::tuple(xt->pos, xt->unicode_len));
    } else {
      // The remaining contents hold no arena ranges, so plain equality covers them.
      EXPECT_EQ(yo.content, xo.content) << to_debug(yo.content) << " vs " << to_debug(xo.content);
    }
  }
}

// Encodes the rich changes, decodes them into an empty arena and compares field by field, then
// encodes the decoded copy and compares bytes. The second step also catches differences that the
// field comparison does not look at.
TEST(ChangeBlock, RoundTripsEveryOpKind) {
  SharedArena src;
  const auto changes = rich_changes(src);
  const Bytes bytes = encode_block(changes, src);

  SharedArena dst;
  ChangeBlockBytes block = block_of(bytes);
  auto decoded = decode_block_changes(block, dst);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  ASSERT_EQ(decoded->size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& a = changes[i];
    const Change& b = (*decoded)[i];
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.lamport, a.lamport);
    EXPECT_EQ(b.deps, a.deps) << i;
    EXPECT_EQ(b.timestamp, a.timestamp);
    EXPECT_EQ(b.atom_len(), a.atom_len());
    expect_same_ops(a, src, b, dst);
  }
  EXPECT_EQ((*decoded)[0].commit_msg ? *(*decoded)[0].commit_msg : "", "first");
  EXPECT_EQ((*decoded)[2].commit_msg, nullptr) << "an empty message reads as none";
  // The child container stored in the map is registered with the map as
  // parent, and so is the map of the created tree node, under the tree.
  const ContainerID child = ContainerID::normal(kPeer, changes[1].id.counter, type(ContainerType::Kind::Text));
  // Takes the id of the third change's first op, which is the tree creation; the text child above
  // likewise relies on the map op being first in the second change. Reordering the ops in
  // rich_changes breaks both lookups.
  const ContainerID node_map = ContainerID::normal(kPeer, changes[2].id.counter, type(ContainerType::Kind::Map));
  // Both lookups must succeed here, since the next two lines dereference them without a check.
  ASSERT_TRUE(dst.id_to_idx(child) && dst.id_to_idx(node_map));
  EXPECT_EQ(dst.get_parent(*dst.id_to_idx(child)), dst.id_to_idx(kMap));
  EXPECT_EQ(dst.get_parent(*dst.id_to_idx(node_map)), dst.id_to_idx(kTree));
  EXPECT_EQ(dst.registry_len(), 9u);  // the seven op containers and the two children

  // Decoding and encoding again gives the same bytes.
  const Bytes again = encode_block(*decoded, dst);
  // Reports the first differing offset, which is more use than the dump of two long byte vectors.
  // It stops at the shorter length, so a difference in length alone is caught only by the
  // comparison after the loop.
  for (std::size_t i = 0; i < std::min(again.size(), bytes.size()); ++i)
    if (again[i] != bytes[i]) {
      ADD_FAILURE() << "first difference at " << i << " of " << bytes.size();
      break;
    }
  EXPECT_EQ(again, bytes);

  auto summary = summarize_change_block(block);
  ASSERT_TRUE(summary);
  // 10 and 100 are the builder's starting counter and Lamport. The ends are taken from the last
  // change, since the summary spans the whole run.
  EXPECT_EQ(*summary, (ChangeBlockSummary{kPeer, 10, changes.back().ctr_end(), 100, changes.back().lamport_end()}));
}

TEST(ChangeBlock, TextAndDeletionSections) {
  SharedArena arena;
  Builder b(arena);
  const auto text = b.container(kText);
  b.begin(Frontiers());
  b.op(text, b.text("abc", 0));
  b.op(text, ListOp(DeleteSpanWithId{{kPeer, 11}, {1, 2}}));
  const Bytes bytes = encode_block(b.changes, arena);
  auto rec = decode_change_block_record(bytes);
  ASSERT_TRUE(rec);
  // Only the insertion has bytes here: a length of 3 and the letters. The deletion leaves nothing
  // in this section, as its target is kept in a delete-start row.
  EXPECT_EQ(Bytes(rec->values.begin(), rec->values.end()), (Bytes{3, 'a', 'b', 'c'}));
  EXPECT_TRUE(rec->positions.empty());
  auto rows = decode_op_columns(rec->ops);
  ASSERT_TRUE(rows);
  // next() gives an optional row inside an expected: value() throws on a bad column, and an empty
  // optional ends the loop.
  std::vector<OpRow> seen;
  while (auto r = rows->next().value()) seen.push_back(*r);
  // Each row is container index, prop, value kind and length. The insertion is container 0,
  // position 0, kind 5 (text), 3 atoms; the deletion is position 1, kind 9, 2 atoms.
  EXPECT_EQ(seen, (std::vector<OpRow>{{0, 0, 5, 3}, {0, 1, 9, 2}}));
  auto dels = decode_delete_start_columns(rec->delete_id_starts);
  ASSERT_TRUE(dels);
  // Peer index 0 is the block's own peer, followed by the first deleted counter, 11, and the
  // signed length, 2.
  EXPECT_EQ(*dels, (std::vector<DeleteStartRow>{{0, 11, 2}}));

  // One change: no lengths or Lamports stored, both follow from the record.
  auto header = block_of(bytes).parse_header();
  ASSERT_TRUE(header) << header.error().debug();
  // There is one more counter than there are changes, the last being the end of the block: 10 + 3
  // + 2 = 15. Lamports have no such closing entry.
  EXPECT_EQ(std::vector<Counter>(header->counters().begin(), header->counters().end()), (std::vector<Counter>{10, 15}));
  EXPECT_EQ(std::vector<Lamport>(header->lamports().begin(), header->lamports().end()), (std::vector<Lamport>{100}));
  EXPECT_TRUE(header->deps()[0].is_empty());
}

// A whole increment below 2^27 is written as an integer, anything else as
// a float; both read back as the same f64.
TEST(ChangeBlock, CounterIncrementsPickTheirKind) {
  SharedArena arena;
  Builder b(arena);
  const auto counter = b.container(kCounter);
  b.begin(Frontiers());
  // 134217728 is 2^27, so the list has the last integer and the first float on both sides of zero,
  // next to small values and a fraction.
  const double deltas[] = {5, 0.5, 134217727, 134217728, -134217727, -134217728, -3};
  for (double d : deltas) b.op(counter, FutureContent{FutureContent::Counter{d}});
  const Bytes bytes = encode_block(b.changes, arena);
  auto rec = decode_change_block_record(bytes);
  ASSERT_TRUE(rec);
  auto rows = decode_op_columns(rec->ops);
  ASSERT_TRUE(rows);
  std::vector<std::uint8_t> kinds;
  while (auto r = rows->next().value()) kinds.push_back(r->value_kind);
  // Kind 3 is the integer form and kind 4 the float form. The limit is the same for both signs:
  // -134217727 is still an integer and -134217728 is not.
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{3, 4, 3, 4, 3, 4, 3}));
  // Ten bytes are one for 5, eight for the big-endian double 0.5, and the first byte of the next
  // integer. Integers vary in length, so the offsets shift if the deltas are reordered.
  const Bytes head(rec->values.begin(), rec->values.begin() + 10);
  EXPECT_EQ(head, (Bytes{0x05, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0xFF})) << "5, then 0.5, then 2^27 - 1 begins";

  SharedArena dst;
  auto decoded = decode_block_changes(block_of(bytes), dst);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  // Counter ops stay separate even when they follow each other in one container, so there is one
  // op per delta and the index below lines up.
  ASSERT_EQ((*decoded)[0].ops.size(), std::size(deltas));
  for (std::size_t i = 0; i < std::size(deltas); ++i)
    EXPECT_EQ(std::get<FutureContent::Counter>((*decoded)[0].ops[i].content.as_future()->v).delta, deltas[i]) << i;
}

// Holds only if a deletion is recognised by its parent before the position index is checked;
// checked first, index 0 would be refused against an empty table.
TEST(ChangeBlock, TreeDeletionsAloneDecode) {
  // Deletions name position 0 while the block has no positions at all.
  SharedArena arena;
  Builder b(arena);
  const auto tree = b.container(kTree);
  b.begin(Frontiers());
  b.op(tree, TreeOp::remove({kOther, 1}));
  const Bytes bytes = encode_block(b.changes, arena);
  SharedArena dst;
  ChangeBlockBytes block = block_of(bytes);
  auto decoded = decode_block_changes(block, dst);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  EXPECT_EQ(*(*decoded)[0].ops[0].content.as_tree(), TreeOp::remove({kOther, 1}));
  const auto peers = block.header().value()->peers();
  // Order matters, since rows refer to peers by index: the block's own peer comes first, then the
  // deleted node's, and last the u64 maximum that marks the deleted root.
  EXPECT_EQ(std::vector<PeerID>(peers.begin(), peers.end()), (std::vector<PeerID>{kPeer, kOther, UINT64_MAX}))
      << "the deleted-root parent is in the peer table";
}

// Pins the bytes of each kind in both directions. Integers use signed LEB128, where bit 6 of the
// last byte is the sign: -64 fits in 0x40, but 64 would read as negative there and needs 0xC0
// 0x00. Likewise -65 needs 0xBF 0x7F.
TEST(ChangeBlock, ValueKindsKnownAnswers) {
  struct Case {
    const char* name;
    OpValue value;
    // The code as it is written, which for a future kind has the high bit set: code 17 is stored
    // as 0x91, and reading masks that bit off again.
    std::uint8_t code;
    Bytes payload;
  } cases[] = {
      {"counter 5", OpValue{OpValue::I64{5}}, 3, {0x05}},
      {"i64 -64", OpValue{OpValue::I64{-64}}, 3, {0x40}},
      {"i64 -65", OpValue{OpValue::I64{-65}}, 3, {0xBF, 0x7F}},
      {"i64 64", OpValue{OpValue::I64{64}}, 3, {0xC0, 0x00}},
      {"i64 min", OpValue{OpValue::I64{INT64_MIN}}, 3, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}},
      {"f64 0.5", OpValue{OpValue::F64{0.5}}, 4, {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
      {"future", OpValue{OpValue::Future{17, std::make_shared<const Bytes>(Bytes{1, 2})}}, 0x91, {2, 1, 2}},
      {"container value", OpValue{OpValue::Doc{RuvoValue::from_container(
                              ContainerID::normal(5, 6, type(ContainerType::Kind::List)))}},
       11, {9, 1}},
      {"tree move without parent", OpValue{OpValue::TreeMove{1, 2, 3, true, 0, 0}}, 16, {1, 2, 3, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.kind_code(), c.code) << c.name;
    // None of these values names a key, so a fresh register per case is enough and the decoder
    // below can be given an empty key table.
    KeyRegister keys;
    Bytes out;
    encode_op_value(out, c.value, keys);
    EXPECT_EQ(out, c.payload) << c.name;
    ColumnCursor cur(out);
    // The id has to match the container case: its payload is only the container tag 9 and type 1,
    // so peer 5 and counter 6 can come from nowhere but here.
    auto back = decode_op_value(value_kind_from_code(c.code), cur, {}, ID{5, 6});
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.value) << c.name;
    // A reader that stops early would shift each later value of a block, as values follow one
    // another without separators.
    EXPECT_TRUE(cur.at_end()) << c.name;
  }
}

TEST(ChangeBlock, ValueReadersRefuseBadBytes) {
  const std::vector<InternalString> keys{InternalString("k")};
  // Each input breaks one rule of its reader. Nine LEB128 bytes carry 63 bits, so the tenth may
  // only be 0x00 or 0x7F. The i32 case encodes 8 << 28, or 2^31, one above the maximum. The map
  // case names key 1 in a table of one key.
  struct Case {
    const char* name;
    OpValueKind kind;
    Bytes bytes;
  } cases[] = {
      {"i64 tenth byte", OpValueKind::I64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"i64 too long", OpValueKind::I64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"i32 out of range", OpValueKind::I32, {0x80, 0x80, 0x80, 0x80, 0x08}},
      {"f64 short", OpValueKind::F64, {0x3F, 0xE0}},
      {"text not utf-8", OpValueKind::Str, {2, 0xC3, 0x28}},
      {"text past end", OpValueKind::Str, {9, 'a'}},
      {"doc unknown tag", OpValueKind::Value, {10}},
      {"doc map key outside table", OpValueKind::Value, {8, 1, 1, 0}},
      {"doc list past end", OpValueKind::Value, {7, 200, 0}},
      {"tree parent flag 2", OpValueKind::TreeMove, {0, 0, 0, 2}},
      {"style start short", OpValueKind::StyleStart, {1, 2}},
  };
  for (const auto& c : cases) {
    ColumnCursor cur(c.bytes);
    // The pair is put together by hand from the enum value. For a tree move that value is 17,
    // while the code in a block is 16.
    auto r = decode_op_value({c.kind, std::uint8_t(c.kind)}, cur, keys, ID{1, 1});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeDataCorruptionError) << c.name;
  }
  // Nesting is bounded.
  Bytes nested;
  // Each {7, 1} opens a list of one element, and the final 0 is the null in the innermost one. 200
  // levels are refused and the 100 below are accepted; NestedValueLimits checks the exact bound.
  for (int i = 0; i < 200; ++i) nested.insert(nested.end(), {7, 1});
  nested.push_back(0);
  ColumnCursor cur(nested);
  EXPECT_FALSE(decode_doc_value(cur, keys, ID{1, 1}));
  Bytes ok;
  for (int i = 0; i < 100; ++i) ok.insert(ok.end(), {7, 1});
  ok.push_back(0);
  ColumnCursor cur2(ok);
  EXPECT_TRUE(decode_doc_value(cur2, keys, ID{1, 1}));
}

TEST(ChangeBlock, ContainerValuesTakeTheCountersTheirOpMadeThemAt) {
  // Map entries in the cases refer to this table by index: 0 is "k" and 1 is "j".
  const std::vector<InternalString> keys{InternalString("k"), InternalString("j")};
  const auto text = ContainerType(ContainerType::Kind::Text), map = ContainerType(ContainerType::Kind::Map);
  // Builds the container value expected for the op's peer at counter `c`; the decoder has to
  // arrive at the same id from the type byte alone.
  auto cid = [](Counter c, ContainerType t) { return RuvoValue::from_container(ContainerID::normal(kPeer, c, t)); };
  auto list = [](std::vector<RuvoValue> v) { return RuvoValue::from_list(std::move(v)); };
  auto one_map = [](const char* k, RuvoValue v) {
    ValueMap m;
    m[k] = std::move(v);
    return RuvoValue::from_map(std::move(m));
  };
  // The saturation case starts one below this, so its three elements get kMax - 1, kMax and kMax
  // again where plain addition would overflow.
  constexpr Counter kMax = std::numeric_limits<Counter>::max();
  // In the bytes 7 opens a list, 8 a map and 9 a container, whose type follows (0 map, 2 text).
  // Take {7, 2, 9, 2, 7, 2, 9, 0, 8, 1, 0, 9, 2} at counter 20: the text is element 0 and gets 20,
  // while the map and the text nested within element 1 both get 21.
  struct Case {
    const char* name;
    Counter counter;
    Bytes bytes;
    RuvoValue want;
  } cases[] = {
      {"a container as the value", 20, {9, 2}, cid(20, text)},
      {"list element k takes counter + k", 20, {7, 3, 9, 2, 0, 9, 0}, list({cid(20, text), RuvoValue::null(), cid(22, map)})},
      {"deeper containers take their first-level element's", 20, {7, 2, 9, 2, 7, 2, 9, 0, 8, 1, 0, 9, 2}, 
       list({cid(20, text), list({cid(21, map), one_map("k", cid(21, text))})})},
      {"map entries take the op's counter", 20, {8, 2, 0, 9, 2, 1, 7, 1, 9, 0}, [&] {
         // Below a map the position in a list no longer counts: the list under "j" is not the op's
         // value itself, so the container in it stays at 20.
         ValueMap m;
         m["k"] = cid(20, text);
         m["j"] = list({cid(20, map)});
         return RuvoValue::from_map(std::move(m));
       }()},
      {"counter + k saturates", kMax - 1, {7, 3, 9, 2, 9, 2, 9, 2}, list({cid(kMax - 1, text), cid(kMax, text), cid(kMax, text)})},
  };
  for (const auto& c : cases) {
    ColumnCursor cur(c.bytes);
    auto v = decode_doc_value(cur, keys, ID{kPeer, c.counter});
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, c.want) << c.name << ": " << to_debug(*v);
    EXPECT_TRUE(cur.at_end()) << c.name;
  }

  // A merged insert of two containers into a list, end to end.
  SharedArena src;
  Builder b(src);
  const auto lst = b.container(kList);
  b.begin(Frontiers());
  // Saved before the ops advance `next`, because both containers and the checks at the end are
  // stated relative to it.
  const Counter c = b.next;
  b.op(lst, b.values({cid(c, text)}, 0));
  // Made at `c + 1` and inserted at position 1, right after the first, which is what lets the two
  // ops merge. The merged op keeps only its first counter, so the second child's id has to be
  // rebuilt from its place in the list.
  b.op(lst, b.values({cid(c + 1, map)}, 1));
  ASSERT_EQ(b.changes[0].ops.size(), 1u) << "the two inserts melt into one op";
  SharedArena dst;
  ChangeBlockBytes block = block_of(encode_block(b.changes, src));
  auto decoded = decode_block_changes(block, dst);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const auto* ins = (*decoded)[0].ops[0].content.as_list()->get_if<ListOp::Insert>();
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(dst.get_values(ins->slice.start, ins->slice.end), (std::vector<RuvoValue>{cid(c, text), cid(c + 1, map)}));
  // Decoding must also register each child under the list, not only return equal values.
  for (const RuvoValue& child : {cid(c, text), cid(c + 1, map)}) {
    auto idx = dst.id_to_idx(*child.as_container());
    ASSERT_TRUE(idx) << to_debug(child);
    EXPECT_EQ(dst.get_parent(*idx), dst.id_to_idx(kList));
  }
}

TEST(ChangeBlock, NestedValueLimits) {
  const std::vector<InternalString> keys{InternalString("k")};
  // Returns whether the bytes decode and checks the outcome on the way: a success must use up all
  // input, and a refusal must be a corruption error.
  auto decodes = [&](const Bytes& bytes) {
    ColumnCursor cur(bytes);
    auto v = decode_doc_value(cur, keys, ID{1, 1});
    if (v) EXPECT_TRUE(cur.at_end());
    else EXPECT_EQ(v.error().kind(), CrdtError::Kind::DecodeDataCorruptionError);
    return v.has_value();
  };
  // Builds `depth` collections, each holding only the next, with a null in the innermost. A map
  // level also needs a key index, so nest(2, 8) is 8 1 0 8 1 0 0.
  auto nest = [](int depth, std::uint8_t tag) {
    Bytes b;
    for (int i = 0; i < depth; ++i) {
      b.push_back(tag);
      b.push_back(1);
      if (tag == 8) b.push_back(0);
    }
    b.push_back(0);
    return b;
  };
  // The limit itself still decodes and one more does not. Lists and maps are checked apart, as
  // each must count towards the depth.
  EXPECT_TRUE(decodes(nest(kMaxDocValueDepth, 7)));
  EXPECT_FALSE(decodes(nest(kMaxDocValueDepth + 1, 7)));
  EXPECT_TRUE(decodes(nest(kMaxDocValueDepth, 8)));
  EXPECT_FALSE(decodes(nest(kMaxDocValueDepth + 1, 8)));
  // Far deeper than any stack frame budget: refused, not a crash.
  EXPECT_FALSE(decodes(nest(1'000'000, 7)));

  // Counts: above the limit is refused before anything is read; counts
  // the remaining bytes cannot hold are refused before they are reserved,
  // also when they are spread over open collections.
  Bytes over{7};
  write_varint_u64(over, kMaxDocValueCount + 1);
  // The padding gives the reader some elements to find, so the refusal does not rest on input that
  // ends right after the count.
  over.resize(over.size() + 16, 0);
  EXPECT_FALSE(decodes(over));
  Bytes short_list{7};
  // The count is within the limit but no bytes follow. As an element takes at least one byte, a
  // count larger than what is left can be refused without allocating for it.
  write_varint_u64(short_list, kMaxDocValueCount);
  EXPECT_FALSE(decodes(short_list));
  // The inner list takes both zeros. When it is opened the outer one is still owed an element, so
  // a count checked only against the remaining bytes would let this pass at first.
  EXPECT_FALSE(decodes(Bytes{7, 2, 7, 2, 0, 0}));  // the outer list's second element is missing
  EXPECT_TRUE(decodes(Bytes{7, 2, 7, 2, 0, 0, 0}));
  EXPECT_FALSE(decodes(Bytes{8, 2, 0, 0, 0}));  // two entries need four bytes
  EXPECT_TRUE(decodes(Bytes{7, 0}));
  EXPECT_TRUE(decodes(Bytes{8, 0}));

  // The later of two entries for one key wins.
  Bytes twice{8, 2, 0, 3, 1, 0, 3, 2};
  ColumnCursor cur(twice);
  auto v = decode_doc_value(cur, keys, ID{1, 1});
  ASSERT_TRUE(v);
  // Both entries use key index 0, with the integers 1 and then 2, so the map ends up with a single
  // entry.
  EXPECT_EQ(v->as_map()->get().at("k"), RuvoValue::from_i64(2));
}

// Rebuilds a block's bytes with one section replaced.
Bytes with_section(const Bytes& bytes, std::span<const std::uint8_t> ChangeBlockRecord::*section, Bytes replacement,
                   std::optional<std::uint32_t> n_changes = std::nullopt) {
  // The record holds views into `bytes`, so the sections that are not replaced are copied from
  // there when the record is encoded again.
  auto rec = decode_change_block_record(bytes).value();
  rec.*section = replacement;
  // The change count lives in the record and not in the header section, so a test can make the two
  // disagree.
  if (n_changes) rec.n_changes = *n_changes;
  return encode_change_block_record(rec);  // copies the views before `replacement` dies
}

TEST(ChangeBlock, HeaderErrors) {
  SharedArena arena;
  const Bytes good = encode_block(rich_changes(arena), arena);
  // Starts a header with a table of one peer, kPeer in little-endian order, and appends `rest` as
  // the columns after it.
  auto peers8 = [](std::initializer_list<std::uint8_t> rest) {
    Bytes h{1, 8, 7, 6, 5, 4, 3, 2, 1};
    h.insert(h.end(), rest);
    return h;
  };
  // Three changes of length 1, 1 and the rest; the first depends on one
  // (peer index, counter).
  // Peers: the block's and one other.
  auto dep_header = [&](std::uint64_t peer_idx, std::int64_t counter = 0) {
    // A table of two peers, kPeer and one made of nines, then two lengths of 1. The third change's
    // length is not stored: it is what remains of the block's total.
    Bytes h{2, 8, 7, 6, 5, 4, 3, 2, 1, 9, 9, 9, 9, 9, 9, 9, 9, 1, 1};
    // The columns have no names in the header, so the order in which they are joined below is part
    // of the format: self flags, dependency counts, peer indexes, counters, Lamports.
    BoolRleEncoder flags;
    RleEncoder<std::uint64_t> counts, peer_idxs;
    DeltaOfDeltaEncoder counters, lamports;
    for (int i = 0; i < 3; ++i) {
      flags.push(false);
      // The counts are 1, 0, 0, which is why exactly one peer index and one counter are pushed
      // after the loop.
      counts.push(i == 0 ? 1 : 0);
    }
    peer_idxs.push(peer_idx);
    (void)counters.push(counter);
    (void)lamports.push(100);
    (void)lamports.push(101);
    for (auto part : {flags.finish(), counts.finish(), peer_idxs.finish(), counters.finish(), lamports.finish()})
      h.insert(h.end(), part.begin(), part.end());
    return h;
  };
  ASSERT_TRUE(block_of(with_section(good, &ChangeBlockRecord::header, dep_header(1))).parse_header())
      << "the helper builds a good header";
  // Some cases sit on an arithmetic edge. The huge peer count is 0x20 << 56, or 2^61, which times
  // eight bytes per peer overflows 64 bits. Each length in the overflow case is 2^31 - 1, so the
  // sum of two no longer fits a counter.
  struct Case {
    const char* name;
    Bytes header;
    // Replaces the record's change count when set; otherwise the three changes of the good block
    // remain.
    std::optional<std::uint32_t> n;
    // The whole message is compared, so each case proves that its own check refused the header and
    // not an earlier one.
    std::string text;
  } cases[] = {
      {"no changes", peers8({}), 0, "Decode block error: empty change block"},
      {"no peers", {0}, std::nullopt, "Decode block error: invalid peer table"},
      {"peer table short", {2, 1, 2, 3}, std::nullopt, "Decode block error: invalid peer table"},
      {"peer count huge", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, std::nullopt,
       "Decode block error: peer length overflow"},
      {"lengths missing", peers8({}), std::nullopt, "Decode block error unexpected end of input"},
      {"lengths overflow", peers8({0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}), std::nullopt,
       "Decode block error: counter length overflow"},
      {"lengths exceed the block", peers8({100, 100}), std::nullopt, "Decode block error: invalid counter length"},
      // Lengths 1, 1; flags: one false run of 3; counts: 3 x 1; peer indexes
      // and counters missing.
      {"deps past their columns", peers8({1, 1, 3, 6, 1}), std::nullopt, "Decode block error: invalid deps"},
      // Counts 1, 0, 0 naming peer index 5 (two peers).
      {"dep peer index", dep_header(5), std::nullopt, "Decode block error: invalid peer index"},
      {"dep counter beyond i32", dep_header(1, std::int64_t(INT32_MAX) + 1), std::nullopt,
       "Decode block error: invalid deps"},
      {"negative dep counter", dep_header(1, -1), std::nullopt, "Decode block error: invalid deps"},
      // The own peer is a dependency only through the self flag.
      {"dep on the own peer", dep_header(0, 0), std::nullopt, "Decode block error: invalid deps"},
      {"more changes than header bytes", peers8({1, 1}), 200, "Decode block error unexpected end of input"},
  };
  for (const auto& c : cases) {
    ChangeBlockBytes block = block_of(with_section(good, &ChangeBlockRecord::header, c.header, c.n));
    auto r = block.parse_header();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CrdtError::decode_error(c.text)) << c.name << ": " << r.error().debug();
    SharedArena dst;
    // The two readers built on the header have to refuse as well, so a bad header cannot get
    // through by another entry point.
    EXPECT_FALSE(decode_block_changes(block, dst)) << c.name;
    EXPECT_FALSE(summarize_change_block(block)) << c.name;
  }
  // Three bytes are not enough for the record around the header, and that failure too is reported
  // by parse_header.
  auto truncated = block_of(Bytes(good.begin(), good.begin() + 3)).parse_header();
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), CrdtError::decode_error("Decode block error unexpected end of input"));
}

// An op body put in place of a block's own: rows, values and delete starts.
struct BodyCase {
  const char* name;
  std::vector<OpRow> rows;
  Bytes values;
  std::vector<DeleteStartRow> deletes;
};
// Swaps the op sections and leaves header, keys and containers alone, so rows must refer to the
// good block's tables. An empty `deletes` keeps the delete section that was there.
Bytes with_body(const Bytes& good, const BodyCase& c) {
  Bytes bytes = with_section(good, &ChangeBlockRecord::ops, encode_op_columns(c.rows));
  bytes = with_section(bytes, &ChangeBlockRecord::values, c.values);
  if (!c.deletes.empty())
    bytes = with_section(bytes, &ChangeBlockRecord::delete_id_starts, encode_delete_start_columns(c.deletes));
  return bytes;
}

// Single-change blocks with one op row whose content is wrong for its row.
TEST(ChangeBlock, BodyErrors) {
  SharedArena arena;
  Builder b(arena);
  const auto map = b.container(kMap);
  b.begin(Frontiers());
  b.op(map, MapSet{InternalString("a"), RuvoValue::from_i64(1)});
  const Bytes good = encode_block(b.changes, arena);
  auto rec = decode_change_block_record(good).value();
  const Bytes keys(rec.keys.begin(), rec.keys.end());  // "a map with a long name", "a"
  const auto corrupt = CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError);

  // A row that decodes would be {0, 1, 11, 1} with the value {3, 1}: container 0, key 1, a map
  // value, one atom, holding the integer 1. Each case departs from that. With two keys in the
  // table, prop 2 is the first one outside it, and -1 must be refused before it is used as an
  // index.
  const BodyCase cases[] = {
      {"map prop outside keys", {{0, 2, 11, 1}}, {3, 1}, {}},
      {"map prop negative", {{0, -1, 11, 1}}, {3, 1}, {}},
      {"text value on a map", {{0, 1, 5, 1}}, {1, 'x'}, {}},
      {"deletion on a map", {{0, 1, 9, 1}}, {}, {{0, 0, 1}}},
      {"value past the end", {{0, 1, 11, 1}}, {3}, {}},
      {"container outside table", {{4, 1, 11, 1}}, {0}, {}},
  };
  for (const auto& c : cases) {
    SharedArena dst;
    auto r = decode_block_changes(block_of(with_body(good, c)), dst);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), corrupt) << c.name << ": " << r.error().debug();
  }
}

// Ops whose length disagrees with their row, and lengths that cannot be
// ops, are refused instead of reaching the change code that trusts them.
TEST(ChangeBlock, OpLengthsMustMatchTheirRows) {
  SharedArena arena;
  Builder b(arena);
  const auto text = b.container(kText);
  b.begin(Frontiers());
  b.op(text, b.text("abcde", 0));
  const Bytes good = encode_block(b.changes, arena);  // one change of 5 atoms
  // The row lengths add up to the change's 5 atoms in each case, so a check of the total alone
  // passes and every op has to be held against its own row. For example, rows of 2 and 3 carry
  // texts of 5 and 3. The INT64_MIN length also has no positive counterpart, so it must be refused
  // by range before being negated.
  const BodyCase cases[] = {
      {"text shorter than its row", {{0, 0, 5, 5}}, {3, 'a', 'b', 'c'}, {}},
      {"text longer than its row", {{0, 0, 5, 2}, {0, 2, 5, 3}}, {5, 'a', 'b', 'c', 'd', 'e', 3, 'f', 'g', 'h'}, {}},
      {"empty text", {{0, 0, 5, 0}, {0, 0, 5, 5}}, {0, 5, 'a', 'b', 'c', 'd', 'e'}, {}},
      {"deletion of nothing", {{0, 0, 9, 5}}, {}, {{0, 0, 0}}},
      {"deletion too long", {{0, 0, 9, 5}}, {}, {{0, 0, INT64_MIN}}},
      {"long deletion merged past the change", {{0, 0, 9, 1}, {0, 0, 9, 4}}, {}, {{0, 0, 1}, {0, 1, 0x7FFFFFFF}}},
  };
  for (const auto& c : cases) {
    SharedArena dst;
    auto r = decode_block_changes(block_of(with_body(good, c)), dst);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeDataCorruptionError) << c.name;
  }
}

TEST(ChangeBlock, MutatedBlocksFailCleanly) {
  SharedArena arena;
  const Bytes good = encode_block(rich_changes(arena), arena);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(3);
  int decoded = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes b = good;
    const int flips = 1 + int(rng() % 3);
    // Two flips may hit the same bit and cancel out, so a round can leave the block unchanged;
    // that is harmless, since decoding is a permitted outcome.
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
    // Every fifth round also cuts the block at a random length, possibly to nothing. The new
    // length is always shorter than the old one.
    if (round % 5 == 0) b.resize(rng() % b.size());
    SharedArena dst;
    ChangeBlockBytes block = block_of(b);
    auto r = decode_block_changes(block, dst);
    (void)summarize_change_block(block);
    // A refusal is as good a result as a success; what the test rules out is a crash or ops that
    // do not fit together.
    if (!r) continue;
    ++decoded;
    // What decodes holds together: contiguous ops inside the summary's range.
    for (const Change& c : *r) {
      // Each op must start where the one before it ended, beginning at the change's own counter,
      // so a gap or an overlap stops the test.
      Counter expect = c.id.counter;
      for (const Op& op : c.ops) {
        ASSERT_EQ(op.counter, expect);
        expect += op.atom_len();
      }
    }
  }
  // Without this the test would pass even if every mutated block were refused and the loop above
  // never ran.
  EXPECT_GT(decoded, 0) << "some flips land in values and still decode";
}

TEST(ChangeBlockDeathTest, EncoderRefusesBrokenInvariants) {
  SharedArena arena;
  // Broken input from the program itself ends the process instead of returning an error. Each
  // EXPECT_DEATH runs its statement in a child process, so the test can go on afterwards.
  EXPECT_DEATH(encode_block({}, arena), "Empty block");
  Builder b(arena);
  const auto map = b.container(kMap);
  b.begin(Frontiers());
  // A style end is a sequence op, so it cannot be written for a map container.
  b.op(map, ListOp(ListOp::StyleEnd{}));
  EXPECT_DEATH(encode_block(b.changes, arena), "does not fit its container kind");
  // A second builder starts with an empty change list, so the bad op pushed above cannot be what
  // triggers the next failure.
  Builder t(arena);
  const auto list = t.container(kList);
  t.begin(Frontiers());
  t.op(list, MapSet{InternalString("k"), std::nullopt});
  EXPECT_DEATH(encode_block(t.changes, arena), "no map");
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

// Random runs of changes over text, list and map ops, with self and
// foreign deps and messages: decoding gives the changes back and encoding
// them again gives the same bytes.
// Random changes over every content kind survive the round trip, op by op
// (the decoder melts ops exactly as the writer did), and encode to the same
// bytes again.
TEST(ChangeBlock, RandomRunsRoundTrip) {
  std::mt19937 rng(21);
  // Gives 0 to n - 1. `n` must be positive, because a remainder by zero is undefined.
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  for (int round = 0; round < 150; ++round) {
    SharedArena src;
    Builder b(src);
    const auto text = b.container(kText), list = b.container(kList), map = b.container(kMap),
               movable = b.container(kMovable), tree = b.container(kTree), counter = b.container(kCounter),
               future = b.container(kFuture);
    // Moves the start to 0..99, so some runs begin at counter 0, where no earlier op of this peer
    // exists.
    b.next = Counter(rng() % 100);
    // A container made by the op at `c`: what a local op stores as a value.
    auto child = [&](Counter c) {
      const ContainerType::Kind kinds[] = {ContainerType::Kind::Map, ContainerType::Kind::List,
                                           ContainerType::Kind::Text, ContainerType::Kind::Tree};
      return RuvoValue::from_container(ContainerID::normal(kPeer, c, type(kinds[pick(4)])));
    };
    // Values without containers, which need no counter. The integer is the difference of two
    // draws, so both signs occur, and strings may be empty.
    auto scalar = [&]() {
      switch (pick(5)) {
        case 0: return RuvoValue::from_i64(std::int64_t(rng()) - std::int64_t(rng()));
        case 1: return RuvoValue::from_double(double(rng()) / 7);
        case 2: return RuvoValue::from_string(std::string(std::size_t(pick(4)), 'q'));
        case 3: return RuvoValue::from_bool(pick(2) == 1);
        default: return RuvoValue::null();
      }
    };
    // A set value with containers of the op at `c`: element j of a list
    // value (and all inside it) was made at c + j, all else at c.
    auto map_value = [&](Counter c) {
      switch (pick(4)) {
        case 0: return scalar();
        // The child inside the nested list is still made at `c + 2`, because only its place in the
        // outermost list counts. Any other counter would come back changed.
        case 1: return RuvoValue::from_list({scalar(), child(c + 1), RuvoValue::from_list({child(c + 2)})});
        case 2: {
          ValueMap m;
          m["k"] = RuvoValue::from_list({child(c), child(c)});
          return RuvoValue::from_map(std::move(m));
        }
        default: return child(c);
      }
    };
    const int n_changes = 1 + pick(6);
    for (int i = 0; i < n_changes; ++i) {
      Frontiers deps;
      // Changes after the first always follow their predecessor. The first does so about half the
      // time, and only when `next` is above 0, since `next - 1` would otherwise be a negative
      // counter.
      if (i > 0 || (pick(2) && b.next > 0)) deps.push({kPeer, b.next - 1});
      if (pick(3) == 0) deps.push({PeerID(rng() % 4 + 100), Counter(rng() % 50)});
      const char* msg = pick(4) == 0 ? "msg" : nullptr;
      // Timestamps need not increase: the first change can get 1019 and the second 1000, so the
      // column has to carry negative steps.
      b.begin(std::move(deps), 1000 + std::int64_t(pick(20)) * (i + 1), msg);
      const int n_ops = 1 + pick(6);
      for (int k = 0; k < n_ops; ++k) {
        // Taken before the op is built, because the containers and tree nodes it creates are named
        // by this counter.
        const Counter c = b.next;
        switch (pick(14)) {
          // The draws inside one call have no fixed order in C++, so the same seed may give other
          // ops under another compiler; the checks hold for whatever comes out.
          case 0: b.op(text, b.text(std::string(1 + rng() % 4, char('a' + rng() % 26)), std::uint32_t(rng() % 9))); break;
          case 1: {
            const std::int64_t len = std::int64_t(1 + rng() % 3) * (pick(2) ? 1 : -1);
            // The position is at least 3 and the length at most 3 either way, so a backward
            // deletion does not reach below position 0.
            b.op(pick(2) ? text : movable, ListOp(DeleteSpanWithId{{PeerID(pick(2) ? kPeer : kOther), Counter(rng() % 30)},
                                                                 {std::int64_t(rng() % 20) + 3, len}}));
            break;
          }
          case 2: b.op(list, b.values({RuvoValue::from_i64(std::int64_t(rng())), RuvoValue::null()}, rng() % 5)); break;
          case 3: {
            // Element j of an insert is made at counter c + j.
            const int n = 1 + pick(3);
            std::vector<RuvoValue> vs;
            for (int j = 0; j < n; ++j) vs.push_back(pick(2) ? child(c + j) : scalar());
            b.op(pick(2) ? list : movable, b.values(std::move(vs), rng() % 5));
            break;
          }
          case 4:
            b.op(map, MapSet{InternalString(pick(2) ? "x" : "y"), pick(3) ? std::optional(map_value(c)) : std::nullopt});
            break;
          case 5: b.op(movable, ListOp(ListOp::Move{std::uint32_t(pick(9)), {kOther, Lamport(pick(50))}, std::uint32_t(pick(9))})); break;
          case 6: b.op(movable, ListOp(ListOp::Set{{PeerID(pick(2) ? kPeer : kOther), Lamport(pick(50))}, map_value(c)})); break;
          case 7: {
            const std::uint32_t start = std::uint32_t(pick(20));
            // The end is 1 to 5 past the start, so the styled range is never empty.
            b.op(text, ListOp(ListOp::StyleStart{start, start + 1 + std::uint32_t(pick(5)),
                                                 InternalString(pick(2) ? "bold" : "link"), scalar(),
                                                 std::uint8_t(pick(256))}));
            break;
          }
          case 8: b.op(text, ListOp(ListOp::StyleEnd{})); break;
          case 9: {
            const FractionalIndex at = FractionalIndex::from_vec({std::uint8_t(1 + pick(255)), std::uint8_t(pick(256))});
            // The created node's target is this op's id, while the move targets a node of kOther,
            // so its id cannot match and turn the move into a creation.
            if (pick(2))
              b.op(tree, TreeOp::create({kPeer, c}, pick(2) ? std::optional<TreeID>() : TreeID{kOther, pick(9)}, at));
            else
              b.op(tree, TreeOp::move({kOther, pick(9)}, pick(2) ? std::optional<TreeID>() : TreeID{kPeer, pick(9)}, at));
            break;
          }
          case 10: b.op(tree, TreeOp::remove({PeerID(pick(2) ? kPeer : kOther), pick(9)})); break;
          case 11: {
            // Mixes small whole numbers, halves (whole when the draw is even), exactly 2^27 and a
            // negative value below the i32 range, so both the integer and the float form turn up.
            const double deltas[] = {double(pick(100)) - 50, 0.5 * pick(9), 134217728.0, -3e9};
            b.op(counter, FutureContent{FutureContent::Counter{deltas[pick(4)]}});
            break;
          }
          case 12:
            // The codes run from 17 to 116, which all read back as Future. The other branch puts a
            // known kind in an unknown container, which must be kept just the same.
            b.op(future, FutureContent{FutureContent::Unknown(
                             pick(100) - 50, pick(2) ? OpValue{OpValue::I64{std::int64_t(rng())}}
                                                     : OpValue{OpValue::Future{std::uint8_t(17 + pick(100)),
                                                                               std::make_shared<const Bytes>(Bytes{1, 2})}})});
            break;
          default: b.op(text, b.text("\xC3\xA9\xE2\x82\xAC", std::uint32_t(pick(9)))); break;
        }
      }
    }
    const Bytes bytes = encode_block(b.changes, src);
    SharedArena dst;
    auto decoded = decode_block_changes(block_of(bytes), dst);
    ASSERT_TRUE(decoded) << round << ": " << decoded.error().debug();
    ASSERT_EQ(decoded->size(), b.changes.size());
    for (std::size_t i = 0; i < b.changes.size(); ++i) {
      const Change& x = b.changes[i];
      const Change& y = (*decoded)[i];
      ASSERT_EQ(y.id, x.id);
      ASSERT_EQ(y.lamport, x.lamport);
      ASSERT_EQ(y.deps, x.deps) << round;
      ASSERT_EQ(y.timestamp, x.timestamp);
      ASSERT_EQ(y.atom_len(), x.atom_len());
      // Adds the round to each failure inside the helper, whose own messages do not know it.
      SCOPED_TRACE(round);
      expect_same_ops(x, src, y, dst);
    }
    // Byte equality is possible because each map value built here has a single entry; with more,
    // the decoded map could be written in another order.
    ASSERT_EQ(encode_block(*decoded, dst), bytes) << round;
  }
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

// Reads two digits per byte. A last unpaired digit is dropped, and std::stoi throws on a pair that
// does not begin with a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The sections of the record are views into `bytes`, so the argument must stay alive as long as
// the record is used.
ChangeBlockRecord record_of(const Bytes& bytes) { return decode_change_block_record(bytes).value(); }

// Blocks from outside that name more than they hold, or break a rule the
// op log later relies on: each is refused when decoded, never later.
TEST(ChangeBlock, PeerBlocksThatDeclareMoreThanTheyHold) {
  SharedArena src;
  Builder b(src);
  const auto text = b.container(kText);
  b.next = 10;
  b.begin(Frontiers(), 1000);
  b.op(text, b.text("abc", 0));
  b.op(text, ListOp(DeleteSpanWithId{{kPeer, 10}, {1, 2}}));
  const Bytes good = encode_block(b.changes, src);
  {
    // Shows that the unedited block decodes, so each refusal below is due to its edit.
    SharedArena dst;
    ASSERT_TRUE(decode_block_changes(block_of(good), dst));
  }
  const CrdtError corrupt = CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError);

  // Two million rows of length zero, in a few bytes.
  std::vector<OpRow> empty_rows(2'000'000, OpRow{0, 0, 5, 0});
  const Bytes zero_rows = encode_op_columns(empty_rows);
  // A delete section of a million rows, far more than a block of this size
  // could hold ops.
  std::vector<DeleteStartRow> many_deletes(1 << 20, DeleteStartRow{0, 10, 1});
  const Bytes huge_deletes = encode_delete_start_columns(many_deletes);
  // Applies an edit to a fresh view of the good block and encodes it again. A section set by the
  // edit must stay alive until the encoding has copied it.
  auto with_record = [&](auto edit) {
    ChangeBlockRecord rec = record_of(good);
    edit(rec);
    return encode_change_block_record(rec);
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<CrdtError> error;  // none: any error
  } cases[] = {
      {"rows of length zero", with_section(good, &ChangeBlockRecord::ops, zero_rows), corrupt},
      {"delete rows beyond the block", with_section(good, &ChangeBlockRecord::delete_id_starts, huge_deletes),
       std::nullopt},
      {"counter start above i32", with_record([](ChangeBlockRecord& r) { r.counter_start = 0xFFFFFFF0; }),
       CrdtError::decode_error("Decode block error: counter overflow")},
      {"lamport start not the first change's", with_record([](ChangeBlockRecord& r) {
         // Raising the start and shortening the length by one keeps the end where it was, so only
         // the start disagrees with the first change's Lamport.
         r.lamport_start += 1;
         r.lamport_len -= 1;
       }),
       CrdtError::decode_error("Decode block error: invalid lamport")},
      // Accepted once, it stopped the program when its graph nodes were read.
      {"run dependency not the op before",
       from_hex("0a186418032c0308070605040302014d00000000000000ffffffffffffffff0b07010205000100010001520001c80101a5"
                "001001d00f02a150c001050104040800010206090004040001010804001204010500140401090000"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SharedArena dst;
    auto r = decode_block_changes(block_of(c.bytes), dst);
    ASSERT_FALSE(r) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug();
    }
  }
}

}  // namespace
}  // namespace vael::crdt
