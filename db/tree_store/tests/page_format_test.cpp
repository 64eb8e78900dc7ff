// Leaf and branch page bytes, the writers' split rules and the in-place
// editors.

#include <gtest/gtest.h>

#include "db/tree_store/tests/tree_fixture.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::S;
using Found = std::pair<size_t, bool>;

// Builds pages with the writers, then checks single bytes and offsets as well as what the readers
// return, so a change that writer and reader share still shows up as a change of format. Offsets
// in a page are end positions counted from the start of the page, and a fixed width removes the
// matching offset table. The editor tests copy a built leaf into a plain buffer, change it there
// and compare it with a list of pairs kept alongside.
TEST(LeafPageFormat, VariableKeysAndValues) {
  auto pm = testing::make_memory_page_manager();
  TreeTypes t = TreeTypes::bytes_table();
  LeafWriter w(*pm, t, 2);
  w.push(B("ab"), B("xyz"));
  w.push(B("c"), B(""));
  auto page = w.build();
  ASSERT_TRUE(page);
  Bytes m = page->mem();
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(load_le16(m.data() + 2), 2);
  EXPECT_EQ(load_le32(m.data() + 4), 22u);   // key end offsets
  EXPECT_EQ(load_le32(m.data() + 8), 23u);
  EXPECT_EQ(load_le32(m.data() + 12), 26u);  // value end offsets
  EXPECT_EQ(load_le32(m.data() + 16), 26u);
  EXPECT_EQ(S(m.subspan(20, 6)), "abcxyz");
  LeafReader r(m, t.key_width, t.value_width);
  EXPECT_EQ(r.total_length(), 26u);
  EXPECT_EQ(r.find_key(B("a"), t.compare), (Found{0, false}));
  EXPECT_EQ(r.find_key(B("c"), t.compare), (Found{1, true}));
  EXPECT_EQ(r.find_key(B("d"), t.compare), (Found{2, false}));
}

TEST(LeafPageFormat, FixedWidths) {
  auto pm = testing::make_memory_page_manager();
  TreeTypes fixed{8, 2, u64_key_compare, false};
  LeafWriter w(*pm, fixed, 2);
  uint8_t k1[8] = {1}, k2[8] = {2};
  w.push(Bytes(k1, 8), B("v1"));
  w.push(Bytes(k2, 8), B("v2"));
  auto page = w.build();
  Bytes m = page->mem();
  EXPECT_EQ(m[4], 1);   // keys right after the 4-byte header
  EXPECT_EQ(m[12], 2);
  // Two 8-byte keys fill bytes 4 to 19, so the values start at 20 with no offset table in between.
  EXPECT_EQ(S(m.subspan(20, 4)), "v1v2");

  TreeTypes mixed{std::nullopt, 4, bytes_key_compare, false};
  LeafWriter w2(*pm, mixed, 1);
  w2.push(B("key"), B("vvvv"));
  auto p2 = w2.build();
  // The header takes 4 bytes and the single key offset 4 more, so the key fills bytes 8 to 10 and
  // ends at 11.
  EXPECT_EQ(load_le32(p2->mem().data() + 4), 11u);  // one offset table; values at the key end
  EXPECT_EQ(S(p2->mem().subspan(11, 4)), "vvvv");
}

TEST(BranchPageFormat, OneVariableKey) {
  auto pm = testing::make_memory_page_manager();
  TreeTypes t = TreeTypes::bytes_table();
  BranchWriter w(*pm, t, 2);
  w.push_child(PageAddress{0, 3, 0}, 111);
  w.push_key(B("mm"));
  w.push_child(PageAddress{0, 4, 1}, 222);
  auto page = w.build();
  ASSERT_TRUE(page);
  Bytes m = page->mem();
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(load_le16(m.data() + 2), 1);
  // Checksums of 16 bytes start at byte 8. Two of them end at 40, two 8-byte child addresses end
  // at 56, and the one key offset ends at 60, where the key begins.
  EXPECT_EQ(get_checksum(m.data() + 8), 111u);
  EXPECT_EQ(get_checksum(m.data() + 24), 222u);
  EXPECT_EQ(load_le64(m.data() + 40), (PageAddress{0, 3, 0}).to_u64());
  EXPECT_EQ(load_le64(m.data() + 48), (PageAddress{0, 4, 1}).to_u64());
  EXPECT_EQ(load_le32(m.data() + 56), 62u);
  EXPECT_EQ(S(m.subspan(60, 2)), "mm");
  BranchReader r(m, std::nullopt);
  EXPECT_EQ(r.child_for_key(B("a"), t.compare), 0u);
  EXPECT_EQ(r.child_for_key(B("mm"), t.compare), 0u);  // equal goes left
  EXPECT_EQ(r.child_for_key(B("z"), t.compare), 1u);
  EXPECT_EQ(r.total_length(), 62u);
}

