/*
 * Keeps a table catalogue, a tree from table name to encoded definition, and handles lookups,
 * changes and checks on it. Roots staged in pending_ reach the catalogue through
 * flush_table_roots, which settles a table's checksums before it stores the definition. That
 * insert changes the catalogue tree itself, so finalize has to come after the flush. Walks over a
 * table's own tree take their widths and key order from types_of. list_tables and verify_catalogue
 * work straight from a catalogue root, without a TableTree.
 */
#include "db/tree_store/table_tree.hpp"

#include "db/tree_store/allocator_state.hpp"
#include "db/tree_store/savepoint.hpp"

#include "db/tree_store/multimap_table.hpp"

namespace vael::db {

namespace {
// A view, not a copy: the string must outlive the use of the result.
Bytes name_bytes(const std::string& n) { return Bytes(reinterpret_cast<const uint8_t*>(n.data()), n.size()); }
}  // namespace

// The key type picks the comparison: savepoint ids compare as u64, str keys as text, and a type
// not named here falls back to bytes_key_compare. Allocator state tables ignore the stored widths
// and use their own set of types.
TreeTypes types_of(const StoredTableDefinition& def) {
  if (def.key_type == TypeName::internal(kAllocatorStateKeyType)) return allocator_state_types();
  if (def.key_type == TypeName::internal(kSavepointIdType))
    return TreeTypes{def.fixed_key_width, def.fixed_value_width, u64_key_compare, false};
  bool text = def.key_type == TypeName::str();
  return TreeTypes{def.fixed_key_width, def.fixed_value_width, text ? str_key_compare : bytes_key_compare, text};
}

std::expected<std::optional<StoredTableDefinition>, TableError> TableTree::get_table(const std::string& name,
                                                                                    TableKind kind) const {
  auto guard = tree_.get(name_bytes(name));
  if (!guard) return std::unexpected(TableError::storage(guard.error()));
  if (!*guard) return std::nullopt;
  auto def = StoredTableDefinition::from_bytes((*guard)->value());
  if (!def) return std::unexpected(TableError::storage(def.error()));
  // A failed kind check is an error, so callers can tell it from an absent table, which gives
  // nullopt.
  if (auto c = def->check_kind(kind, name); !c) return std::unexpected(c.error());
  return std::move(*def);
}

std::expected<void, StorageError> TableTree::insert_definition(const std::string& name,
                                                               const StoredTableDefinition& def) {
  auto bytes = def.to_bytes();
  auto r = tree_.insert(name_bytes(name), Bytes(bytes));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, StorageError> TableTree::insert_definition_in_place(const std::string& name,
                                                                        const StoredTableDefinition& def) {
  auto bytes = def.to_bytes();
  return tree_.insert_in_place(name_bytes(name), Bytes(bytes));
}

std::expected<void, StorageError> TableTree::delete_table(const std::string& name) {
  auto def = get_table(name, TableKind::Normal);
  if (!def) return std::unexpected(unexpected_table_error(def.error()));
  // The staged root goes even when no definition is stored; left behind, it would make
  // flush_table_roots report corruption.
  pending_.erase(name);
  if (!*def) return {};
  if (auto root = (*def)->root) {
    // Addresses are gathered first and released after the walk, so no page is freed while the walk
    // may still read it, and a failed walk frees nothing.
    std::vector<PageAddress> pages;
    PagePath path;
    auto r = visit_tree_pages(*pm_, root->root, types_of(**def), path, [&](const PagePath& p) {
      pages.push_back(p.back());
      return std::expected<void, StorageError>{};
    });
    if (!r) return r;
    std::lock_guard g(freed_->lock);
    for (PageAddress a : pages)
      if (!pm_->free_if_uncommitted(a)) freed_->pages.push_back(a);
  }
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return std::unexpected(removed.error());
  return {};
}

std::expected<void, StorageError> TableTree::forget_table(const std::string& name) {
  pending_.erase(name);
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return std::unexpected(removed.error());
  return {};
}

std::expected<void, StorageError> TableTree::flush_table_roots() {
  // Taken out first, so pending_ is empty even if a later step returns an error.
  auto staged = std::move(pending_);
  pending_.clear();
  for (auto& [name, update] : staged) {
    auto& [root, length] = update;
    std::optional<StoredTableDefinition> def;
    {
      // The inner block drops the guard before insert_definition changes the same tree.
      auto guard = tree_.get(name_bytes(name));
      if (!guard) return std::unexpected(guard.error());
      if (!*guard) return std::unexpected(StorageError::corrupted("Staged table '" + name + "' has no definition"));
      auto d = StoredTableDefinition::from_bytes((*guard)->value());
      if (!d) return std::unexpected(d.error());
      def = std::move(*d);
    }
    if (def->root == root && def->table_length == length) continue;
    std::optional<TreeRoot> final_root = root;
    // New checksums are needed only while the root page is uncommitted; otherwise the root is
    // stored as it was staged.
    if (root && pm_->uncommitted(root->root)) {
      TreeTypes t = types_of(*def);
      // The leaves come first: finalize_leaf_subtrees works on them in place, and the checksums
      // computed below must cover their final bytes. The main tree gets no fixed value width,
      // because a key's entry holds a collection of values rather than a single one.
      if (def->kind == TableKind::Multimap) {
        auto fresh = std::make_shared<FreedPageList>();
        MutableBtree main(root, pm_, fresh, TreeTypes{t.key_width, std::nullopt, t.compare, t.text_keys});
        auto r = main.dirty_leaf_visitor(
            [&](WritablePage& leaf) { return MultimapTable::finalize_leaf_subtrees(leaf, t, *pm_); });
        if (!r) return std::unexpected(r.error());
      }
      auto c = finalize_checksums_recursive(*pm_, root->root, def->kind == TableKind::Multimap
                                                                   ? TreeTypes{t.key_width, std::nullopt, t.compare, t.text_keys}
                                                                   : t);
      if (!c) return std::unexpected(c.error());
      final_root->checksum = *c;
    }
    def->root = final_root;
    def->table_length = length;
    if (auto r = insert_definition(name, *def); !r) return r;
  }
  return {};
}

[[nodiscard]] std::expected<std::vector<std::pair<std::string, StoredTableDefinition>>, StorageError> list_tables(
    const std::shared_ptr<PageManager>& pm, const std::optional<TreeRoot>& catalogue) {
  std::vector<std::pair<std::string, StoredTableDefinition>> out;
  auto it = RangeIter::make(pm, catalogue, TreeTypes::str_table(), PageHint::None, RangeBound::unbounded(),
                            RangeBound::unbounded());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto e = it->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    auto def = StoredTableDefinition::from_bytes((*e)->value());
    if (!def) return std::unexpected(def.error());
    // The key is a view into the entry, so the name is copied before e goes out of scope.
    Bytes k = (*e)->key();
    out.push_back({std::string(k.begin(), k.end()), std::move(*def)});
  }
  return out;
}

[[nodiscard]] std::expected<bool, StorageError> verify_catalogue(const std::shared_ptr<PageManager>& pm,
                                                   const std::optional<TreeRoot>& catalogue, std::string_view skip,
                                                   ReachedTrees* reached) {
  auto ok = verify_tree_in_file_order(*pm, catalogue, TreeTypes::str_table(), reached);
  // The catalogue is checked before its definitions are read, because the table roots followed
  // below come from its pages.
  if (!ok || !*ok) return ok;
  auto tables = list_tables(pm, catalogue);
  if (!tables) {
    // Corruption counts as a failed check and gives false; other storage errors are passed on,
    // since they do not show that the data is bad.
    if (tables.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(tables.error());
  }
  for (auto& [name, def] : *tables) {
    // A table without a root has no pages to check, and an empty skip excludes no table.
    if (!def.root || (!skip.empty() && name == skip)) continue;
    TreeTypes t = types_of(def);
    if (def.kind == TableKind::Multimap) {
      TreeTypes main{t.key_width, std::nullopt, t.compare, t.text_keys};
      auto v = verify_tree_checksums(*pm, def.root, main);
      if (!v || !*v) return v;
      std::vector<TreeRoot> subs;
      auto w = MultimapTable::visit_all_pages(*pm, def.root->root, t, [&](const PagePath& p) {
        if (p.size() > 0) {
          auto page = pm->get_page(p.back(), PageHint::None);
          if (!page) return std::expected<void, StorageError>(std::unexpected(page.error()));
          (void)page;
        }
        return std::expected<void, StorageError>{};
      });
      if (!w) return w.error().kind() == StorageError::Kind::Corrupted ? std::expected<bool, StorageError>(false)
                                                                      : std::unexpected(w.error());
      continue;
    }
    auto v = verify_tree_in_file_order(*pm, def.root, t, reached);
    if (!v || !*v) return v;
  }
  return true;
}

}  // namespace vael::db
