// Insertion and removal rules that the model test cannot see: which pages
// are rewritten, edited in place, listed as freed or left alone.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/tree_store/tests/tree_fixture.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::S;

// Checks page addresses, the list of freed pages and the count of uncommitted ones to see how a
// change was carried out. Most tests build a small tree, commit it when they need committed pages,
// make one change and compare addresses or counts before and after. A page from an earlier commit
// must be copied and listed as freed, while a page of the current transaction may be edited where
// it is. Guards on pages are dropped before a change that would alter those pages.
size_t freed_count(testing::TreeFixture& f) {
  std::lock_guard g(f.freed->lock);
  return f.freed->pages.size();
}

TEST(BtreeInsert, EmptyTreeAndReplacement) {
  testing::TreeFixture f;
  auto r = f.tree.insert(B("k"), B("v1"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.tree.root()->length, 1u);
  // The real checksum is computed later, when the dirty pages are finalised, so a changed root
  // carries this marker until then.
  EXPECT_EQ(f.tree.root()->checksum, kDeferredChecksum);
  PageAddress root = f.tree.root()->root;
  auto old = f.tree.insert(B("k"), B("a longer value"));
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->owns_copy());  // edited in place: the old value was copied out
  EXPECT_EQ(S((*old)->value()), "v1");
  EXPECT_EQ(f.tree.root()->root, root);
  EXPECT_EQ(f.tree.root()->length, 1u);
}

TEST(BtreeInsert, OversizedSingleEntryLeafIsLeftAlone) {
  testing::TreeFixture f;
  std::string big(5000, 'B');
  ASSERT_TRUE(f.tree.insert(B("m"), B(big)));
  PageAddress big_leaf = f.tree.root()->root;
  // Order 1 is a page of twice the base size, needed because 5,000 bytes do not fit in 4,096.
  EXPECT_EQ(big_leaf.page_order, 1);
  ASSERT_TRUE(f.tree.insert(B("a"), B("small")));
  auto root = f.pm->get_page(f.tree.root()->root, PageHint::None);
  BranchReader b(root->mem(), std::nullopt);
  ASSERT_EQ(b.num_keys(), 1u);
  // A separator is the greatest key of the child to its left, so "a" gets a leaf of its own and
  // the large leaf becomes child 1 without being rewritten.
  EXPECT_EQ(S(b.key(0)), "a");
  EXPECT_EQ(b.child_page(1), big_leaf);
  // Releases the read guard first, because the next insertion adds a child to this very branch.
  root = {};
  ASSERT_TRUE(f.tree.insert(B("z"), B("small")));
  auto again = f.pm->get_page(f.tree.root()->root, PageHint::None);
  BranchReader b2(again->mem(), std::nullopt);
  ASSERT_EQ(b2.num_keys(), 2u);
  EXPECT_EQ(S(b2.key(1)), "m");
  EXPECT_EQ(b2.child_page(1), big_leaf);
  EXPECT_EQ(S((*f.tree.get(B("m")))->value()), big);
}

TEST(BtreeInsert, CopyOnWriteOncePerTransaction) {
  testing::TreeFixture f;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(f.tree.insert(B(fmt::format("k{:04}", i)), B(std::string(100, 'v'))));
  f.reclaim(f.commit());
  Btree committed = *Btree::make(f.tree.root(), PageHint::Clean, f.pm, f.tree.types());
  ASSERT_TRUE(f.tree.insert(B("k0100x"), B("1")));
  size_t listed = freed_count(f);
  EXPECT_GE(listed, 2u);  // the leaf and every branch above it
  size_t allocated = f.pm->uncommitted_count();
  // Lands in the leaf that the previous insertion has already copied, so nothing more is freed or
  // allocated.
  ASSERT_TRUE(f.tree.insert(B("k0100y"), B("2")));
  EXPECT_EQ(freed_count(f), listed);
  EXPECT_EQ(f.pm->uncommitted_count(), allocated);
  // The committed snapshot is untouched.
  EXPECT_FALSE(*committed.get(B("k0100x")));
  EXPECT_TRUE(*committed.verify_checksums());
}

