#pragma once

// The check an import makes of the changes it appended before the state
// follows them: every element an op names by id (a deletion's targets, a
// moved or replaced list element, a tree node and its new parent) must
// exist at the op's version. A peer's change that breaks this would reach
// the broken-invariant checks of the diff calculation or of the state.

#include <optional>

#include "crdt/common/error.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {

// DecodeDataCorruptionError for the first change past `before` that names
// an element its version does not hold; none when all are sound. Runs
// under the op-log lock.
std::optional<CrdtError> check_appended_changes(const OpLog& oplog, const VersionVector& before);

}  // namespace vael::crdt
