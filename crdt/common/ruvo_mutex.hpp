#pragma once

// The engine's named locks. RuvoMutex: a 32-bit lock word (0 free, 1 held,
// 2 held with waiters) parked on a futex, and a poison flag. A guard dropped
// while an exception unwinds its thread poisons the lock; the next lock of a
// poisoned mutex is fatal ("poisoned " and the lock's name), since what it
// guards may be half changed. Not re-entrant. The guarded value is reached
// only through a guard. RuvoRwLock: many readers or one writer, poisoned the
// same way by a writer only, under the name "rwlock".

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vael::crdt {

class RuvoRawMutex {
 public:
  // `name` must outlive the mutex (a literal); "mutex" for most engine locks.
  explicit RuvoRawMutex(std::string_view name = "mutex") : name_(name) {}
  RuvoRawMutex(const RuvoRawMutex&) = delete;
  RuvoRawMutex& operator=(const RuvoRawMutex&) = delete;

  // Fatal ("poisoned <name>") when a holder was unwound.
  void lock();
  void unlock();
  // Tries the lock without waiting and frees it again at once: true when
  // someone holds it or it is poisoned.
  bool is_locked();
  void poison() { poisoned_.store(true, std::memory_order_relaxed); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  std::string_view name() const { return name_; }

 private:
  void lock_contended();

  std::atomic<std::uint32_t> word_{0};
  std::atomic<bool> poisoned_{false};
  std::string_view name_;
};

// GCC 12 reads the inactive member of a moved variant or optional as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
class RuvoMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > exceptions_) m_->raw_.poison();
      m_->raw_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class RuvoMutex;
    explicit Guard(RuvoMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) { m_->raw_.lock(); }
    RuvoMutex* m_;
    int exceptions_;
  };

  template <class... Args>
  explicit RuvoMutex(std::string_view name, Args&&... args) : raw_(name), value_(std::forward<Args>(args)...) {}
  RuvoMutex(const RuvoMutex&) = delete;
  RuvoMutex& operator=(const RuvoMutex&) = delete;

  Guard lock() { return Guard(this); }
  // Held by anyone, or poisoned; never waits.
  bool is_locked() { return raw_.is_locked(); }
  // The lock the diff calculation takes; the same lock under its own name.
  Guard lock_for_diff() { return Guard(this); }
  std::string_view name() const { return raw_.name(); }
  bool poisoned() const { return raw_.poisoned(); }

 private:
  RuvoRawMutex raw_;
  T value_;
};
#pragma GCC diagnostic pop

class RuvoRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { l_->lock_.unlock_shared(); }

   private:
    friend class RuvoRwLock;
    explicit ReadGuard(RuvoRwLock* l) : l_(l) {
      l_->lock_.lock_shared();
      if (l_->poisoned()) l_->refuse_read();
    }
    RuvoRwLock* l_;
  };
  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_) l_->poisoned_.store(true, std::memory_order_relaxed);
      l_->lock_.unlock();
    }

   private:
    friend class RuvoRwLock;
    explicit WriteGuard(RuvoRwLock* l) : l_(l), exceptions_(std::uncaught_exceptions()) {
      l_->lock_.lock();
      if (l_->poisoned()) l_->refuse_write();
    }
    RuvoRwLock* l_;
    int exceptions_;
  };

  RuvoRwLock() = default;
  RuvoRwLock(const RuvoRwLock&) = delete;
  RuvoRwLock& operator=(const RuvoRwLock&) = delete;

  // Both fatal ("poisoned rwlock") when a writer was unwound.
  ReadGuard read() { return ReadGuard(this); }
  WriteGuard write() { return WriteGuard(this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  static constexpr std::string_view name() { return "rwlock"; }

 private:
  // Release the lock just taken and stop with the poison message.
  [[noreturn]] void refuse_read();
  [[noreturn]] void refuse_write();

  std::shared_mutex lock_;
  std::atomic<bool> poisoned_{false};
};

// Takes the boxed value out of an optional slot under its lock and drops it
// after the lock is released.
template <class U>
void lock_and_take(RuvoMutex<std::optional<U>>& m) {
  std::optional<U> taken;
  {
    auto g = m.lock();
    taken = std::exchange(*g, std::nullopt);
  }
}

}  // namespace vael::crdt
