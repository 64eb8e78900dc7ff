#pragma once

// Insertion and removal over a copy-on-write B+tree inside the single write
// transaction. Pages the transaction allocated itself are edited in place
// when the change fits; committed pages are rebuilt into new pages and go to
// the freed list. Every written page is recorded with the deferred checksum.

#include <expected>
#include <optional>
#include <vector>

#include "db/tree_store/btree_base.hpp"

namespace vael::db {

struct InsertOutcome {
  struct Split {
    std::vector<uint8_t> key;  // greatest key under `page`
    PageAddress page;
    PageChecksum checksum;
  };
  std::optional<ValueGuard> old_value;
  PageAddress page;
  PageChecksum checksum = kDeferredChecksum;
  std::optional<Split> split;
  std::optional<WritableValue> new_value;
};

struct RemoveStep {
  enum class Kind : uint8_t { NewRoot, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed };
  Kind kind = Kind::NewRoot;
  PageAddress page;
  PageChecksum checksum = kDeferredChecksum;
  PageBufferPtr leaf;          // LeafUnderfull: the old leaf's bytes
  size_t removed_index = 0;    // LeafUnderfull

  // A step that carries no old leaf.
  static RemoveStep of(Kind kind, PageAddress page, PageChecksum checksum) {
    RemoveStep s;
    s.kind = kind;
    s.page = page;
    s.checksum = checksum;
    return s;
  }
};

struct RemoveResult {
  RemoveStep step;
  std::optional<ValueGuard> guard;
};

class BtreeMutator {
 public:
  BtreeMutator(std::optional<TreeRoot>& root, PageManager& pm, std::vector<PageAddress>& freed, TreeTypes types)
      : root_(root), pm_(pm), freed_(freed), types_(types) {}

  // Whole-tree insertion; updates the root slot only on success.
  [[nodiscard]] std::expected<InsertOutcome, StorageError> insert_tree(Bytes key, Bytes value);
  [[nodiscard]] std::expected<void, StorageError> insert_in_place_tree(Bytes key, Bytes value);
  // Whole-tree removal; the removed entry leaves its page at once.
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> remove_tree(Bytes key);

  [[nodiscard]] std::expected<InsertOutcome, StorageError> insert(PageRef page, PageChecksum checksum, Bytes key, Bytes value,
                                                    uint32_t depth);
  [[nodiscard]] std::expected<RemoveResult, StorageError> delete_in_page(PageRef page, PageChecksum checksum, Bytes key,
                                                           uint32_t depth);
  void release_page(PageAddress address);

 private:
  [[nodiscard]] std::expected<InsertOutcome, StorageError> insert_leaf(PageRef page, PageChecksum checksum, Bytes key, Bytes value);
  [[nodiscard]] std::expected<InsertOutcome, StorageError> insert_branch(PageRef page, Bytes key, Bytes value, uint32_t depth);
  [[nodiscard]] std::expected<void, StorageError> insert_in_place(WritablePage page, Bytes key, Bytes value, uint32_t depth);
  [[nodiscard]] std::expected<RemoveResult, StorageError> delete_leaf(PageRef page, PageChecksum checksum, Bytes key);
  [[nodiscard]] std::expected<RemoveResult, StorageError> delete_branch(PageRef page, PageChecksum checksum, Bytes key,
                                                          uint32_t depth);
  [[nodiscard]] std::expected<RemoveStep, StorageError> finish_branch(const BranchWriter& writer);

  std::optional<TreeRoot>& root_;
  PageManager& pm_;
  std::vector<PageAddress>& freed_;
  TreeTypes types_;
};

}  // namespace vael::db
