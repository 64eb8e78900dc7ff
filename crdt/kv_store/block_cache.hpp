#pragma once

// The decoded-block cache of sorted tables, keyed by block id (an export's
// table takes over its source's cache): bounded by a number of blocks
// (every block weighs 1), least recently used evicted first, safe for
// concurrent use. A miss runs one loader per index; other callers of that
// index wait for its result instead of decoding the block again.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "crdt/kv_store/block.hpp"

namespace vael::crdt {

class BlockCache {
 public:
  using Loader = std::function<std::shared_ptr<const Block>()>;

  explicit BlockCache(std::size_t capacity = 1u << 20) : capacity_(capacity) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The cached block of `index`, or the loader's result (inserted unless
  // null, which stands for a block that could not be decoded).
  std::shared_ptr<const Block> get_or_insert_with(std::size_t index, const Loader& load);
  std::size_t size() const;
  // Puts an already decoded block in place (no loader runs).
  void insert(std::size_t index, std::shared_ptr<const Block> block);
  // Drops a loaded block (a block being loaded stays).
  void erase(std::size_t index);

 private:
  struct Slot {
    std::shared_ptr<const Block> block;  // null while loading
    bool loading = false;
    std::list<std::size_t>::iterator lru;  // position in lru_ once loaded
  };

  mutable std::mutex mu_;
  std::condition_variable loaded_;
  std::unordered_map<std::size_t, Slot> slots_;
  std::list<std::size_t> lru_;  // loaded indexes, most recently used first
  std::size_t capacity_;
};

}  // namespace vael::crdt
