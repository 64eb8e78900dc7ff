/*
 * Runs operations on a shared key-value store, with the store's mutex held for the length of one
 * call. The listing helper takes no lock, so a function that already holds the mutex can call it
 * and then remove entries. Since the lock ends with the call, two calls in a row are not atomic
 * together: another thread may change the store in between.
 */
#include "crdt/state/container_store/kv_locked.hpp"

#include <mutex>

#include "crdt/kv_store/mem_kv_store.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

std::vector<std::pair<SharedBytes, SharedBytes>> scan_all(const KvStore& store) {
  std::vector<std::pair<SharedBytes, SharedBytes>> out;
  auto it = store.scan(Bound::unbounded(), Bound::unbounded());
  while (auto kv = it->next()) out.push_back(std::move(*kv));
  return out;
}

}  // namespace

SharedKvStore new_state_kv_store() { return MemKvStore::new_shared(MemKvStore::with_defaults()); }

std::vector<std::pair<SharedBytes, SharedBytes>> scan_locked(const SharedKvStore& kv) {
  std::lock_guard lock(kv->mutex);
  return scan_all(*kv->store);
}

std::optional<SharedBytes> get_locked(const SharedKvStore& kv, std::span<const std::uint8_t> key) {
  std::lock_guard lock(kv->mutex);
  return kv->store->get(key);
}

bool contains_key_locked(const SharedKvStore& kv, std::span<const std::uint8_t> key) {
  std::lock_guard lock(kv->mutex);
  return kv->store->contains_key(key);
}

SharedBytes export_locked(const SharedKvStore& kv) {
  std::lock_guard lock(kv->mutex);
  auto bytes = kv->store->export_all();
  // A refusal stops here instead of reaching the caller, which is why the return type has no error
  // side.
  if (!bytes) vael::fatal("the state store refused its export: " + bytes.error());
  return std::move(*bytes);
}

std::expected<void, std::string> import_locked(const SharedKvStore& kv, SharedBytes bytes) {
  std::lock_guard lock(kv->mutex);
  return kv->store->import_all_unchecked(std::move(bytes));
}

void set_frontiers_locked(const SharedKvStore& kv, std::vector<std::uint8_t> frontiers) {
  std::lock_guard lock(kv->mutex);
  kv->store->set(frontiers_key(), SharedBytes(std::move(frontiers)));
}

std::optional<SharedBytes> remove_locked(const SharedKvStore& kv, std::span<const std::uint8_t> key) {
  std::lock_guard lock(kv->mutex);
  return kv->store->remove(key);
}

bool is_empty_locked(const SharedKvStore& kv) {
  std::lock_guard lock(kv->mutex);
  return kv->store->is_empty();
}

SharedKvStore clone_locked(const SharedKvStore& kv) {
  std::lock_guard lock(kv->mutex);
  return kv->store->clone_store();
}

void retain_keys_locked(const SharedKvStore& kv, const std::set<std::vector<std::uint8_t>>& keep) {
  std::lock_guard lock(kv->mutex);
  // The scan is finished before the loop starts, so removing entries does not disturb the
  // iteration. The frontiers entry gets no exemption: it goes too unless its key is in keep.
  for (const auto& [k, v] : scan_all(*kv->store))
    if (!keep.count(std::vector<std::uint8_t>(k.span().begin(), k.span().end()))) kv->store->remove(k.span());
}

void transfer_entries_locked(const SharedKvStore& a, const SharedKvStore& b) {
  // Handled first so that one thread does not lock the same mutex twice.
  if (a == b) {
    std::lock_guard lock(a->mutex);
    for (const auto& [k, v] : scan_all(*a->store)) a->store->remove(k.span());
    return;
  }
  // Both locks stay held to the end, so b's values cannot change between the comparison and the
  // removal.
  std::lock_guard lock_b(b->mutex);
  std::lock_guard lock_a(a->mutex);
  for (const auto& [k, v] : scan_all(*b->store)) {
    auto mine = a->store->get(k.span());
    // With a = {same: x, differs: 1} and b = {same: x, differs: 2}, "same" goes and "differs"
    // stays.
    if (mine && *mine == v) a->store->remove(k.span());
  }
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::set<std::vector<std::uint8_t>> encode_container_id_set(std::unordered_set<ContainerID, ContainerIDHash> ids) {
  std::set<std::vector<std::uint8_t>> out;
  for (const ContainerID& id : ids) out.insert(id.encode());
  return out;
}
#pragma GCC diagnostic pop

}  // namespace vael::crdt
