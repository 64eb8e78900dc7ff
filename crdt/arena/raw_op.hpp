#pragma once

// A local op as a transaction builds it, before the shared arena takes its
// text and values: inserted values and text are still owned here, every
// other content already has its final form.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "crdt/common/ids.hpp"
#include "crdt/common/value.hpp"
#include "crdt/op/container_idx.hpp"
#include "crdt/op/content.hpp"
#include "crdt/op/list_op.hpp"

namespace vael::crdt {

// Values inserted into a list or movable list at `pos`.
struct RawListInsert {
  std::vector<RuvoValue> values;
  std::uint32_t pos = 0;
};

// Text inserted at `pos`; `unicode_len` is its length in characters.
struct RawTextInsert {
  std::string text;
  std::uint32_t unicode_len = 0;
  std::uint32_t pos = 0;
};

// Map sets, list ops other than inserts (a ListOp that already is an
// insert passes through unchanged), tree ops, and future contents (counter
// increments and ops of unknown kinds).
using RawOpContent =
    std::variant<MapSet, RawListInsert, RawTextInsert, ListOp, std::shared_ptr<const TreeOp>, FutureContent>;

// GCC 12 reads the inactive member of a moved variant or optional as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct RawOp {
  Counter counter = 0;
  ContainerIdx container;
  RawOpContent content;
};
#pragma GCC diagnostic pop

}  // namespace vael::crdt
