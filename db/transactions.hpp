#pragma once

// Read and write transactions, the typed tables the stores open in them,
// commit and abort, and the freed-page tree.
//
// Freed-page tree entries (the write side of page reuse):
//   key   16 bytes: u64 transaction id | u64 index
//   value u16 count | count × u64 packed PageAddress (written as 802 bytes)

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <functional>
#include <source_location>
#include <string>

#include "db/common/error.hpp"
#include "db/transaction_tracker.hpp"
#include "db/tree_store/btree.hpp"
#include "db/tree_store/savepoint.hpp"
#include "db/tree_store/table_tree.hpp"

namespace vael::db {

enum class CommitDurability : uint8_t { NonDurable = 0, DurableDeferredSync = 1, DurableImmediateSync = 2 };

// One table of the stores: name and key kind; values are always "&[u8]".
struct TableSpec {
  enum class Key : uint8_t { Bytes, Str };
  std::string name;
  Key key = Key::Bytes;
};

inline constexpr uint64_t kMaxValueLength = 3221225472ull;   // 3 GiB
inline constexpr uint64_t kMaxPairLength = 4026531840ull;    // 3.75 GiB
inline constexpr size_t kFreedEntrySlots = 100;
inline constexpr size_t kFreedEntrySize = 2 + 8 * kFreedEntrySlots;

TreeTypes freed_tree_types();

// Shared state of one open database that outlives a failed commit: once a
// commit has failed, no later write transaction may start (reclaimed pages
// could otherwise be freed twice).
struct DatabaseState {
  std::mutex lock;
  std::optional<StorageError> failed_commit;  // guarded by lock
};

class WriteTransaction;

// A table open in a write transaction; closing it (destruction) stages its
// root for the commit. Must not outlive its transaction.
class WriteTable {
 public:
  WriteTable(WriteTable&& o) noexcept;
  WriteTable(const WriteTable&) = delete;
  WriteTable& operator=(const WriteTable&) = delete;
  ~WriteTable();

  // Refuses oversized pairs with ValueTooLarge before anything changes; text
  // tables refuse keys that are not UTF-8. The old value, if any.
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> insert(Bytes key, Bytes value);
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> remove(Bytes key);
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  [[nodiscard]] std::expected<RangeIter, StorageError> iter() const;
  uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }

 private:
  friend class WriteTransaction;
  WriteTable(WriteTransaction* txn, std::string name, MutableBtree tree, bool text)
      : txn_(txn), name_(std::move(name)), tree_(std::move(tree)), text_(text) {}
  [[nodiscard]] std::expected<void, StorageError> check_key(Bytes key) const;
  WriteTransaction* txn_;
  std::string name_;
  MutableBtree tree_;
  bool text_;
};

class ReadTable {
 public:
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  [[nodiscard]] std::expected<RangeIter, StorageError> iter() const;
  [[nodiscard]] std::expected<RangeIter, StorageError> range(const RangeBound& lo, const RangeBound& hi) const;
  uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }

 private:
  friend class ReadTransaction;
  ReadTable(Btree tree, bool text) : tree_(std::move(tree)), text_(text) {}
  Btree tree_;
  bool text_;
};

class ReadTransaction {
 public:
  ReadTransaction(std::shared_ptr<PageManager> pm, std::shared_ptr<TrackedTransaction> guard, Btree catalogue)
      : pm_(std::move(pm)), guard_(std::move(guard)), catalogue_(std::move(catalogue)) {}
  // TableDoesNotExist when the table was never created.
  [[nodiscard]] std::expected<ReadTable, TableError> open_table(const TableSpec& spec) const;
  std::optional<TransactionId> id() const { return guard_->id(); }

 private:
  std::shared_ptr<PageManager> pm_;
  std::shared_ptr<TrackedTransaction> guard_;
  Btree catalogue_;
};

class WriteTransaction {
 public:
  WriteTransaction(TransactionId id, std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<PageManager> pm,
                   std::shared_ptr<DatabaseState> state);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Aborts when neither committed nor aborted.
  ~WriteTransaction();

  [[nodiscard]] std::expected<WriteTable, TableError> open_table(const TableSpec& spec,
                                                   std::source_location where = std::source_location::current());
  [[nodiscard]] std::expected<void, CommitError> commit();
  [[nodiscard]] std::expected<void, StorageError> abort();

  TransactionId id() const { return id_; }

  // ---- persistent savepoints (restored at open; never taken here) ----
  [[nodiscard]] std::expected<std::optional<SavepointId>, StorageError> read_next_savepoint_id();
  // Ascending by id.
  [[nodiscard]] std::expected<std::vector<SavepointId>, StorageError> list_persistent_savepoints();
  [[nodiscard]] std::expected<std::optional<Savepoint>, StorageError> load_persistent_savepoint(SavepointId id);
  // True when a stored savepoint was removed; it stays registered with the
  // tracker until this transaction commits.
  [[nodiscard]] std::expected<bool, SavepointDeleteError> delete_persistent_savepoint(SavepointId id);

  void set_durability(CommitDurability d) { durability_ = d; }
  void set_two_phase_commit(bool on) { two_phase_ = on; }
  // The commit saves the allocator state for a quick repair (and is then
  // always two-phase).
  void set_quick_repair(bool on) { quick_repair_ = on; }
  // After a full repair, which never reads the saved allocator state and
  // leaves its pages free: the commit drops the table's definition only.
  void forget_saved_allocator_state() { forget_allocator_state_ = true; }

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

}  // namespace vael::db
