/*
 * Tests how a child container's identity is derived from its parent map and key, and how parent
 * and key are read back from it. The child is a root container whose name encodes the parent's
 * path and the key, so building and parsing must be exact inverses. The marker cases cover the
 * small binary value that stands for such a child and is tied to one parent and key.
 */
#include <gtest/gtest.h>

#include "crdt/common/mergeable.hpp"

namespace vael::crdt {
namespace {

const ContainerType kMap = ContainerType::Kind::Map;
// The bytes of one UTF-8 character; with the colon after it, they open the child names built here.
const std::string kHand = "\xF0\x9F\xA4\x9D";

// The id must be a root, since the result of as_root() is used straight away.
std::string name_of(const ContainerID& id) { return std::string(id.as_root()->name.as_str()); }

TEST(Mergeable, ChildNames) {
  auto cats = ContainerID::root("categories", kMap);
  auto child = mergeable_child_container_id(cats, "abc", kMap);
  EXPECT_EQ(name_of(child), kHand + ":$categories>abc");
  // Peer and counter are written in base 36: 42 is 1*36+6, hence 16.
  EXPECT_EQ(name_of(mergeable_child_container_id(ContainerID::normal(42, 7, kMap), "abc", kMap)), kHand + ":@16:7>abc");
  EXPECT_EQ(name_of(mergeable_child_container_id(ContainerID::normal(42, -5, kMap), "abc", kMap)),
            kHand + ":@16:-5>abc");
  // The lowest 32-bit counter, written as a subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(name_of(mergeable_child_container_id(ContainerID::normal(0, -2147483647 - 1, kMap), "k", kMap)),
            kHand + ":@0:-zik0zk>k");
  // A child of a child extends the existing path by one segment instead of wrapping the whole name
  // again.
  auto nested = mergeable_child_container_id(child, "x", ContainerType::Kind::Text);
  EXPECT_EQ(name_of(nested), kHand + ":$categories>abc>x");
  auto parsed = mergeable_parent_container_id(nested);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->parent, ContainerID::root(InternalString::intern(kHand + ":$categories>abc"), kMap));
  EXPECT_EQ(parsed->key, "x");
  EXPECT_EQ(parsed->kind, ContainerType(ContainerType::Kind::Text));
  auto top = mergeable_parent_container_id(child);
  ASSERT_TRUE(top.has_value());
  // The parent of a first-level child comes back as the plain root, without prefix or dollar sign.
  EXPECT_EQ(top->parent, cats);
  auto normal = mergeable_parent_container_id(mergeable_child_container_id(ContainerID::normal(42, -5, kMap), "q", kMap));
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->parent, ContainerID::normal(42, -5, kMap));
  EXPECT_TRUE(is_mergeable_root_name(child));
  EXPECT_FALSE(is_mergeable_root_name(cats));
  EXPECT_FALSE(is_mergeable_root_name(ContainerID::normal(1, 1, kMap)));
}

TEST(Mergeable, Escaping) {
  auto p = ContainerID::root("r", kMap);
  auto child = mergeable_child_container_id(p, "a>b/c\\d", kMap);
  EXPECT_EQ(name_of(child), kHand + ":$r>a\\>b\\sc\\\\d");
  auto back = mergeable_parent_container_id(child);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->key, "a>b/c\\d");
  EXPECT_EQ(back->parent, p);
  // The explicit length is needed because a C string would end at the NUL and be empty.
  EXPECT_EQ(escape_mergeable_segment(std::string_view("\0", 1)), "\\0");
}

