#pragma once

// Second-chance LRU map from file offset to a value. The order queue may
// hold stale keys and duplicates; they are trimmed lazily.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vael::db {

template <class V>
class LruCache {
 public:
  struct Entry {
    V value{};
    mutable std::atomic<bool> second_chance{false};
  };

  std::optional<V> insert(uint64_t key, V value) {
    auto [it, fresh] = map_.try_emplace(key);
    if (!fresh) {
      V old = std::move(it->second.value);
      it->second.value = std::move(value);
      it->second.second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    it->second.value = std::move(value);
    queue_.push_back(key);
    return std::nullopt;
  }

  // Shared access: sets the recency flag. Readers on many threads hit the
  // same hot entries, so the flag is only written when it changes: a store
  // on every hit would bounce its cache line between the cores.
  const V* get(uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (!it->second.second_chance.load(std::memory_order_relaxed))
      it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  V* get_mut(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<V> remove(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V old = std::move(it->second.value);
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        uint64_t k = queue_.front();
        queue_.pop_front();
        auto e = map_.find(k);
        if (e != map_.end()) {
          e->second.second_chance.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return old;
  }

  std::optional<std::pair<uint64_t, V>> pop_lowest_priority() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      uint64_t k = queue_.front();
      queue_.pop_front();
      auto e = map_.find(k);
      if (e == map_.end()) continue;
      if (e->second.second_chance.exchange(false, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      V v = std::move(e->second.value);
      map_.erase(e);
      return std::pair{k, std::move(v)};
    }
    return std::nullopt;
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool queue_empty() const { return queue_.empty(); }
  void clear() {
    map_.clear();
    queue_.clear();
  }
  template <class F>
  void for_each(F&& f) {
    for (auto& [k, e] : map_) f(k, e.value);
  }

 private:
  std::unordered_map<uint64_t, Entry> map_;
  std::deque<uint64_t> queue_;
};

}  // namespace vael::db
