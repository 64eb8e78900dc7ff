#pragma once

// The engine's stop for bookkeeping it should never find broken (a missing
// node, an arena count gone wrong): the text carries one fixed prefix, so a
// log tells these apart from the named invariants that call vael::fatal
// with a text of their own.

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vael::crdt {

inline constexpr std::string_view kInternalError = "internal error: entered unreachable code";

// Stops with the bare prefix.
[[noreturn]] inline void internal_error() { vael::fatal(kInternalError); }
// Stops with "<prefix>: <what>".
[[noreturn]] inline void internal_error(std::string_view what) {
  std::string text(kInternalError);
  text += ": ";
  text += what;
  vael::fatal(text);
}

}  // namespace vael::crdt
