#pragma once

// The registry of one database's live transactions: one writer at a time,
// registered readers per committed transaction id (the oldest decides which
// freed pages may be reused), and pending non-durable commits.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "db/page_store/base.hpp"

namespace vael::db {

class TransactionTracker {
 public:
  explicit TransactionTracker(TransactionId committed) : write_counter_(committed.value + 1) {}

  // Blocks until no write transaction is live; returns the new writer's id.
  TransactionId acquire_writer();
  // The same without waiting: nothing while a write transaction is live.
  std::optional<TransactionId> try_acquire_writer();
  void release_writer(TransactionId id);
  void add_reader(TransactionId id);
  void remove_reader(TransactionId id);
  void note_non_durable_commit(TransactionId id);
  void settle_non_durable_commits();
  std::optional<TransactionId> oldest_reader() const;
  // Waits until no reader of a commit older than `id` is registered, or
  // `deadline` passes; whether none is left.
  bool wait_for_readers_before(TransactionId id, std::chrono::steady_clock::time_point deadline);
  size_t reader_count(TransactionId id) const;

  // ---- savepoints restored at open ----
  // Fatal while a savepoint is registered.
  void set_next_savepoint_id(uint64_t id);
  uint64_t next_savepoint_id() const;
  // One more reader at `txn`; `id` becomes valid (one critical section).
  void add_persistent_savepoint(uint64_t id, TransactionId txn);
  // `id` leaves the valid set (absent: nothing), then `txn` loses a reader.
  void drop_savepoint(uint64_t id, TransactionId txn);
  bool has_savepoints() const;
  bool is_valid_savepoint(uint64_t id) const;
  // Runs f under the tracker mutex (begin_read reads the committed id there).
  template <class F>
  auto locked(F&& f) {
    std::lock_guard g(lock_);
    return f();
  }
  // Caller holds the lock through locked().
  void add_reader_locked(TransactionId id) { ++live_readers_[id.value]; }

 private:
  mutable std::mutex lock_;
  std::condition_variable writer_released_;
  std::condition_variable reader_removed_;
  std::optional<TransactionId> writer_slot_;   // guarded by lock_
  uint64_t write_counter_;                     // guarded by lock_
  std::map<uint64_t, uint64_t> live_readers_;  // guarded by lock_
  std::vector<uint64_t> pending_non_durable_;  // guarded by lock_
  uint64_t savepoint_counter_ = 0;             // guarded by lock_
  std::set<uint64_t> valid_savepoints_;        // guarded by lock_
};

// One registration with the tracker; released with its last reference.
class TrackedTransaction {
 public:
  TrackedTransaction(std::optional<TransactionId> id, std::shared_ptr<TransactionTracker> tracker, bool write)
      : id_(id), tracker_(std::move(tracker)), write_(write) {}
  ~TrackedTransaction();
  TrackedTransaction(const TrackedTransaction&) = delete;
  TrackedTransaction& operator=(const TrackedTransaction&) = delete;
  std::optional<TransactionId> id() const { return id_; }

 private:
  std::optional<TransactionId> id_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool write_;
};

}  // namespace vael::db
