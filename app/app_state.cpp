/*
 * Each method holds its object's mutex for its whole body and takes or returns values, never
 * references, so callers keep no pointer into the guarded data after the lock is released.
 */
#include "app/app_state.hpp"

namespace vael::app {

void LastSyncCell::store(std::string summary, std::uint64_t at) {
  std::lock_guard g(lock);
  value = LastSync{std::move(summary), at};
}

std::optional<LastSync> LastSyncCell::copy() {
  std::lock_guard g(lock);
  return value;
}

void BodyBases::remember(const core::NoteId& id, std::string body) {
  std::lock_guard g(lock_);
  bases_[id] = std::move(body);
}

std::optional<std::string> BodyBases::base(const core::NoteId& id) const {
  std::lock_guard g(lock_);
  auto it = bases_.find(id);
  if (it == bases_.end()) return std::nullopt;
  return it->second;
}

void BodyBases::forget(const core::NoteId& id) {
  std::lock_guard g(lock_);
  bases_.erase(id);
}

}  // namespace vael::app
