#pragma once

// One lock per note id, so that two documents of one note are never edited
// side by side: a command or sync step holds its note's guard from load to
// save, and the store's writes of a note require it. Entries exist only
// while someone holds or waits for them.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/note/note_id.hpp"
#include "platform/rt/async_mutex.hpp"

namespace vael::core {

class NoteLocks;

// Holds the lock of one note id; released when destroyed. Move-only.
class NoteGuard {
 public:
  NoteGuard(NoteGuard&&) noexcept = default;
  // No assignment: the old lock must go before its entry does.
  NoteGuard& operator=(NoteGuard&&) = delete;
  NoteGuard(const NoteGuard&) = delete;
  NoteGuard& operator=(const NoteGuard&) = delete;
  ~NoteGuard();

  const NoteId& id() const { return id_; }
  // True when this guard holds `id` from `locks`.
  bool holds(const NoteLocks& locks, const NoteId& id) const;

 private:
  friend class NoteLocks;
  struct Registry;
  struct Entry;
  // Keeps the entry in the registry while it is held or awaited.
  struct Ref {
    std::shared_ptr<Registry> registry;
    NoteId id;
    std::shared_ptr<Entry> entry;
    Ref(std::shared_ptr<Registry> r, NoteId i, std::shared_ptr<Entry> e);
    Ref(Ref&&) noexcept = default;
    Ref& operator=(Ref&&) noexcept = default;
    ~Ref();
  };
  NoteGuard(Ref ref, rt::AsyncMutex::Guard lock) : id_(ref.id), ref_(std::move(ref)), lock_(std::move(lock)) {}

  NoteId id_;
  Ref ref_;
  rt::AsyncMutex::Guard lock_;  // declared last: released before ref_ lets the entry go
};

class NoteLocks {
 public:
  NoteLocks();

  // Blocks the calling thread until the note's lock is free; for threads
  // outside the run time (the main thread). Must not run on a run-time worker
  // while a task holds the lock (it would wait on itself).
  NoteGuard lock(const NoteId& id) const;
  // Waits as a task; a free lock is taken at once, without a trip through
  // the run time's queue.
  asio::awaitable<NoteGuard> lock_async(NoteId id) const;

  // Number of ids with a live entry (held or awaited).
  std::size_t live_entries() const;

 private:
  friend class NoteGuard;
  NoteGuard::Ref acquire_ref(const NoteId& id) const;
  std::shared_ptr<NoteGuard::Registry> registry_;
};

}  // namespace vael::core
