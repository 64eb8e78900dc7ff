// Multimap value collections: walking every page of main tree and subtrees,
// finalising subtree checksums, and refusing damaged collections.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/tree_store/multimap_table.hpp"
#include "db/tree_store/tests/tree_fixture.hpp"

namespace vael::db {
namespace {

using testing::B;

// GCC 12 reads the inactive member of a moved variant or optional as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(MultimapTableTest, WalkAndFinalise) {
  // Builds a table whose values are collections, two of them stored as separate trees and one
  // inline, and follows the links from the table's leaf into those trees. A subtree is built
  // first, and its root is then written into a table value behind a byte that tells the form. The
  // leaf thus contains the subtree's checksum, so subtrees have to be finalised before the leaf
  // that names them. The second test stores a value that can't be decoded and expects the walk to
  // refuse it.
  auto pm = testing::make_memory_page_manager();
  auto freed = std::make_shared<FreedPageList>();
  TreeTypes main = TreeTypes::bytes_table();
  TreeTypes sub = MultimapTable::subtree_types(main);
  // Two collections as trees of their own, one inline.
  std::vector<TreeRoot> subs;
  for (int s = 0; s < 2; ++s) {
    MutableBtree t(std::nullopt, pm, freed, sub);
    // The members of a collection are the keys of its tree and the values stay empty. Sixty keys
    // of 91 bytes come to 5,460 bytes, more than one page, so the walk has pages below each
    // subtree root to find.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(t.insert(B(fmt::format("value{}-{:03}-{}", s, i, std::string(80, 'p'))), {}));
    subs.push_back(*t.root());
  }
  MutableBtree table(std::nullopt, pm, freed, main);
  uint8_t inline_value[] = {kMultimapInline, 'x'};
  ASSERT_TRUE(table.insert(B("a"), MultimapValue::encode_subtree(subs[0])));
  ASSERT_TRUE(table.insert(B("b"), Bytes(inline_value, 2)));
  ASSERT_TRUE(table.insert(B("c"), MultimapValue::encode_subtree(subs[1])));

  std::vector<PagePath> paths;
  ASSERT_TRUE(MultimapTable::visit_all_pages(*pm, table.root()->root, main, [&](const PagePath& p) {
    paths.push_back(p);
    return std::expected<void, StorageError>{};
  }));
  ASSERT_GT(paths.size(), 3u);
  EXPECT_EQ(paths[0].size(), 1u);
  // The path into a subtree continues the path of the table leaf that holds it, so the subtree's
  // root comes second.
  EXPECT_EQ(paths[1], (PagePath{table.root()->root, subs[0].root}));
  for (size_t i = 1; i < paths.size(); ++i) EXPECT_EQ(paths[i][0], table.root()->root);

  auto roots = MultimapTable::leaf_subtree_roots((*pm->get_page(table.root()->root, PageHint::None)).mem(), main,
                                                 table.root()->root);
  ASSERT_TRUE(roots);
  // The inline collection has no pages of its own and adds no root.
  EXPECT_EQ(roots->size(), 2u);

  // Rewrites the subtree roots inside each dirty leaf, replacing their deferred checksums with
  // computed ones.
  ASSERT_TRUE(table.dirty_leaf_visitor([&](WritablePage& leaf) { return MultimapTable::finalize_leaf_subtrees(leaf, main, *pm); }));
  auto value = *table.get(B("a"));
  // Skips the byte that tells the form; the encoded root starts right after it.
  TreeRoot fixed = TreeRoot::read((*value).value().data() + 1);
  EXPECT_EQ(fixed.root, subs[0].root);
  EXPECT_EQ(fixed.length, subs[0].length);
  EXPECT_NE(fixed.checksum, kDeferredChecksum);
  value.reset();
  EXPECT_TRUE(*verify_tree_checksums(*pm, fixed, sub));
}
#pragma GCC diagnostic pop

TEST(MultimapTableTest, DamagedCollectionIsCorruption) {
  auto pm = testing::make_memory_page_manager();
  auto freed = std::make_shared<FreedPageList>();
  MutableBtree table(std::nullopt, pm, freed, TreeTypes::bytes_table());
  uint8_t bad[] = {kMultimapSubtree, 1, 2};  // subtree form, too short
  // The insertion accepts these bytes because the table treats a value as plain bytes. The form is
  // first decoded during the walk below.
  ASSERT_TRUE(table.insert(B("a"), Bytes(bad, 3)));
  auto r = MultimapTable::visit_all_pages(*pm, table.root()->root, TreeTypes::bytes_table(),
                                          [](const PagePath&) { return std::expected<void, StorageError>{}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
}

}  // namespace
}  // namespace vael::db
