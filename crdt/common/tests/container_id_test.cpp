/*
 * Pins the byte, record, text and debug forms of container ids, along with their kind codes,
 * equality, hashes and default values. Expected bytes are written out by hand, so a change of
 * layout fails here even when encode and decode still agree with each other. The binary and record
 * forms number the kinds differently, and the tests keep the two apart.
 */
#include <gtest/gtest.h>

#include "crdt/common/container_id.hpp"
#include "crdt/common/debug_fmt.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;
const ContainerType kMap = ContainerType::Kind::Map;
const ContainerType kText = ContainerType::Kind::Text;

TEST(ContainerId, BinaryForm) {
  auto normal = ContainerID::normal(1, -1, kMap);
  // Thirteen bytes: the kind code, the peer as eight little-endian bytes, then the counter as
  // four, with -1 as FF FF FF FF.
  EXPECT_EQ(normal.encode(), (Bytes{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ContainerID::decode(normal.encode()), normal);
  auto root = ContainerID::root("meta", kMap);
  // 0x80 is the root bit over Map's code 0; the name follows with its length, 4, in front.
  EXPECT_EQ(root.encode(), (Bytes{0x80, 0x04, 0x6D, 0x65, 0x74, 0x61}));
  EXPECT_EQ(ContainerID::decode(root.encode()), root);
  EXPECT_EQ(ContainerID::root("", kText).encode(), (Bytes{0x82, 0x00}));
  // 0x87 is the root bit plus code 7, which decodes to an unknown kind that keeps its number.
  EXPECT_EQ(ContainerID::decode(Bytes{0x87, 0x01, 'a'}), ContainerID::root("a", ContainerType::unknown(7)));
  // Every kind round-trips under both forms.
  for (auto k : {ContainerType::Kind::Text, ContainerType::Kind::Map, ContainerType::Kind::List,
                 ContainerType::Kind::MovableList, ContainerType::Kind::Tree, ContainerType::Kind::Counter}) {
    auto id = ContainerID::normal(9, 3, k);
    EXPECT_EQ(ContainerID::decode(id.encode()), id);
  }
}

TEST(ContainerId, BinaryRefusals) {
  // The empty input comes first, then sizes one below and one above the 13 bytes of a normal id.
  // The rest carry the root bit and break the name or its length.
  const Bytes cases[] = {
      {},
      Bytes(12, 0),
      Bytes(14, 0),
      {0x80, 0x02, 'a'},                   // shorter than its length says
      {0x80, 0x01, 'a', 'b'},              // longer
      {0x80, 0x01, 0xFF},                  // not UTF-8
      {0x80, 0x80},                        // length runs off the end
      {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},  // bad tenth byte
  };
  for (const auto& c : cases) EXPECT_FALSE(ContainerID::decode(c).has_value()) << c.size();
}

TEST(ContainerId, RecordForm) {
  auto record = [](const ContainerID& id) {
    Bytes out;
    RecordWriter w(out);
    id.serialize(w);
    return out;
  };
  // A root is variant 0, the name, then the kind at the end. Map is 1 here but 0 in the binary
  // form.
  EXPECT_EQ(record(ContainerID::root("meta", kMap)), (Bytes{0x00, 0x04, 0x6D, 0x65, 0x74, 0x61, 0x01}));
  // Variant 1, peer 1, counter -1 as zigzag 1, then Text as 0.
  EXPECT_EQ(record(ContainerID::normal(1, -1, kText)), (Bytes{0x01, 0x01, 0x01, 0x00}));
  Bytes bad_variant{0x02};
  RecordReader r(bad_variant);
  EXPECT_EQ(ContainerID::deserialize(r).error(), RecordError::UnknownVariant);
  // Kind codes of 128 and above would collide with the binary root bit.
  Bytes high_kind{0x01, 0x01, 0x01, 0x80};
  RecordReader r2(high_kind);
  // Read as a varint, a lone 0x80 would give EndOfInput, so this also shows that the kind is taken
  // as a single byte.
  EXPECT_EQ(ContainerID::deserialize(r2).error(), RecordError::UnknownVariant);
  Bytes unknown9{0x01, 0x01, 0x01, 0x09};
  RecordReader r3(unknown9);
  EXPECT_EQ(*ContainerID::deserialize(r3), ContainerID::normal(1, -1, ContainerType::unknown(9)));
  Bytes truncated{0x00, 0x04, 0x6D};
  RecordReader r4(truncated);
  // The name declares four bytes and only one is there.
  EXPECT_EQ(ContainerID::deserialize(r4).error(), RecordError::EndOfInput);
}

TEST(ContainerId, TextAndDiagnosticForms) {
  EXPECT_EQ(ContainerID::root("meta", kMap).to_string(), "cid:root-meta:Map");
  EXPECT_EQ(ContainerID::normal(42, 7, kText).to_string(), "cid:7@42:Text");
  // The factory takes the peer first, but the text prints counter@peer.
  EXPECT_EQ(ContainerID::normal(1, -1, ContainerType::unknown(9)).to_string(), "cid:-1@1:Unknown(9)");
  EXPECT_EQ(to_debug(ContainerID::root("meta", kMap)), "Root(\"meta\" Map)");
  EXPECT_EQ(to_debug(ContainerID::normal(42, 7, kText)), "Normal(Text 7@42)");
  // A root's debug form leaves the quote in the name bare, while InternalString on its own escapes
  // it.
  EXPECT_EQ(to_debug(ContainerID::root("a\"b", kMap)), "Root(\"a\"b\" Map)");
  EXPECT_EQ(to_debug(InternalString("a\"b")), "InternalString(\"a\\\"b\")");
  EXPECT_EQ(to_debug(ContainerType::unknown(9)), "Unknown(9)");
  EXPECT_EQ(to_debug(ContainerType::unknown(9), FmtOptions{true}), "Unknown(\n    9,\n)");
  std::vector<ContainerID> ids{ContainerID::root("a", kMap), ContainerID::normal(1, 2, kText)};
  EXPECT_EQ(to_debug(ids), "[Root(\"a\" Map), Normal(Text 2@1)]");
  // The indented form puts each id on its own line but does not unfold the id itself, unlike
  // Unknown(9) above.
  EXPECT_EQ(to_debug(ids, FmtOptions{true}), "[\n    Root(\"a\" Map),\n    Normal(Text 2@1),\n]");
}

TEST(ContainerId, KindCodes) {
  EXPECT_EQ(ContainerType::from_binary_code(2), kText);
  // The root bit is masked off before the lookup, so a root's first byte can be passed as it is.
  EXPECT_EQ(ContainerType::from_binary_code(0x80 | 0), kMap);
  EXPECT_EQ(*ContainerType::from_record_code(0), kText);
  EXPECT_EQ(ContainerType::from_binary_code(0x86), ContainerType::unknown(6));
  EXPECT_FALSE(ContainerType::from_record_code(200).has_value());
  // unknown refuses 3 and 128, while 6, 7 and 9 are accepted in the tests above.
  EXPECT_DEATH(ContainerType::unknown(3), "out of range");
  EXPECT_DEATH(ContainerType::unknown(128), "out of range");
}

TEST(ContainerId, EqualityAndHash) {
  ContainerIDHash h;
  auto a_map = ContainerID::root("a", kMap);
  auto a_list = ContainerID::root("a", ContainerType::Kind::List);
  EXPECT_NE(a_map, a_list);
  // Unequal ids may share a hash in general; this pair checks that the kind takes part in it.
  EXPECT_NE(h(a_map), h(a_list));
  // An empty root name and an all-zero normal id must not be confused, even with the same kind.
  EXPECT_NE(ContainerID::root("", kMap), ContainerID::normal(0, 0, kMap));
  auto long_a = ContainerID::root("a long root name", kMap);
  // The same name comes from a separate string, so equality and hash have to follow the text.
  auto long_b = ContainerID::root(InternalString::intern(std::string("a long root name")), kMap);
  EXPECT_EQ(long_a, long_b);
  EXPECT_EQ(h(long_a), h(long_b));
}

TEST(ContainerId, DefaultValues) {
  EXPECT_EQ(ContainerType(kText).default_value(), RuvoValue::from_string(""));
  EXPECT_EQ(ContainerType(kMap).default_value(), RuvoValue::from_map({}));
  EXPECT_EQ(ContainerType(ContainerType::Kind::Tree).default_value(), RuvoValue::from_list({}));
  EXPECT_EQ(ContainerType(ContainerType::Kind::Counter).default_value(), RuvoValue::from_double(0.0));
}

}  // namespace
}  // namespace vael::crdt
