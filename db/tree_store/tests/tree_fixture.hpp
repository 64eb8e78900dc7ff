#pragma once

// A write transaction in miniature for tree tests: one MutableBtree over a
// test page manager, with a commit that finalises checksums, makes the root
// durable and reclaims the pages the transaction replaced.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>

#include "db/page_store/tests/test_support.hpp"
#include "db/tree_store/btree.hpp"

namespace vael::db::testing {

inline Bytes B(const std::string& s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline Bytes B(const char* s) { return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }
inline std::string S(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

struct TreeFixture {
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  MutableBtree tree;
  uint64_t next_id = 1;

  explicit TreeFixture(std::shared_ptr<PageManager> p, TreeTypes types = TreeTypes::bytes_table())
      : pm(std::move(p)), tree(std::nullopt, pm, freed, types) {}
  explicit TreeFixture(TreeTypes types = TreeTypes::bytes_table())
      : TreeFixture(make_memory_page_manager(), types) {}

  // Durable commit; returns the pages the transaction released (not yet freed).
  std::vector<PageAddress> commit() {
    auto root = tree.finalize_dirty_checksums();
    EXPECT_TRUE(root.has_value());
    EXPECT_TRUE(pm->commit(*root, std::nullopt, std::nullopt, TransactionId{next_id++}, false, false).has_value());
    std::vector<PageAddress> released;
    std::lock_guard g(freed->lock);
    released.swap(freed->pages);
    return released;
  }
  void reclaim(const std::vector<PageAddress>& pages) {
    for (auto a : pages) pm->free(a);
  }

  // Depth of every leaf; EXPECTs one common depth.
  void expect_even_leaves() {
    if (!tree.root()) return;
    std::set<size_t> depths;
    PagePath path;
    auto r = visit_tree_pages(*pm, tree.root()->root, tree.types(), path, [&](const PagePath& p) {
      auto page = pm->get_page(p.back(), PageHint::None);
      if (page && page->mem()[0] == kLeafPage) depths.insert(p.size());
      return std::expected<void, StorageError>{};
    });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(depths.size(), 1u);
  }
};

}  // namespace vael::db::testing
