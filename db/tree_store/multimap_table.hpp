#pragma once

// Multimap tables: each key maps to a value collection stored in its
// main-tree leaf entry, either inline or as a tree of its own.
//
// MultimapValue bytes:
//   inline:   0x01 | contents (never refer to pages)
//   subtree:  0x03 | u64 root PageAddress | u128 root checksum | u64 length   (33 bytes)
// The engine only walks these tables (table deletion, repair) and finalises
// their subtree checksums before commit; the application never opens one.

#include <expected>
#include <vector>

#include "db/tree_store/btree.hpp"

namespace vael::db {

inline constexpr uint8_t kMultimapInline = 1;
inline constexpr uint8_t kMultimapSubtree = 3;
inline constexpr size_t kMultimapSubtreeSize = 33;

struct MultimapValue {
  static std::vector<uint8_t> encode_subtree(const TreeRoot& root);
};

struct MultimapTable {
  // The types of a collection's own tree: its keys are the table's values.
  static TreeTypes subtree_types(const TreeTypes& main);
  // Subtree roots of a checked main-tree page, in entry order; empty for a
  // branch. A collection that is empty or of an unknown form is corruption.
  [[nodiscard]] static std::expected<std::vector<TreeRoot>, StorageError> leaf_subtree_roots(Bytes page, const TreeTypes& main,
                                                                               PageAddress address);
  // Every page of the table, main tree and subtrees, depth-first pre-order.
  [[nodiscard]] static std::expected<void, StorageError> visit_all_pages(const PageManager& pm, PageAddress root,
                                                           const TreeTypes& main, const PageVisitor& visitor);
  // Brings the subtree references of an uncommitted main-tree leaf up to
  // date with the subtrees' final checksums.
  [[nodiscard]] static std::expected<void, StorageError> finalize_leaf_subtrees(WritablePage& leaf, const TreeTypes& main,
                                                                  PageManager& pm);
};

}  // namespace vael::db
