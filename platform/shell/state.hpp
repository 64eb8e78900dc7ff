#pragma once

// The shell's state manager: one value per type, registered once and looked
// up by type from any thread.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vael::shell {

class StateManager {
 public:
  StateManager() = default;
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  // Registers `value` under T. False (and `value` dropped) when T already has one.
  template <class T>
  bool manage(T value) {
    std::lock_guard guard(lock_);
    return values_.try_emplace(typeid(T), std::make_shared<T>(std::move(value))).second;
  }

  // The value registered under T, or null. The value lives as long as any
  // returned pointer, at least until the manager goes away.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard guard(lock_);
    auto it = values_.find(typeid(T));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex lock_;  // "state": guards values_
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vael::shell
