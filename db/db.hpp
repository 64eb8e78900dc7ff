#pragma once

// The database: open (creating or repairing the file), transactions, close.
// One file per Database, under an exclusive lock for its whole life.
//
// With transactions.hpp this is the database as its callers see it: the page
// store and the B-trees stay behind these declarations.

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/common/error.hpp"
#include "db/page_store/backend.hpp"
#include "db/page_store/base.hpp"
#include "db/transactions.hpp"

namespace vael::db {

// Fewer bytes than this are never a database file: its header does not fit.
inline constexpr uint64_t kMinFileBytes = 320;

struct RepairProgress {
  double progress = 0.0;
  bool aborted = false;  // set by the callback to stop the repair
};
using RepairCallback = std::function<void(RepairProgress&)>;

// What an open had to give up on a file that was not closed cleanly; each
// is also logged as a warning. Empty after an ordinary open.
struct OpenReport {
  // The newest commit was damaged and the previous one was opened instead.
  std::optional<TransactionId> commit_given_up;
  // The allocator state saved for the quick repair was damaged: dropped, and
  // the full repair ran instead.
  bool allocator_state_dropped = false;
};

// What Database::zero_free_pages did.
struct ZeroedFreePages {
  uint64_t bytes = 0;      // bytes of free pages overwritten with zeros
  bool held_back = false;  // a reader of an older commit outlived the wait: its pages stayed unzeroed
};

struct DatabaseSettings {
  bool create_if_empty = true;
  uint64_t page_size = 4096;
  std::optional<uint64_t> region_size;
  // About one GiB of page memory split 9 : 1: the write buffer gets a tenth
  // of a GiB (2^30 / 10, rounded down) and the read cache nine times that.
  uint64_t max_read_cache_bytes = 966367638;
  uint64_t max_write_buffer_bytes = 107374182;
  RepairCallback repair_callback = [](RepairProgress&) {};
};

// What a file holds, told without opening it as a database (nothing is
// written, no lock taken): for a caller that must tell a file a creation
// cut short left behind, in which nothing was ever committed, from one that
// holds, or may hold, committed data.
enum class FileContent : uint8_t {
  Missing,      // no such file
  Empty,        // 0 bytes
  Unfinished,   // what a creation cut short leaves: no magic, each sector zeros or the creation's
  Uncommitted,  // a database file none of whose commits holds a table
  Committed,    // a database file whose commits hold tables, or whose header is damaged
  Foreign,      // anything else: no magic, and not what a creation leaves
};
// With the geometry (page and region size) of `settings`.
[[nodiscard]] std::expected<FileContent, IoError> probe_backend(const DatabaseBackend& backend,
                                                                const DatabaseSettings& settings = {});
[[nodiscard]] std::expected<FileContent, IoError> probe_file(const std::string& path, const DatabaseSettings& settings = {});

class Database {
 public:
  // Takes the backend over (released with the database, or with the error).
  [[nodiscard]] static std::expected<std::unique_ptr<Database>, DatabaseOpenError> open(std::unique_ptr<DatabaseBackend> backend,
                                                                          DatabaseSettings settings = {});
  // Opens or creates the file at `path` (mode 0600), locks it exclusively
  // and opens the database with the stores' settings.
  [[nodiscard]] static std::expected<std::unique_ptr<Database>, DatabaseOpenError> create(const std::string& path);
  // The first half of create: the file opened or created and locked
  // exclusively (DatabaseAlreadyOpen when another holds it), for the caller
  // to look at before it opens the database over it.
  [[nodiscard]] static std::expected<std::unique_ptr<FileBackend>, DatabaseOpenError> lock_file(const std::string& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Close: one empty two-phase commit, then the clean close once the last
  // transaction has been released.
  ~Database();

  // After an I/O error, and while no writer is live, first rolls back like
  // begin_write (a failed roll back leaves the read to what is cached).
  [[nodiscard]] std::expected<ReadTransaction, BeginTransactionError> begin_read() const;
  // Blocks while another write transaction is live. After a failed commit
  // or I/O error it first rolls back to the newest commit (dropping what the
  // failed transaction left in memory); when that fails too, so does this.
  [[nodiscard]] std::expected<std::unique_ptr<WriteTransaction>, BeginTransactionError> begin_write() const;
  // The same without waiting: null while another write transaction is live.
  [[nodiscard]] std::expected<std::unique_ptr<WriteTransaction>, BeginTransactionError> try_begin_write() const;

  // Overwrites with zeros, on disk and synced, every page that the newest
  // commit no longer uses, so that no value removed or replaced before it can
  // be read from the file. Waits until `deadline` for readers of older
  // commits to end, then runs one empty commit that frees the pages the
  // newest one released; holds the write slot from that commit to the end.
  [[nodiscard]] std::expected<ZeroedFreePages, StorageError> zero_free_pages(
      std::chrono::steady_clock::time_point deadline) const;

  const OpenReport& open_report() const { return report_; }
  const std::shared_ptr<PageManager>& page_manager() const { return pm_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  Database(std::shared_ptr<PageManager> pm, std::shared_ptr<TransactionTracker> tracker);
  // Full repair: rebuilds the allocator state from the pages reachable from
  // the newest intact commit; returns its (data, system, freed) roots. A
  // dropped saved allocator state (report) is neither verified nor kept.
  [[nodiscard]] static std::expected<std::array<std::optional<TreeRoot>, 3>, DatabaseOpenError> repair(
      const std::shared_ptr<PageManager>& pm, const RepairCallback& callback, OpenReport& report);
  // The repair of a file marked for it: the saved allocator state when the
  // newest commit left one, else the full repair and its commit.
  [[nodiscard]] static std::expected<OpenReport, DatabaseOpenError> recover(const std::shared_ptr<PageManager>& pm,
                                                                            const RepairCallback& callback);
  // After a failed commit or I/O error: back to the newest commit (see
  // PageManager::roll_back); nothing when all went well. REQUIRES the
  // caller holds the write slot.
  [[nodiscard]] std::expected<void, StorageError> roll_back() const;
  // A write transaction in the write slot of `id`, which the caller holds.
  [[nodiscard]] std::expected<std::unique_ptr<WriteTransaction>, BeginTransactionError> begin_write_as(
      TransactionId id) const;
  // Whether a failed commit or I/O error waits for roll_back.
  bool failure_left() const;
  // Registers the stored savepoints with the tracker.
  [[nodiscard]] std::expected<void, StorageError> register_savepoints();

  // The "allocator_state" table when the newest commit saved it (and used
  // two-phase commit), else nothing.
  [[nodiscard]] static std::expected<std::optional<Btree>, StorageError> allocator_state_table(
      const std::shared_ptr<PageManager>& pm);

  std::shared_ptr<PageManager> pm_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<DatabaseState> state_;
  OpenReport report_;
};

}  // namespace vael::db
