#pragma once

// The write transaction behind its handle (transactions.hpp): the table
// catalogues it edits, the freed-page tree, commit and abort, and the
// persistent savepoints. The engine's own code and tests use it; callers of
// the database do not.
//
// Freed-page tree entries (the write side of page reuse):
//   key   16 bytes: u64 transaction id | u64 index
//   value u16 count | count × u64 packed PageAddress (written as 802 bytes)

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "db/common/error.hpp"
#include "db/transaction_tracker.hpp"
#include "db/transactions.hpp"
#include "db/tree_store/btree.hpp"
#include "db/tree_store/savepoint.hpp"
#include "db/tree_store/table_tree.hpp"

namespace vael::db {

inline constexpr uint64_t kMaxValueLength = 3221225472ull;   // 3 GiB
inline constexpr uint64_t kMaxPairLength = 4026531840ull;    // 3.75 GiB
inline constexpr size_t kFreedEntrySlots = 100;
inline constexpr size_t kFreedEntrySize = 2 + 8 * kFreedEntrySlots;

TreeTypes freed_tree_types();

// Shared state of one open database that outlives a failed commit: the
// memory may then disagree with the file (reclaimed pages counted free while
// the file still lists them), so the next write transaction first rolls the
// page store back to the newest commit.
struct DatabaseState {
  std::mutex lock;
  std::optional<StorageError> failed_commit;  // guarded by lock
};

// The calls are WriteTransaction's (transactions.hpp).
class WriteTransaction::Impl final : public WriteTransaction {
 public:
  Impl(TransactionId id, std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<PageManager> pm,
                   std::shared_ptr<DatabaseState> state);
  ~Impl() override;

  [[nodiscard]] std::expected<WriteTable, TableError> open_table(
      const TableSpec& spec, std::source_location where = std::source_location::current()) override;
  [[nodiscard]] std::expected<void, CommitError> commit() override;
  [[nodiscard]] std::expected<void, StorageError> abort() override;

  TransactionId id() const override { return id_; }

  [[nodiscard]] std::expected<std::optional<SavepointId>, StorageError> read_next_savepoint_id() override;
  [[nodiscard]] std::expected<std::vector<SavepointId>, StorageError> list_persistent_savepoints() override;
  [[nodiscard]] std::expected<std::optional<Savepoint>, StorageError> load_persistent_savepoint(SavepointId id) override;
  [[nodiscard]] std::expected<bool, SavepointDeleteError> delete_persistent_savepoint(SavepointId id) override;

  void set_durability(CommitDurability d) override { durability_ = d; }
  void set_two_phase_commit(bool on) override { two_phase_ = on; }
  void set_quick_repair(bool on) override { quick_repair_ = on; }
  void forget_saved_allocator_state() override { forget_allocator_state_ = true; }

 private:
  friend class WriteTable;
  void close_table(const std::string& name, const std::optional<TreeRoot>& root);
  [[nodiscard]] std::expected<void, StorageError> commit_inner();
  [[nodiscard]] std::expected<void, StorageError> durable_commit(bool eventual);
  [[nodiscard]] std::expected<void, StorageError> non_durable_commit();
  [[nodiscard]] std::expected<void, StorageError> reclaim_freed_pages(TransactionId bound);
  [[nodiscard]] std::expected<void, StorageError> record_freed_pages(uint64_t& index, bool include_post_commit_frees);
  [[nodiscard]] std::expected<void, StorageError> abort_steps();
  friend struct SavepointTestAccess;
  // Opens (creating when missing) a system table under system_lock_, runs
  // `f` on it and stages its root.
  struct SystemTableSpec {
    const std::string& name;
    TypeName key, value;
    std::optional<uint32_t> key_width, value_width;
    TreeTypes types;
  };
  [[nodiscard]] std::expected<void, StorageError> with_system_table(const SystemTableSpec& spec,
                                                      const std::function<std::expected<void, StorageError>(MutableBtree&)>& f);
  static SystemTableSpec savepoints_table();
  static SystemTableSpec next_savepoint_table();
  // Both run under system_lock_.
  [[nodiscard]] std::expected<void, StorageError> store_allocator_state();
  [[nodiscard]] std::expected<void, StorageError> fill_allocator_state(MutableBtree& tree);
  std::optional<StorageError> poisoned() const;

  TransactionId id_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<PageManager> pm_;
  std::shared_ptr<DatabaseState> state_;
  std::shared_ptr<TrackedTransaction> guard_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<FreedPageList> post_commit_frees_;
  std::mutex tables_lock_;
  TableTree tables_;                                   // guarded by tables_lock_
  std::map<std::string, SourceLocation> open_tables_;  // guarded by tables_lock_
  std::mutex system_lock_;
  TableTree system_tables_;                            // guarded by system_lock_
  std::mutex freed_tree_lock_;
  MutableBtree freed_tree_;                            // guarded by freed_tree_lock_
  bool completed_ = false;
  CommitDurability durability_ = CommitDurability::DurableImmediateSync;
  bool two_phase_ = false;
  bool quick_repair_ = false;
  bool forget_allocator_state_ = false;
  std::mutex created_lock_;
  std::set<SavepointId> created_savepoints_;                                  // guarded by created_lock_
  std::mutex deleted_lock_;
  std::vector<std::pair<SavepointId, TransactionId>> deleted_savepoints_;    // guarded by deleted_lock_
};

// The engine's side of a transaction the database handed out.
inline WriteTransaction::Impl& impl_of(WriteTransaction& txn) { return static_cast<WriteTransaction::Impl&>(txn); }

}  // namespace vael::db