TEST(Mergeable, InvalidPaths) {
  // Each parent and key may have only one spelling, so leading zeros, upper-case digits and -0 are
  // refused. zik0zk is 2147483648, one past the largest counter, yet valid with a minus sign. The
  // escapes \s and \0 are refused in the root name but accepted in a key.
  const char* invalid[] = {"$>x", "@01:1>x", "@A:1>x", "@1:-0>x", "$a/b>x", "#a>x", "$a>x\\", "@1>x",
                           "", ">x", "$a", "@:1>x", "@1:>x", "@1:01>x", "@1:zik0zk>x", "$a\\s>x", "$a\\0>x"};
  for (const char* p : invalid) EXPECT_FALSE(is_mergeable_child_name(p)) << p;
  const char* valid[] = {"$a>", "$a>x>y", "@0:0>k", "@1:-zik0zk>k", "$a\\>b>k\\s\\0"};
  for (const char* p : valid) EXPECT_TRUE(is_mergeable_child_name(p)) << p;
  EXPECT_FALSE(is_mergeable_child_name("@3w5e11264sgsg:0>k"));  // one past u64
  EXPECT_TRUE(is_mergeable_child_name("@3w5e11264sgsf:0>k"));   // u64 max
}

TEST(Mergeable, RootNamedLikeAChildButInvalid) {
  auto odd = ContainerID::root(InternalString::intern(kHand + ":not a path"), kMap);
  auto child = mergeable_child_container_id(odd, "k", kMap);
  // What follows the prefix is no valid path, so the whole odd name is treated as an ordinary root
  // name and put after the dollar sign.
  EXPECT_EQ(name_of(child), kHand + ":$" + kHand + ":not a path>k");
  EXPECT_FALSE(is_mergeable_root_name(child));
  EXPECT_FALSE(mergeable_parent_container_id(child).has_value());
}

TEST(Mergeable, Markers) {
  auto p = ContainerID::root("categories", kMap);
  auto marker = mergeable_marker_value(p, "a", kMap);
  ASSERT_NE(marker.as_binary(), nullptr);
  auto b = marker.as_binary()->bytes();
  ASSERT_EQ(b.size(), 8u);
  // Only the first five bytes are compared with literals; the loop below covers the other three as
  // well.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 5), (std::vector<std::uint8_t>{0x00, 0x52, 0x4D, 0x01, 0x00}));
  EXPECT_EQ(check_mergeable_marker(p, "a", marker), ContainerType(kMap));
  EXPECT_FALSE(check_mergeable_marker(p, "b", marker).has_value());
  EXPECT_FALSE(check_mergeable_marker(ContainerID::root("other", kMap), "a", marker).has_value());
  for (std::size_t i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> bytes(b.begin(), b.end());
    // Flips one bit in one byte at a time; each change must be refused, so no byte of the marker
    // goes unchecked.
    bytes[i] ^= 0x01;
    EXPECT_FALSE(check_mergeable_marker(p, "a", RuvoValue::from_binary(bytes)).has_value()) << i;
  }
  auto resolved = resolve_mergeable_marker(p, "a", marker);
  ASSERT_NE(resolved.as_container(), nullptr);
  EXPECT_EQ(*resolved.as_container(), mergeable_child_container_id(p, "a", kMap));
  // A binary value that is not a marker for this child comes back unchanged, as does a value that
  // is not binary at all.
  std::vector<std::uint8_t> unknown{0x00, 0x52, 0x4D, 0x01, 0x06, 0, 0, 0};
  auto v = RuvoValue::from_binary(unknown);
  EXPECT_EQ(resolve_mergeable_marker(p, "a", v), v);
  EXPECT_EQ(resolve_mergeable_marker(p, "a", RuvoValue::from_i64(1)), RuvoValue::from_i64(1));
}

TEST(Mergeable, Crc32KnownAnswer) {
  // The customary check input for CRC-32/ISO-HDLC, whose published result is 0xCBF43926.
  std::string s = "123456789";
  EXPECT_EQ(crc32_iso_hdlc({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
}

TEST(MergeableDeathTest, ParentMustBeAMap) {
  EXPECT_DEATH(mergeable_child_container_id(ContainerID::root("t", ContainerType::Kind::Text), "k", kMap),
               "mergeable child parent must be a map");
}

}  // namespace
}  // namespace vael::crdt
