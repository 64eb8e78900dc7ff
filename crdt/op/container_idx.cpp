#include "crdt/op/container_idx.hpp"

#include <string>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

std::uint32_t ContainerIdx::kind_code_of(ContainerType type) {
  if (type.kind() == ContainerType::Kind::Unknown) return 16u + (type.unknown_code() % 16u);
  return type.binary_code();
}

std::optional<ContainerIdx> ContainerIdx::try_from_index_and_type(std::uint32_t index, ContainerType type) {
  if (index > kMaxIndex) return std::nullopt;
  return ContainerIdx((kind_code_of(type) << kIndexBits) | index);
}

ContainerIdx ContainerIdx::from_index_and_type(std::uint32_t index, ContainerType type) {
  auto idx = try_from_index_and_type(index, type);
  if (!idx) vael::fatal("container index does not fit 27 bits");
  return *idx;
}

ContainerType ContainerIdx::get_type() const {
  const std::uint32_t code = kind_code();
  if (code < 6) return ContainerType::from_binary_code(std::uint8_t(code));
  if (code < 16) return ContainerType::unknown(std::uint8_t(code));
  const std::uint32_t k = code & 15u;
  return ContainerType::unknown(std::uint8_t(k < 6 ? k + 16 : k));
}

bool debug_fmt(Formatter& f, ContainerIdx idx) {
  // Built whole from the raw bits: a code naming no kind shows its low four
  // bits, whatever get_type() would answer for it.
  // The low bits may be under 6, which no ContainerType of unknown kind holds.
  const std::uint32_t code = idx.kind_code();
  const std::string kind = code < 6 ? ContainerType::from_binary_code(std::uint8_t(code)).name()
                                    : "Unknown(" + std::to_string(code & 15u) + ")";
  return f.write("ContainerIdx(" + kind + " " + std::to_string(idx.to_index()) + ")");
}

}  // namespace vael::crdt
