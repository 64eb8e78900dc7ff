#pragma once

// Helpers of the decoders that feed the arena. The op builder itself is
// register_decoded_op (oplog/change_block/block_ops.hpp, beside the decoder
// whose rows it reads).

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

namespace vael::crdt {

// The (peer, counter) entries of a fallible iterator, for the movable-tree
// state decoder's node-id column. `next()` gives an optional expected
// entry; collection stops at the end or at the first error, which is
// returned without advancing the iterator further.
template <class E, class Next>
[[nodiscard]] std::expected<std::vector<std::pair<std::uint64_t, std::int32_t>>, E> collect_tree_ids(Next&& next) {
  std::vector<std::pair<std::uint64_t, std::int32_t>> out;
  out.reserve(4);
  while (auto item = next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(**item);
  }
  return out;
}

}  // namespace vael::crdt
