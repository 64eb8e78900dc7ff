#pragma once

// Read and write transactions and the typed tables the stores open in them,
// commit and abort. This is what callers of the database see: the B-trees,
// the catalogues and the page store stay behind the handles (a write
// transaction's body, WriteTransaction::Impl, is in transaction_impl.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "db/common/error.hpp"
#include "db/page_store/base.hpp"
#include "db/tree_store/range_iter.hpp"
#include "db/tree_store/savepoint.hpp"
#include "db/tree_store/value_guard.hpp"

namespace vael::db {

class Btree;
class MutableBtree;
class PageManager;
class TrackedTransaction;
class TransactionTracker;
struct DatabaseState;

enum class CommitDurability : uint8_t { NonDurable = 0, DurableDeferredSync = 1, DurableImmediateSync = 2 };

// One table of the stores: name and key kind; values are always "&[u8]".
struct TableSpec {
  enum class Key : uint8_t { Bytes, Str };
  std::string name;
  Key key = Key::Bytes;
};

class WriteTable;
class ReadTable;

// A write transaction as Database::begin_write hands it out; the engine's
// transaction (Impl, transaction_impl.hpp) is the only kind there is.
class WriteTransaction {
 public:
  class Impl;

  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Aborts when neither committed nor aborted.
  virtual ~WriteTransaction() = default;

  [[nodiscard]] virtual std::expected<WriteTable, TableError> open_table(
      const TableSpec& spec, std::source_location where = std::source_location::current()) = 0;
  [[nodiscard]] virtual std::expected<void, CommitError> commit() = 0;
  [[nodiscard]] virtual std::expected<void, StorageError> abort() = 0;

  virtual TransactionId id() const = 0;

  // ---- persistent savepoints (restored at open; never taken here) ----
  [[nodiscard]] virtual std::expected<std::optional<SavepointId>, StorageError> read_next_savepoint_id() = 0;
  // Ascending by id.
  [[nodiscard]] virtual std::expected<std::vector<SavepointId>, StorageError> list_persistent_savepoints() = 0;
  [[nodiscard]] virtual std::expected<std::optional<Savepoint>, StorageError> load_persistent_savepoint(SavepointId id) = 0;
  // True when a stored savepoint was removed; it stays registered with the
  // tracker until this transaction commits.
  [[nodiscard]] virtual std::expected<bool, SavepointDeleteError> delete_persistent_savepoint(SavepointId id) = 0;

  virtual void set_durability(CommitDurability d) = 0;
  virtual void set_two_phase_commit(bool on) = 0;
  // The commit saves the allocator state for a quick repair (and is then
  // always two-phase).
  virtual void set_quick_repair(bool on) = 0;
  // After a full repair, which never reads the saved allocator state and
  // leaves its pages free: the commit drops the table's definition only.
  virtual void forget_saved_allocator_state() = 0;

 protected:
  WriteTransaction() = default;
};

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
  uint64_t len() const;

 private:
  friend class WriteTransaction::Impl;
  WriteTable(WriteTransaction::Impl* txn, std::string name, std::unique_ptr<MutableBtree> tree, bool text);
  [[nodiscard]] std::expected<void, StorageError> check_key(Bytes key) const;
  WriteTransaction::Impl* txn_;
  std::string name_;
  std::unique_ptr<MutableBtree> tree_;
  bool text_;
};

// Copies share their tree handle, which only reads.
class ReadTable {
 public:
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  [[nodiscard]] std::expected<RangeIter, StorageError> iter() const;
  [[nodiscard]] std::expected<RangeIter, StorageError> range(const RangeBound& lo, const RangeBound& hi) const;
  uint64_t len() const;

 private:
  friend class ReadTransaction;
  ReadTable(std::shared_ptr<const Btree> tree, bool text) : tree_(std::move(tree)), text_(text) {}
  std::shared_ptr<const Btree> tree_;  // never null
  bool text_;
};

class ReadTransaction {
 public:
  ReadTransaction(std::shared_ptr<PageManager> pm, std::shared_ptr<TrackedTransaction> guard, Btree catalogue);
  // TableDoesNotExist when the table was never created.
  [[nodiscard]] std::expected<ReadTable, TableError> open_table(const TableSpec& spec) const;
  std::optional<TransactionId> id() const;

 private:
  std::shared_ptr<PageManager> pm_;
  std::shared_ptr<TrackedTransaction> guard_;
  std::shared_ptr<const Btree> catalogue_;  // never null
};

}  // namespace vael::db
