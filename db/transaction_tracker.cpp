/*
 * Keeps one database's writer slot and the counted reader registrations per transaction id, under
 * one mutex with two condition variables. A writer takes the slot together with a fresh id, and
 * the destructor of TrackedTransaction gives back either kind of registration. Savepoints and
 * pending non-durable commits are held as ordinary reader counts, so oldest_reader and
 * wait_for_readers_before take them into account without a special case.
 */
#include "db/transaction_tracker.hpp"

#include "platform/base/error.hpp"

namespace vael::db {

TransactionId TransactionTracker::acquire_writer() {
  std::unique_lock g(lock_);
  writer_released_.wait(g, [&] { return !writer_slot_.has_value(); });
  // Counted only once the slot is free, so ids follow the order in which writers get it. With
  // newest commit 5 the counter starts at 6 and the first writer gets 7.
  write_counter_ += 1;
  writer_slot_ = TransactionId{write_counter_};
  return *writer_slot_;
}

std::optional<TransactionId> TransactionTracker::try_acquire_writer() {
  std::lock_guard g(lock_);
  if (writer_slot_) return std::nullopt;
  write_counter_ += 1;
  writer_slot_ = TransactionId{write_counter_};
  return writer_slot_;
}

void TransactionTracker::release_writer(TransactionId id) {
  {
    std::lock_guard g(lock_);
    if (!writer_slot_ || *writer_slot_ != id) vael::fatal("release_writer: the slot holds another transaction");
    writer_slot_.reset();
  }
  writer_released_.notify_one();
}

void TransactionTracker::add_reader(TransactionId id) {
  std::lock_guard g(lock_);
  ++live_readers_[id.value];
}

void TransactionTracker::remove_reader(TransactionId id) {
  {
    std::lock_guard g(lock_);
    auto it = live_readers_.find(id.value);
    if (it == live_readers_.end()) vael::fatal("remove_reader: no reader registered at this id");
    if (--it->second == 0) live_readers_.erase(it);
  }
  reader_removed_.notify_all();
}

bool TransactionTracker::wait_for_readers_before(TransactionId id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock g(lock_);
  // The map is ordered, so its first key is the oldest reader: with readers at 4 and 9, a wait for
  // 9 lasts until 4 is gone. At the deadline the result is whatever the condition then says.
  return reader_removed_.wait_until(g, deadline,
                                    [&] { return live_readers_.empty() || live_readers_.begin()->first >= id.value; });
}

void TransactionTracker::set_next_savepoint_id(uint64_t id) {
  std::lock_guard g(lock_);
  if (!valid_savepoints_.empty()) vael::fatal("assertion failed: state.valid_savepoints.is_empty()");
  savepoint_counter_ = id;
}

uint64_t TransactionTracker::next_savepoint_id() const {
  std::lock_guard g(lock_);
  return savepoint_counter_;
}

void TransactionTracker::add_persistent_savepoint(uint64_t id, TransactionId txn) {
  std::lock_guard g(lock_);
  ++live_readers_[txn.value];
  valid_savepoints_.insert(id);
}

void TransactionTracker::drop_savepoint(uint64_t id, TransactionId txn) {
  {
    std::lock_guard g(lock_);
    valid_savepoints_.erase(id);
  }
  // remove_reader locks the same non-recursive mutex, so the block above has to let it go first.
  remove_reader(txn);
}

bool TransactionTracker::has_savepoints() const {
  std::lock_guard g(lock_);
  return !valid_savepoints_.empty();
}

bool TransactionTracker::is_valid_savepoint(uint64_t id) const {
  std::lock_guard g(lock_);
  return valid_savepoints_.contains(id);
}

void TransactionTracker::note_non_durable_commit(TransactionId id) {
  std::lock_guard g(lock_);
  // Stands in as a reader of the id before: commit 7 counts at 6, which keeps the bound in
  // durable_commit at 7 or lower, so the pages freed by 7 stay recorded until the count is
  // settled.
  if (id.value > 0) ++live_readers_[id.value - 1];
  pending_non_durable_.push_back(id.value);
}

void TransactionTracker::settle_non_durable_commits() {
  std::lock_guard g(lock_);
  for (uint64_t id : pending_non_durable_) {
    if (id == 0) continue;
    auto it = live_readers_.find(id - 1);
    if (it == live_readers_.end()) vael::fatal("settle_non_durable_commits: no reader registered");
    if (--it->second == 0) live_readers_.erase(it);
  }
  pending_non_durable_.clear();
  reader_removed_.notify_all();
}

std::optional<TransactionId> TransactionTracker::oldest_reader() const {
  std::lock_guard g(lock_);
  if (live_readers_.empty()) return std::nullopt;
  return TransactionId{live_readers_.begin()->first};
}

size_t TransactionTracker::reader_count(TransactionId id) const {
  std::lock_guard g(lock_);
  auto it = live_readers_.find(id.value);
  return it == live_readers_.end() ? 0 : it->second;
}

TrackedTransaction::~TrackedTransaction() {
  if (!id_ || !tracker_) return;
  if (write_) tracker_->release_writer(*id_);
  else tracker_->remove_reader(*id_);
}

}  // namespace vael::db
