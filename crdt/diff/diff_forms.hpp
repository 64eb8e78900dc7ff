#pragma once

// Diagnostic forms of a diff entry's slot (None, Internal(raw), External(resolved))
// and of the versions a calculation compares.

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/diff/raw_diff.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, const DiffSlot& d);             // None / Internal(..) / External(..)
bool debug_fmt(Formatter& f, const DiffCalcVersionInfo& v);  // DiffCalcVersionInfo { from_vv, .. }

}  // namespace vael::crdt
