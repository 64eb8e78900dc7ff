/*
 * Gives block decoding tests an arena that keeps everything in plain public vectors, so a test can
 * look at what was registered or allocated. Containers are identified by their position in one
 * vector, while text and values are only ever appended, so indexes and ranges handed out earlier
 * stay valid.
 */
#pragma once

// A small stand-in for the document's arena: a container registry, an
// append-only text buffer counted in Unicode characters and a value store.

#include <algorithm>
#include <utility>
#include <vector>

#include "crdt/oplog/change_block/block_arena.hpp"

namespace vael::crdt::test {

class TestBlockArena : public BlockArena {
 public:
  std::optional<ContainerID> get_container_id(ContainerIdx idx) const override {
    if (idx.to_index() >= containers.size()) return std::nullopt;
    return containers[idx.to_index()];
  }
  // The range is half-open and not checked: start <= end <= values.size() must hold, as it does
  // for ranges returned by alloc_values.
  std::vector<RuvoValue> get_values(std::uint32_t start, std::uint32_t end) const override {
    return {values.begin() + start, values.begin() + end};
  }
  ContainerIdx register_container(const ContainerID& id) override {
    auto it = std::find(containers.begin(), containers.end(), id);
    // Taken before push_back, which may invalidate the iterator. A known id gets its existing
    // index back; a new one gets the old size.
    const auto index = std::uint32_t(it - containers.begin());
    if (it == containers.end()) containers.push_back(id);
    return ContainerIdx::from_index_and_type(index, id.kind());
  }
  TextAllocation alloc_str(std::string_view text) override {
    std::uint32_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. For "é" (0xC3 0xA9)
    // only 0xC3 counts, giving 1 character.
    for (char c : text) chars += (std::uint8_t(c) & 0xC0) != 0x80;
    TextAllocation a{bytes.push_str(text), unicode_len, chars};
    unicode_len += chars;
    return a;
  }
  SliceRange alloc_values(std::vector<RuvoValue> vs) override {
    const auto start = std::uint32_t(values.size());
    for (auto& v : vs) values.push_back(std::move(v));
    return {start, std::uint32_t(values.size())};
  }
  void set_parent(ContainerIdx child, ContainerIdx parent) override { parents.emplace_back(child, parent); }

  std::vector<ContainerID> containers;
  AppendOnlyBytes bytes;
  std::uint32_t unicode_len = 0;
  std::vector<RuvoValue> values;
  std::vector<std::pair<ContainerIdx, ContainerIdx>> parents;
};

}  // namespace vael::crdt::test
