#pragma once

// One table catalogue as a write transaction sees it: table name (text key)
// to StoredTableDefinition bytes, plus the roots staged by closed tables
// that the commit writes into the definitions.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/tree_store/btree.hpp"
#include "db/tree_store/tree_verifier.hpp"
#include "db/tree_store/types.hpp"

namespace vael::db {

class TableTree {
 public:
  TableTree(std::optional<TreeRoot> root, std::shared_ptr<PageManager> pm, std::shared_ptr<FreedPageList> freed)
      : tree_(root, pm, freed, TreeTypes::str_table()), pm_(std::move(pm)), freed_(std::move(freed)) {}

  // The checked definition, nothing when absent.
  [[nodiscard]] std::expected<std::optional<StoredTableDefinition>, TableError> get_table(const std::string& name,
                                                                           TableKind kind) const;
  [[nodiscard]] std::expected<void, StorageError> insert_definition(const std::string& name, const StoredTableDefinition& def);
  // Overwrites an entry inserted by this transaction; allocates and frees nothing.
  [[nodiscard]] std::expected<void, StorageError> insert_definition_in_place(const std::string& name,
                                                               const StoredTableDefinition& def);
  // Removes a normal table: its pages go to the freed list (or are freed at
  // once when this transaction made them), its staged root and its entry go.
  [[nodiscard]] std::expected<void, StorageError> delete_table(const std::string& name);
  // Removes a table's definition and leaves its pages alone: for a table
  // whose pages a repair has already counted free.
  [[nodiscard]] std::expected<void, StorageError> forget_table(const std::string& name);
  void stage_root_update(const std::string& name, std::optional<TreeRoot> root, uint64_t length) {
    pending_[name] = {root, length};
  }
  const std::map<std::string, std::pair<std::optional<TreeRoot>, uint64_t>>& pending() const { return pending_; }
  void clear_pending() { pending_.clear(); }
  // Writes every staged root into its definition (empties the staging map).
  [[nodiscard]] std::expected<void, StorageError> flush_table_roots();
  [[nodiscard]] std::expected<std::optional<TreeRoot>, StorageError> finalize() { return tree_.finalize_dirty_checksums(); }
  std::optional<TreeRoot> root() const { return tree_.root(); }

 private:
  MutableBtree tree_;
  std::shared_ptr<PageManager> pm_;
  std::shared_ptr<FreedPageList> freed_;
  std::map<std::string, std::pair<std::optional<TreeRoot>, uint64_t>> pending_;
};

// Every definition of a catalogue root, in name order.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, StoredTableDefinition>>, StorageError> list_tables(
    const std::shared_ptr<PageManager>& pm, const std::optional<TreeRoot>& catalogue);
// The catalogue and every table in it but `skip` match their stored checksums
// (read in file order, for a repair). When true, `reached` (if given) holds
// the pages of the catalogue and of each normal table.
[[nodiscard]] std::expected<bool, StorageError> verify_catalogue(const std::shared_ptr<PageManager>& pm,
                                                                 const std::optional<TreeRoot>& catalogue,
                                                                 std::string_view skip = {},
                                                                 ReachedTrees* reached = nullptr);
// The key and value widths and order of a stored table.
TreeTypes types_of(const StoredTableDefinition& def);

}  // namespace vael::db