TEST(BtreeRemove, TakesEffectAtOnceAndKeepsValuesReadable) {
  testing::TreeFixture f;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.tree.insert(B(fmt::format("k{:02}", i)), B(std::string(50, char('a' + i % 26)))));
  // Uncommitted leaf, plenty left: removed in place, entry gone before the guard is released.
  auto g = f.tree.remove(B("k05"));
  ASSERT_TRUE(g && *g);
  EXPECT_TRUE((*g)->owns_copy());
  EXPECT_FALSE(*f.tree.get(B("k05")));
  // Entry 5 was filled with 'a' + 5, which is 'f'; the guard holds its own copy, so the edited
  // leaf can't change it.
  EXPECT_EQ(S((*g)->value()), std::string(50, 'f'));
  EXPECT_EQ(f.tree.root()->length, 39u);
  g = std::nullopt;

  f.reclaim(f.commit());
  PageAddress root = f.tree.root()->root;
  auto committed = f.tree.remove(B("k06"));
  ASSERT_TRUE(committed && *committed);
  // The committed leaf keeps its bytes, so the guard can refer to the old page without a copy.
  EXPECT_FALSE((*committed)->owns_copy());
  EXPECT_NE(f.tree.root()->root, root);  // the committed leaf was not edited
  // The 40 entries need about 2,440 bytes and fit in one leaf, so exactly one page is replaced.
  EXPECT_EQ(freed_count(f), 1u);
  EXPECT_EQ(S((*committed)->value()), std::string(50, 'g'));
  // Absent keys change nothing.
  auto before = f.tree.root();
  auto none = f.tree.remove(B("nope"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Comparing the whole root covers address, checksum and length, so a copy made before the key
  // was found missing would show.
  EXPECT_EQ(f.tree.root(), before);
}

TEST(BtreeRemove, RootBranchCollapsesToItsLeaf) {
  testing::TreeFixture f;
  std::string big(3000, 'x');
  ASSERT_TRUE(f.tree.insert(B("a"), B(big)));
  ASSERT_TRUE(f.tree.insert(B("b"), B(big)));  // two leaves under one root branch
  auto root = f.pm->get_page(f.tree.root()->root, PageHint::None);
  ASSERT_EQ(root->mem()[0], kBranchPage);
  PageAddress left = BranchReader(root->mem(), std::nullopt).child_page(0);
  root = {};
  ASSERT_TRUE(f.tree.remove(B("b")));
  // A branch left with one child is dropped and that child becomes the root at its old address,
  // without being copied.
  EXPECT_EQ(f.tree.root()->root, left);
  ASSERT_TRUE(f.tree.remove(B("a")));
  EXPECT_FALSE(f.tree.root());
}

TEST(BtreeText, OrderAndInPlaceReplacement) {
  testing::TreeFixture f(TreeTypes::str_table());
  for (const char* k : {"b", "a", "Z", "é", "A"}) ASSERT_TRUE(f.tree.insert(B(k), B("v")));
  auto it = f.tree.range(RangeBound::unbounded(), RangeBound::unbounded());
  std::string order;
  while (auto e = it->next()) {
    // The end of the range is a successful result holding no entry, so the loop condition alone
    // would not stop here.
    if (!*e) break;
    order += S((*e)->key()) + ",";
  }
  // The order is by bytes: upper case comes before lower case, and "é" starts with 0xC3 in UTF-8,
  // above every ASCII letter.
  EXPECT_EQ(order, "A,Z,a,b,é,");
  PageAddress root = f.tree.root()->root;
  ASSERT_TRUE(f.tree.insert_in_place(B("a"), B("w")));
  EXPECT_EQ(f.tree.root()->root, root);
  EXPECT_EQ(f.tree.root()->checksum, kDeferredChecksum);
  EXPECT_EQ(S((*f.tree.get(B("a")))->value()), "w");
  // The statement runs in a child process, so the tree here stays as it was. The text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH((void)f.tree.insert_in_place(B("a"), B("longer")), "value.len\\(\\) <= old_len");
}

TEST(BtreeLookup, LastAndPageWalks) {
  testing::TreeFixture f;
  EXPECT_FALSE(*Btree::make(std::nullopt, PageHint::None, f.pm, f.tree.types())->last());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(f.tree.insert(B(fmt::format("k{:03}", i)), B(std::string(100, 'v'))));
  f.reclaim(f.commit());
  Btree b = *Btree::make(f.tree.root(), PageHint::Clean, f.pm, f.tree.types());
  auto last = b.last();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(S((*last)->first.value()), "k299");
  std::vector<PageAddress> visited;
  ASSERT_TRUE(b.visit_all_pages([&](const PagePath& p) {
    visited.push_back(p.back());
    return std::expected<void, StorageError>{};
  }));
  auto it = TreePageIter::make(f.pm, f.tree.root()->root, f.tree.types());
  std::vector<PageAddress> walked;
  while (auto a = it->next()) {
    if (!*a) break;
    walked.push_back(**a);
  }
  // The iterator and the visitor must agree on the order as well as on the set of pages, with the
  // root first.
  EXPECT_EQ(walked, visited);
  EXPECT_EQ(walked.front(), f.tree.root()->root);
  EXPECT_GT(walked.size(), 5u);
}

}  // namespace
}  // namespace vael::db
