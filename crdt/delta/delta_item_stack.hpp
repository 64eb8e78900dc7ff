#pragma once

// The items of a flat list delta, taken from the front a bounded number of
// units at a time (while a state's event walks its own elements beside
// them). Past the last item the delta keeps everything: an unbounded
// retain.

#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/delta/seq_delta.hpp"

namespace vael::crdt {

class DeltaItemStack {
 public:
  // `items` in delta order.
  explicit DeltaItemStack(std::vector<SeqDeltaItem> items);

  // The next item, at most `limit` units of it (none: the whole item); the
  // rest stays for the next take. An empty stack gives Retain of
  // UINT64_MAX every time. Splitting an insert of a single value is fatal:
  // only arena ranges split.
  SeqDeltaItem take(std::optional<std::uint64_t> limit = std::nullopt);
  bool empty() const { return items_.empty(); }

 private:
  std::vector<SeqDeltaItem> items_;  // reversed: the next item is the last
};

}  // namespace vael::crdt
