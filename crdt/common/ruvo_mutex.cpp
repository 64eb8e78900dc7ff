/*
 * Parks and wakes threads on the lock word with Linux futex calls, and refuses poisoned locks.
 * lock tries 0 to 1 first and falls back to lock_contended, which may leave the word at 2 so that
 * unlock knows to wake a sleeper.
 */
#include "crdt/common/ruvo_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>


#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  // The result is ignored because the caller's loop tests the word again after any return.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void RuvoRawMutex::lock() {
  std::uint32_t expected = 0;
  if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
    lock_contended();
  // Checked only once the lock is held, so the poison an unwound holder set before its unlock is
  // seen.
  if (poisoned()) {
    unlock();
    vael::fatal("poisoned " + std::string(name_));
  }
}

void RuvoRawMutex::lock_contended() {
  // A short spin first: engine locks are held briefly.
  for (int i = 0; i < 100; ++i) {
    std::uint32_t expected = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
  // 2 tells the holder that someone sleeps on the word.
  while (word_.exchange(2, std::memory_order_acquire) != 0) futex_wait(word_, 2);
}

bool RuvoRawMutex::is_locked() {
  std::uint32_t expected = 0;
  if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  const bool p = poisoned();
  unlock();
  return p;
}

void RuvoRawMutex::unlock() {
  // Waking one is enough: the woken thread stores 2 again, so later sleepers still get their wake.
  if (word_.exchange(0, std::memory_order_release) == 2) futex_wake_one(word_);
}

void RuvoRwLock::refuse_read() {
  lock_.unlock_shared();
  vael::fatal("poisoned " + std::string(name()));
}

void RuvoRwLock::refuse_write() {
  lock_.unlock();
  vael::fatal("poisoned " + std::string(name()));
}

}  // namespace vael::crdt
