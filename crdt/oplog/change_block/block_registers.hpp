#pragma once

// The tables a block encoder fills while it writes one block: each value
// gets the index of its first registration, and registering it again gives
// that index back. The final tables are written into the block (peer table,
// keys, container ids, positions).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/ids.hpp"

namespace vael::crdt {

template <class T, class Hash = std::hash<T>>
class ValueRegister {
 public:
  std::uint32_t register_value(const T& v) {
    auto [it, inserted] = index_.try_emplace(v, std::uint32_t(values_.size()));
    if (inserted) values_.push_back(v);
    return it->second;
  }
  // The index of a registered value, or none.
  std::optional<std::uint32_t> find(const T& v) const {
    auto it = index_.find(v);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<T>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<T> values_;
  std::unordered_map<T, std::uint32_t, Hash> index_;
};

using PeerRegister = ValueRegister<PeerID>;
using ContainerRegister = ValueRegister<ContainerID>;

// Byte strings compared by content (tree positions).
class BytesRegister {
 public:
  std::uint32_t register_bytes(std::span<const std::uint8_t> bytes) {
    std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto it = index_.find(std::string(key));
    if (it != index_.end()) return it->second;
    const auto idx = std::uint32_t(values_.size());
    values_.emplace_back(bytes.begin(), bytes.end());
    index_.emplace(std::string(key), idx);
    return idx;
  }
  std::optional<std::uint32_t> find(std::span<const std::uint8_t> bytes) const {
    auto it = index_.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<std::vector<std::uint8_t>>& values() const { return values_; }

 private:
  std::vector<std::vector<std::uint8_t>> values_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

}  // namespace vael::crdt
