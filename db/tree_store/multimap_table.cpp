/*
 * Finds the trees nested inside multimap leaf entries, then either walks their pages or refreshes
 * the checksums that refer to them. One decoder turns a stored collection into a subtree root,
 * nothing for an inline one, or a corruption error. The walk shares a single path across the main
 * tree and its subtrees, while finalisation rewrites entries of a writable leaf in place.
 */
#include "db/tree_store/multimap_table.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"

namespace vael::db {

std::vector<uint8_t> MultimapValue::encode_subtree(const TreeRoot& root) {
  std::vector<uint8_t> out(kMultimapSubtreeSize);
  out[0] = kMultimapSubtree;
  root.write(out.data() + 1);
  return out;
}

// The main value width becomes the key width, and subtree entries carry zero-width values.
// Ordering is by bytes, whatever comparison the main tree uses.
TreeTypes MultimapTable::subtree_types(const TreeTypes& main) {
  return TreeTypes{main.value_width, 0, bytes_key_compare, false};
}

namespace {
// An empty value, an unknown tag, or a subtree tag with fewer than 33 bytes falls through to the
// error; nullopt is the valid inline case.
[[nodiscard]] std::expected<std::optional<TreeRoot>, StorageError> decode(Bytes v, PageAddress a, size_t i) {
  if (!v.empty() && v[0] == kMultimapInline) return std::nullopt;
  if (v.size() >= kMultimapSubtreeSize && v[0] == kMultimapSubtree) return TreeRoot::read(v.data() + 1);
  return std::unexpected(StorageError::corrupted(
      fmt::format("Leaf page {} corrupted. Multimap collection {} has an unknown form", a.text(), i)));
}
}  // namespace

std::expected<std::vector<TreeRoot>, StorageError> MultimapTable::leaf_subtree_roots(Bytes page, const TreeTypes& t,
                                                                                     PageAddress a) {
  std::vector<TreeRoot> out;
  if (page[0] != kLeafPage) return out;
  LeafReader r(page, t.key_width, std::nullopt);
  for (size_t i = 0; i < r.num_pairs(); ++i) {
    auto root = decode(r.value(i), a, i);
    if (!root) return std::unexpected(root.error());
    if (*root) out.push_back(**root);
  }
  return out;
}

namespace {
[[nodiscard]] std::expected<void, StorageError> walk(const PageManager& pm, PageAddress a, const TreeTypes& t, PagePath& path,
                                       const PageVisitor& visitor) {
  // Testing before the push means a corrupt tree whose children loop back ends in an error instead
  // of endless recursion.
  if (path.size() >= kMaxTreeDepth) return std::unexpected(tree_too_deep());
  path.push_back(a);
  auto done = [&](std::expected<void, StorageError> r) {
    path.pop_back();
    return r;
  };
  if (auto v = visitor(path); !v) return done(v);
  // Collections differ in length, so main-tree pages are read without a fixed value width.
  // Recursion still passes t, since subtree_types needs its value_width.
  TreeTypes main{t.key_width, std::nullopt, t.compare, t.text_keys};
  auto page = read_tree_page(pm, a, std::nullopt, PageHint::None, main);
  if (!page) return done(std::unexpected(page.error()));
  if (page->mem()[0] == kLeafPage) {
    auto roots = MultimapTable::leaf_subtree_roots(page->mem(), main, a);
    if (!roots) return done(std::unexpected(roots.error()));
    for (const TreeRoot& r : *roots) {
      if (auto w = visit_tree_pages(pm, r.root, MultimapTable::subtree_types(t), path, visitor); !w) return done(w);
    }
    return done({});
  }
  BranchReader b(page->mem(), t.key_width);
  for (size_t i = 0; i < b.count_children(); ++i) {
    if (auto w = walk(pm, b.child_page(i), t, path, visitor); !w) return done(w);
  }
  return done({});
}
}  // namespace

std::expected<void, StorageError> MultimapTable::visit_all_pages(const PageManager& pm, PageAddress root,
                                                                 const TreeTypes& t, const PageVisitor& visitor) {
  PagePath path;
  return walk(pm, root, t, path, visitor);
}

std::expected<void, StorageError> MultimapTable::finalize_leaf_subtrees(WritablePage& leaf, const TreeTypes& t,
                                                                        PageManager& pm) {
  TreeTypes main{t.key_width, std::nullopt, t.compare, t.text_keys};
  if (auto c = check_page(leaf.mem(), main, leaf.address()); !c) return std::unexpected(c.error());
  if (leaf.mem()[0] != kLeafPage) vael::fatal("multimap subtree finalisation of a page that is not a leaf");
  struct Update {
    size_t index;
    std::vector<uint8_t> key;
    TreeRoot root;
  };
  // Edits wait until the scan is over, because the reader looks into the leaf's own bytes. Keys
  // are copied out for the same reason, and an error in a later subtree returns before any entry
  // is rewritten.
  std::vector<Update> updates;
  {
    LeafReader r(leaf.mem(), t.key_width, std::nullopt);
    for (size_t i = 0; i < r.num_pairs(); ++i) {
      auto root = decode(r.value(i), leaf.address(), i);
      if (!root) return std::unexpected(root.error());
      if (!*root || !pm.uncommitted((*root)->root)) continue;
      auto c = finalize_checksums_recursive(pm, (*root)->root, subtree_types(t));
      if (!c) return std::unexpected(c.error());
      TreeRoot next = **root;
      next.checksum = *c;
      Bytes k = r.key(i);
      updates.push_back({i, std::vector<uint8_t>(k.begin(), k.end()), next});
    }
  }
  // Each call replaces an entry rather than adding one, so the collected indices stay valid
  // between updates.
  for (const Update& u : updates) {
    auto encoded = MultimapValue::encode_subtree(u.root);
    LeafEditor::insert(leaf.mem_mut(), u.index, true, main, Bytes(u.key), Bytes(encoded));
  }
  return {};
}

}  // namespace vael::db
