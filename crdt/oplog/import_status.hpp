#pragma once

// What an import applied and what it had to file for later, per peer as
// half-open counter ranges; the document's import hands it to its caller.

#include <optional>
#include <unordered_map>
#include <utility>

#include "crdt/common/ids.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

// Per peer a half-open counter range [first, second).
using PeerRangeMap = std::unordered_map<PeerID, std::pair<Counter, Counter>, PeerIdHash>;

struct ImportStatus {
  PeerRangeMap applied;                // appended by this call, released changes included
  std::optional<PeerRangeMap> pending;  // of this batch, not applicable when first seen; none when empty
};

}  // namespace vael::crdt
