/*
 * Keeps recently used blocks by index, up to a capacity, and evicts the one used longest ago. A
 * thread that misses marks the slot as loading and runs the loader without the lock, so other
 * indexes stay usable; threads wanting the same index wait for the result. A slot joins the LRU
 * list only when its block is there.
 */
#include "crdt/kv_store/block_cache.hpp"

namespace vael::crdt {

std::shared_ptr<const Block> BlockCache::get_or_insert_with(std::size_t index, const Loader& load) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = slots_.find(index);
    if (it == slots_.end()) break;
    if (!it->second.loading) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.block;
    }
    loaded_.wait(lock);
    // The loader may have failed: the slot is then gone and we load ourselves.
  }
  slots_[index].loading = true;
  lock.unlock();
  std::shared_ptr<const Block> block = load();
  lock.lock();
  if (!block) {
    slots_.erase(index);
  } else {
    Slot& slot = slots_[index];
    slot.block = block;
    slot.loading = false;
    lru_.push_front(index);
    slot.lru = lru_.begin();
    while (lru_.size() > capacity_) {
      slots_.erase(lru_.back());
      lru_.pop_back();
    }
  }
  lock.unlock();
  loaded_.notify_all();
  return block;
}

void BlockCache::insert(std::size_t index, std::shared_ptr<const Block> block) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = slots_.try_emplace(index);
  if (!fresh) return;
  it->second.block = std::move(block);
  lru_.push_front(index);
  it->second.lru = lru_.begin();
  while (lru_.size() > capacity_) {
    slots_.erase(lru_.back());
    lru_.pop_back();
  }
}

void BlockCache::erase(std::size_t index) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(index);
  // A slot being loaded has no valid LRU position yet, and its loader still has to finish it, so
  // it is left alone.
  if (it == slots_.end() || it->second.loading) return;
  lru_.erase(it->second.lru);
  slots_.erase(it);
}

std::size_t BlockCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace vael::crdt
