#pragma once

// Second-chance LRU map from file offset to a value. Entries sit inline in
// one open-addressing table (linear probing, deletion by shifting back), so
// a lookup is one or two cache lines instead of a chain of nodes. The order
// queue may hold stale keys and duplicates; they are trimmed lazily.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace vael::db {

template <class V>
class LruCache {
 public:
  LruCache() = default;
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<V> insert(uint64_t key, V value) {
    if (Slot* s = find(key)) {
      V old = std::move(s->value);
      s->value = std::move(value);
      s->second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    // Up to three quarters full: the tables of a large cache stay small
    // enough to sit in a core's cache, for a probe or two more per lookup.
    if ((size_ + 1) * 4 > capacity_ * 3) grow();
    Slot& s = slots_[probe_free(key)];
    s.key = key;
    s.value = std::move(value);
    s.second_chance.store(false, std::memory_order_relaxed);
    ++size_;
    queue_.push_back(key);
    return std::nullopt;
  }

  // Shared access: sets the recency flag. Readers on many threads hit the
  // same hot entries, so the flag is only written when it changes: a store
  // on every hit would bounce its cache line between the cores.
  const V* get(uint64_t key) const {
    const Slot* s = find(key);
    if (s == nullptr) return nullptr;
    if (!s->second_chance.load(std::memory_order_relaxed)) s->second_chance.store(true, std::memory_order_relaxed);
    return &s->value;
  }

  // Leaves the recency flag alone.
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  V* get_mut(uint64_t key) {
    Slot* s = find(key);
    if (s == nullptr) return nullptr;
    s->second_chance.store(true, std::memory_order_relaxed);
    return &s->value;
  }

  std::optional<V> remove(uint64_t key) {
    Slot* s = find(key);
    if (s == nullptr) return std::nullopt;
    V old = std::move(s->value);
    erase(size_t(s - slots_.get()));
    if (queue_.size() > 2 * size_) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        if (Slot* e = find(k)) {
          e->second_chance.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return old;
  }

  std::optional<std::pair<uint64_t, V>> pop_lowest_priority() {
    if (size_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t k = queue_.front();
      queue_.pop_front();
      Slot* e = find(k);
      if (e == nullptr) continue;
      if (e->second_chance.exchange(false, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      V v = std::move(e->value);
      erase(size_t(e - slots_.get()));
      return std::pair{k, std::move(v)};
    }
    return std::nullopt;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool queue_empty() const { return queue_.empty(); }
  void clear() {
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != kEmpty) {
        slots_[i].key = kEmpty;
        slots_[i].value = V{};
      }
    }
    size_ = 0;
    queue_.clear();
  }
  // Visits every entry; `f` must not insert or remove.
  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].key != kEmpty) f(slots_[i].key, slots_[i].value);
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);  // no file offset is this large
  struct Slot {
    uint64_t key = kEmpty;
    mutable std::atomic<bool> second_chance{false};
    V value{};
  };

  size_t home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  const Slot* find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    size_t mask = capacity_ - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s;
      if (s.key == kEmpty) return nullptr;
    }
  }
  Slot* find(uint64_t key) { return const_cast<Slot*>(std::as_const(*this).find(key)); }
  size_t probe_free(uint64_t key) const {
    size_t mask = capacity_ - 1;
    size_t i = home(key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask;
    return i;
  }
  void move_slot(Slot& to, Slot& from) {
    to.key = from.key;
    to.second_chance.store(from.second_chance.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.value = std::move(from.value);
    from.key = kEmpty;
    from.value = V{};
  }
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  void erase(size_t hole) {
    size_t mask = capacity_ - 1;
    slots_[hole].key = kEmpty;
    slots_[hole].value = V{};
    --size_;
    for (size_t j = (hole + 1) & mask; slots_[j].key != kEmpty; j = (j + 1) & mask) {
      size_t h = home(slots_[j].key);
      // Entry j may fill the hole when its home is not in (hole, j].
      bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
      if (stays) continue;
      move_slot(slots_[hole], slots_[j]);
      hole = j;
    }
  }
  void grow() {
    size_t old_capacity = capacity_;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    capacity_ = old_capacity == 0 ? 16 : old_capacity * 2;
    shift_ = 64 - unsigned(__builtin_ctzll(capacity_));
    slots_ = std::make_unique<Slot[]>(capacity_);
    for (size_t i = 0; i < old_capacity; ++i)
      if (old[i].key != kEmpty) move_slot(slots_[probe_free(old[i].key)], old[i]);
  }

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;  // a power of two, or zero before the first insert
  unsigned shift_ = 64;
  size_t size_ = 0;
  std::deque<uint64_t> queue_;
};

}  // namespace vael::db
