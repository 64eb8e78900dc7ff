#pragma once

// A document's settings. Every setting is a shared handle: the op log, the
// change store and the document state hold copies, so a change made
// through any holder is seen by all of them. Read without a lock, except
// the style table (behind its own reader-writer lock) and removable_roots.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "crdt/container/richtext/style_config.hpp"
#include "crdt/oplog/oplog.hpp"
#include "crdt/state/container_store/container_store.hpp"

namespace vael::crdt {

// The rich-text style table behind its reader-writer lock.
struct SharedStyleConfig {
  mutable std::shared_mutex lock;
  StyleConfigMap map = default_style_config();
};

// Milliseconds since the Unix epoch; negative before it.
using WallClockMs = std::int64_t (*)();
std::int64_t system_clock_ms();

struct DocConfig {
  std::shared_ptr<SharedStyleConfig> text_style_config = std::make_shared<SharedStyleConfig>();
  // Whether a commit without an explicit timestamp stamps the wall clock.
  std::shared_ptr<std::atomic<bool>> record_timestamp = std::make_shared<std::atomic<bool>>(false);
  // merge_interval (seconds, 1000) and detached_editing (false), as the op
  // log and its change store read them.
  OpLogConfig oplog;
  // Roots a flush drops from the state store while their value is empty.
  SharedRemovableRoots removable_roots = std::make_shared<RemovableRoots>();
  // The commit's time source; tests put a fixed clock here.
  std::shared_ptr<std::atomic<WallClockMs>> clock = std::make_shared<std::atomic<WallClockMs>>(&system_clock_ms);

  bool detached_editing() const { return oplog.detached_editing->load(std::memory_order_acquire); }
  void set_detached_editing(bool on) const { oplog.detached_editing->store(on, std::memory_order_release); }
  bool records_timestamp() const { return record_timestamp->load(std::memory_order_acquire); }
  void set_record_timestamp(bool on) const { record_timestamp->store(on, std::memory_order_release); }
  std::int64_t merge_interval() const { return oplog.merge_interval->load(std::memory_order_acquire); }
  void set_merge_interval(std::int64_t seconds) const {
    oplog.merge_interval->store(seconds, std::memory_order_release);
  }
  std::int64_t now_ms() const { return clock->load(std::memory_order_acquire)(); }
  void set_clock(WallClockMs c) const { clock->store(c, std::memory_order_release); }
};

// A change's timestamp in whole seconds, rounded half up; 0 before the
// epoch.
std::int64_t timestamp_from_ms(std::int64_t ms);

}  // namespace vael::crdt