TEST(PageWriters, SplitRules) {
  auto pm = testing::make_memory_page_manager();
  TreeTypes t = TreeTypes::bytes_table();
  // A value of 4,100 bytes is larger than a base page by itself, so every case below has to split
  // whatever its small pairs are.
  std::string big(4100, 'x'), small(10, 's');
  struct Case {
    std::vector<std::string> values;
    size_t left;
  };
  const Case cases[] = {
      {{big, big}, 1},                 // two pairs: one each side
      {{big, small, small}, 1},        // the first pair alone holds half
      {{small, small, big}, 2},        // only the last reaches half: count - 1
  };
  for (const Case& c : cases) {
    LeafWriter w(*pm, t, c.values.size());
    std::vector<std::string> keys;
    // All keys exist before the first push, so growing the vector can't move a string that a view
    // already refers to.
    for (size_t i = 0; i < c.values.size(); ++i) keys.push_back(std::string(1, char('a' + i)));
    for (size_t i = 0; i < c.values.size(); ++i) w.push(B(keys[i]), B(c.values[i]));
    ASSERT_TRUE(w.needs_split());
    auto built = w.build_split();
    ASSERT_TRUE(built);
    auto& [left, sep, right] = *built;
    EXPECT_EQ(LeafReader(left.mem(), {}, {}).num_pairs(), c.left);
    // The separator is the last key on the left side. For two small pairs and a big one, two pairs
    // stay left and it is "b".
    EXPECT_EQ(S(Bytes(sep)), keys[c.left - 1]);
  }
  // One pair larger than a page: a higher-order page, never a split.
  LeafWriter one(*pm, t, 1);
  std::string huge(9000, 'h');
  one.push(B("k"), B(huge));
  EXPECT_FALSE(one.needs_split());
  // The pair exceeds 8,192 bytes, so it takes a page of order 2, four times the base size.
  EXPECT_EQ(one.build()->address().page_order, 2);

  // Branch splits: 3 keys -> 1 | promoted | 1; 4 keys -> 2 | promoted | 1.
  std::string long_key(2500, 'q');
  for (size_t nkeys : {2u, 3u, 4u}) {
    BranchWriter b(*pm, t, nkeys + 1);
    std::vector<std::string> ks;
    for (size_t i = 0; i < nkeys; ++i) ks.push_back(long_key + char('a' + i));
    for (size_t i = 0; i <= nkeys; ++i) {
      b.push_child(PageAddress{0, uint32_t(i), 0}, i);
      if (i < nkeys) b.push_key(B(ks[i]));
    }
    // Two keys need more than one base page, but a split would promote one of them and leave a
    // side with no key, so the branch takes a larger page.
    if (nkeys == 2) {
      EXPECT_FALSE(b.needs_split());
      EXPECT_EQ(b.build()->address().page_order, 1);
      continue;
    }
    ASSERT_TRUE(b.needs_split());
    auto built = b.build_split();
    auto& [l, promoted, r] = *built;
    EXPECT_EQ(BranchReader(l.mem(), {}).num_keys(), nkeys / 2);
    // The promoted key moves up and is in neither half. With four keys, the left keeps the first
    // two, the third moves up and the right keeps the fourth.
    EXPECT_EQ(S(Bytes(promoted)), ks[nkeys / 2]);
    EXPECT_EQ(BranchReader(r.mem(), {}).num_keys(), nkeys - nkeys / 2 - 1);
  }
}

// Builds a leaf in a fresh page so the editors have spare room.
std::vector<uint8_t> leaf_bytes(const std::vector<std::pair<std::string, std::string>>& pairs, size_t page_len,
                                const TreeTypes& t) {
  auto pm = testing::make_memory_page_manager();
  LeafWriter w(*pm, t, pairs.size());
  for (auto& [k, v] : pairs) w.push(B(k), B(v));
  auto page = w.build();
  // The bytes are copied out because the page and its manager end with this function.
  std::vector<uint8_t> out(page->mem().begin(), page->mem().end());
  // Pads a short copy with zeros but cuts off a longer one, so the pairs have to fit in the
  // requested length.
  out.resize(page_len, 0);
  return out;
}

std::vector<std::pair<std::string, std::string>> read_all(Bytes page, const TreeTypes& t) {
  LeafReader r(page, t.key_width, t.value_width);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < r.num_pairs(); ++i) out.push_back({S(r.key(i)), S(r.value(i))});
  return out;
}

