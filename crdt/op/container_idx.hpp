#pragma once

// The document's handle of a container: the registry index in the low 27
// bits and a kind code in the top 5. Known kinds use their binary codes
// (Map 0, List 1, Text 2, Tree 3, MovableList 4, Counter 5); an Unknown(k)
// kind uses 16 + (k mod 16), so bit 31 is set exactly for unknown kinds and
// most of their code survives. Codes 6 to 15 are read as Unknown(code).
// Handles are never stored; the registry that hands them out belongs to the
// document's shared arena (crdt/arena).

#include <cstdint>
#include <functional>
#include <optional>

#include "crdt/common/container_id.hpp"
#include "crdt/common/debug_fmt_fwd.hpp"

namespace vael::crdt {

class ContainerIdx {
 public:
  static constexpr std::uint32_t kIndexBits = 27;
  static constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
  // The largest registry index: a document holds at most 2^27 containers.
  static constexpr std::uint32_t kMaxIndex = kIndexMask;

  constexpr ContainerIdx() = default;
  // REQUIRES: index <= kMaxIndex (fatal otherwise).
  static ContainerIdx from_index_and_type(std::uint32_t index, ContainerType type);
  // None when index > kMaxIndex: the index would spill into the kind bits.
  static std::optional<ContainerIdx> try_from_index_and_type(std::uint32_t index, ContainerType type);
  static constexpr ContainerIdx from_raw(std::uint32_t word) { return ContainerIdx(word); }
  // The kind code a container of `type` gets in the top bits.
  static std::uint32_t kind_code_of(ContainerType type);

  constexpr std::uint32_t to_u32() const { return word_; }
  constexpr std::uint32_t to_index() const { return word_ & kIndexMask; }
  constexpr std::uint32_t kind_code() const { return word_ >> kIndexBits; }
  // Codes 6 and above (whole words from 0x30000000 on) are unknown kinds.
  constexpr bool is_unknown() const { return kind_code() >= 6; }
  // The kind from the top bits. An unknown code below 6 after the fold
  // (bit 31 with bits 27-30 under 6) comes back as Unknown(16 + k), the
  // smallest unknown code that folds onto it; the full code stays in the
  // container id.
  ContainerType get_type() const;

  friend constexpr auto operator<=>(ContainerIdx, ContainerIdx) = default;

 private:
  explicit constexpr ContainerIdx(std::uint32_t w) : word_(w) {}
  std::uint32_t word_ = 0;
};

// "ContainerIdx(Text 2)": the kind's name and the registry index.
bool debug_fmt(Formatter& f, ContainerIdx idx);

}  // namespace vael::crdt

template <>
struct std::hash<vael::crdt::ContainerIdx> {
  std::size_t operator()(vael::crdt::ContainerIdx i) const { return std::hash<std::uint32_t>{}(i.to_u32()); }
};
