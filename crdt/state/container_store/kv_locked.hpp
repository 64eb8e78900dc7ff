#pragma once

// The state store's operations, each under the store's own mutex for the
// one call: a caller never holds it across anything else.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/kv_store/kv_store.hpp"

namespace vael::crdt {

// A new empty store with the program's settings (4096, LZ4, no deletion markers).
SharedKvStore new_state_kv_store();

// Every visible entry in key order.
std::vector<std::pair<SharedBytes, SharedBytes>> scan_locked(const SharedKvStore& kv);
std::optional<SharedBytes> get_locked(const SharedKvStore& kv, std::span<const std::uint8_t> key);
bool contains_key_locked(const SharedKvStore& kv, std::span<const std::uint8_t> key);
// The whole store in the block-store format. Fatal when the store refuses
// (a key past 65,535 bytes, a table past 4 GiB: never a container id).
SharedBytes export_locked(const SharedKvStore& kv);
// Lays exported bytes over the store (block checksums are verified as the
// blocks are read); the store's error text on failure.
[[nodiscard]] std::expected<void, std::string> import_locked(const SharedKvStore& kv, SharedBytes bytes);
// Sets "fr" to encoded frontiers.
void set_frontiers_locked(const SharedKvStore& kv, std::vector<std::uint8_t> frontiers);
std::optional<SharedBytes> remove_locked(const SharedKvStore& kv, std::span<const std::uint8_t> key);
bool is_empty_locked(const SharedKvStore& kv);
SharedKvStore clone_locked(const SharedKvStore& kv);
// Removes every key not in `keep`.
void retain_keys_locked(const SharedKvStore& kv, const std::set<std::vector<std::uint8_t>>& keep);
// The state-store keys of the containers: their byte forms, sorted, as
// retain_keys_locked takes them.
std::set<std::vector<std::uint8_t>> encode_container_id_set(std::unordered_set<ContainerID, ContainerIDHash> ids);
// Removes from a every key whose value b holds byte for byte (b's lock is
// taken before a's). With a and b the same store it empties it.
void transfer_entries_locked(const SharedKvStore& a, const SharedKvStore& b);

// The key of the frontiers entry.
inline constexpr std::string_view kFrontiersKey = "fr";
inline std::span<const std::uint8_t> frontiers_key() {
  return {reinterpret_cast<const std::uint8_t*>(kFrontiersKey.data()), kFrontiersKey.size()};
}

}  // namespace vael::crdt
