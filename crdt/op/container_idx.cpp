#include "crdt/op/container_idx.hpp"

#include "platform/log/error.hpp"

namespace vael::crdt {

ContainerIdx ContainerIdx::from_index_and_type(std::uint32_t index, ContainerType type) {
  if (index > kIndexMask) vael::fatal("container index does not fit 27 bits");
  const std::uint32_t code = type.kind() == ContainerType::Kind::Unknown ? kUnknownCode : type.binary_code();
  return ContainerIdx((code << kIndexBits) | index);
}

ContainerType ContainerIdx::get_type() const {
  const std::uint32_t code = kind_code();
  if (code < kUnknownCode) return ContainerType::from_binary_code(std::uint8_t(code));
  return ContainerType::unknown(std::uint8_t(kUnknownCode));
}

}  // namespace vael::crdt
