#pragma once

// What encoding and decoding a change block need of the document's shared
// arena (its container registry, text bytes and value storage). The
// document's arena implements this; the codec holds no state of its own
// between blocks. Calls come from the thread that encodes or decodes; the
// arena takes its own locks.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crdt/common/append_only_bytes.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/common/value.hpp"
#include "crdt/op/container_idx.hpp"
#include "crdt/op/list_op.hpp"

namespace vael::crdt {

// Text appended to the arena: its bytes and its place in Unicode characters.
struct TextAllocation {
  BytesSlice slice;
  std::uint32_t unicode_start = 0;
  std::uint32_t unicode_len = 0;
};

class BlockArena {
 public:
  virtual ~BlockArena() = default;

  // Encoding. The id of a registered container (none: not registered).
  virtual std::optional<ContainerID> get_container_id(ContainerIdx idx) const = 0;
  // A copy of the values in [start, end) of the value storage.
  virtual std::vector<RuvoValue> get_values(std::uint32_t start, std::uint32_t end) const = 0;

  // Decoding. Lookup-or-insert of a container.
  virtual ContainerIdx register_container(const ContainerID& id) = 0;
  // Appends UTF-8 text (valid: checked by the caller).
  virtual TextAllocation alloc_str(std::string_view text) = 0;
  // Appends values; their range in the value storage.
  virtual SliceRange alloc_values(std::vector<RuvoValue> values) = 0;
  // Records `parent` as the parent of `child` (a container an op stores as a value).
  virtual void set_parent(ContainerIdx child, ContainerIdx parent) = 0;
};

}  // namespace vael::crdt
