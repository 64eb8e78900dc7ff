/*
 * Hands out one asynchronous mutex per note id from a shared map whose entries come and go with
 * their users. Both ways of locking count themselves in through acquire_ref, try the mutex at once
 * and wait only if it is taken. The guard gives up the mutex first and its reference second, and
 * the last reference removes the entry.
 */
#include "core/store/notes/note_locks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>

namespace vael::core {

struct NoteGuard::Entry {
  rt::AsyncMutex mutex;
  std::size_t users = 0;  // holders and waiters; guarded by Registry::lock
};

struct NoteGuard::Registry {
  std::mutex lock;
  std::unordered_map<NoteId, std::shared_ptr<Entry>> entries;  // guarded by lock
};

NoteGuard::Ref::Ref(std::shared_ptr<Registry> r, NoteId i, std::shared_ptr<Entry> e)
    : registry(std::move(r)), id(i), entry(std::move(e)) {}

NoteGuard::Ref::~Ref() {
  if (!registry) return;  // moved from
  std::lock_guard g(registry->lock);
  // Counting down and erasing happen under one lock, so acquire_ref cannot pick up an entry that
  // is being removed.
  if (--entry->users == 0) registry->entries.erase(id);
}

NoteGuard::~NoteGuard() = default;

bool NoteGuard::holds(const NoteLocks& locks, const NoteId& id) const {
  return ref_.registry == locks.registry_ && id_ == id;
}

NoteLocks::NoteLocks() : registry_(std::make_shared<NoteGuard::Registry>()) {}

// The user is counted before it waits for the mutex. Otherwise a holder that lets go could erase
// the entry, and the next caller would make a second mutex for the same id.
NoteGuard::Ref NoteLocks::acquire_ref(const NoteId& id) const {
  std::lock_guard g(registry_->lock);
  auto& slot = registry_->entries[id];
  if (!slot) slot = std::make_shared<NoteGuard::Entry>();
  ++slot->users;
  return NoteGuard::Ref(registry_, id, slot);
}

NoteGuard NoteLocks::lock(const NoteId& id) const {
  auto ref = acquire_ref(id);
  if (auto held = ref.entry->mutex.try_lock()) return NoteGuard(std::move(ref), std::move(*held));
  // Wait on a private context run by this thread: the hand-over of the lock is
  // posted to it, so run() returns once the lock is ours.
  asio::io_context waiter;
  std::optional<rt::AsyncMutex::Guard> held;
  std::exception_ptr failure;
  // The lambdas refer to locals of this call, which outlive them because run() ends before the
  // function returns.
  asio::co_spawn(
      waiter, [&]() -> asio::awaitable<void> { held.emplace(co_await ref.entry->mutex.lock()); },
      [&](std::exception_ptr e) { failure = e; });
  waiter.run();
  if (failure || !held) fatal("note lock wait ended without the lock");
  return NoteGuard(std::move(ref), std::move(*held));
}

asio::awaitable<NoteGuard> NoteLocks::lock_async(NoteId id) const {
  auto ref = acquire_ref(id);
  if (auto free = ref.entry->mutex.try_lock()) co_return NoteGuard(std::move(ref), std::move(*free));
  auto held = co_await ref.entry->mutex.lock();
  co_return NoteGuard(std::move(ref), std::move(held));
}

std::size_t NoteLocks::live_entries() const {
  std::lock_guard g(registry_->lock);
  return registry_->entries.size();
}

}  // namespace vael::core