TEST(LeafEditorTest, InsertReplaceRemoveKeepLayout) {
  TreeTypes t = TreeTypes::bytes_table();
  std::vector<std::pair<std::string, std::string>> model = {{"b", "22"}, {"d", "4444"}, {"f", ""}};
  auto page = leaf_bytes(model, 4096, t);
  MutBytes m(page);
  LeafEditor::insert(m, 0, false, t, B("a"), B("1"));
  model.insert(model.begin(), {"a", "1"});
  // The position counts the pairs already present: after "a" went in, the page holds a, b, d, f,
  // and "c" belongs at 2.
  LeafEditor::insert(m, 2, false, t, B("c"), B("333"));
  model.insert(model.begin() + 2, {"c", "333"});
  LeafEditor::insert(m, 5, false, t, B("g"), B("77"));
  model.push_back({"g", "77"});
  EXPECT_EQ(read_all(m, t), model);
  // With the flag set, the pair at this position is replaced. One value shrinks and the next
  // grows, so later bytes move in both directions.
  LeafEditor::insert(m, 3, true, t, B("d"), B("x"));
  model[3].second = "x";
  LeafEditor::insert(m, 0, true, t, B("a"), B("longer value"));
  model[0].second = "longer value";
  EXPECT_EQ(read_all(m, t), model);
  // Each position refers to the list left by the removal before it: c, then a, then g are removed,
  // and b, d, f remain.
  for (size_t i : {2u, 0u, 3u}) {
    LeafEditor::remove(m, i, t);
    model.erase(model.begin() + i);
    EXPECT_EQ(read_all(m, t), model);
  }
  // The result is byte-identical to a freshly built leaf.
  auto fresh = leaf_bytes(model, 4096, t);
  size_t len = LeafReader(m, {}, {}).total_length();
  // The comparison stops at the used length, since bytes beyond it may be left over from longer
  // contents.
  EXPECT_TRUE(std::equal(page.begin(), page.begin() + len, fresh.begin()));

  TreeTypes fixed{2, 3, bytes_key_compare, false};
  auto fp = leaf_bytes({{"aa", "111"}, {"cc", "333"}}, 512, fixed);
  // Without offset tables the value area still moves: with two-byte keys it starts at 8 for two
  // pairs and at 10 for three.
  LeafEditor::insert(MutBytes(fp), 1, false, fixed, B("bb"), B("222"));
  LeafEditor::remove(MutBytes(fp), 0, fixed);
  std::vector<std::pair<std::string, std::string>> want = {{"bb", "222"}, {"cc", "333"}};
  EXPECT_EQ(read_all(fp, fixed), want);
}

TEST(LeafEditorTest, InPlaceCapacity) {
  TreeTypes t = TreeTypes::bytes_table();
  auto page = leaf_bytes({{"a", std::string(100, 'x')}, {"c", "y"}}, 256, t);
  Bytes m(page);
  size_t free_space = 256 - LeafReader(m, {}, {}).total_length();
  EXPECT_TRUE(LeafEditor::fits_in_place(m, false, 0, true, t, B("a"), B("")));  // shorter always fits
  // A new pair costs 8 bytes of offsets and 1 byte of key besides its value. Of the 256 bytes 123
  // are used and 133 are free, so 124 value bytes fit and 125 do not.
  std::string fits(free_space - 9, 'z'), too_big(free_space - 8, 'z');
  EXPECT_TRUE(LeafEditor::fits_in_place(m, false, 1, false, t, B("b"), B(fits)));
  EXPECT_FALSE(LeafEditor::fits_in_place(m, false, 1, false, t, B("b"), B(too_big)));
  // A multi-page leaf takes new entries in place only at its end.
  EXPECT_FALSE(LeafEditor::fits_in_place(m, true, 1, false, t, B("b"), B("")));
  // Position 2 is just past the two existing pairs, so this is an append.
  EXPECT_TRUE(LeafEditor::fits_in_place(m, true, 2, false, t, B("d"), B("")));
}

TEST(LeafEditorDeath, RemovingTheLastPairIsFatal) {
  TreeTypes t = TreeTypes::bytes_table();
  auto page = leaf_bytes({{"a", "1"}}, 64, t);
  // A leaf with no pairs is treated as corrupt when read, so the caller has to drop the whole page
  // instead of emptying it.
  EXPECT_DEATH(LeafEditor::remove(MutBytes(page), 0, t), "num_pairs > 1");
}

}  // namespace
}  // namespace vael::db
