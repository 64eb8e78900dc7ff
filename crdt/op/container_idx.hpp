#pragma once

// The document's handle of a container: the registry index in the low 27
// bits and the container kind in the top 5, in binary code order (Map 0,
// List 1, Text 2, Tree 3, MovableList 4, Counter 5). Words of 0x30000000 and
// above name an Unknown kind. The registry that hands these out belongs to
// the document's arena.

#include <cstdint>
#include <functional>

#include "crdt/common/container_id.hpp"

namespace vael::crdt {

class ContainerIdx {
 public:
  static constexpr std::uint32_t kIndexBits = 27;
  static constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
  static constexpr std::uint32_t kUnknownCode = 6;

  constexpr ContainerIdx() = default;
  // REQUIRES: index <= kIndexMask (fatal otherwise). An unknown kind is
  // stored with code 6; its own code stays in the container id.
  static ContainerIdx from_index_and_type(std::uint32_t index, ContainerType type);
  static constexpr ContainerIdx from_raw(std::uint32_t word) { return ContainerIdx(word); }

  constexpr std::uint32_t to_u32() const { return word_; }
  constexpr std::uint32_t to_index() const { return word_ & kIndexMask; }
  // The kind code in the top bits (6 and above: Unknown).
  constexpr std::uint32_t kind_code() const { return word_ >> kIndexBits; }
  bool is_unknown() const { return word_ >= 0x30000000u; }
  // The kind from the top bits; Unknown kinds come back as Unknown(6).
  ContainerType get_type() const;

  friend constexpr auto operator<=>(ContainerIdx, ContainerIdx) = default;

 private:
  explicit constexpr ContainerIdx(std::uint32_t w) : word_(w) {}
  std::uint32_t word_ = 0;
};

}  // namespace vael::crdt

template <>
struct std::hash<vael::crdt::ContainerIdx> {
  std::size_t operator()(vael::crdt::ContainerIdx i) const { return std::hash<std::uint32_t>{}(i.to_u32()); }
};
