#pragma once

// Notes as the multi-device tests and benchmarks write them: each edit
// appends one line to the body, so concurrent edits stay whole lines and a
// merged note reads back as the set of its edits.

#include <string>
#include <string_view>
#include <vector>

#include "core/note/note_doc.hpp"

namespace vael::core::testing {

// REQUIRES `line` holds no newline.
inline Result<void> append_line(NoteDoc& doc, std::string_view line) {
  return doc.set_body(doc.body() + std::string(line) + "\n");
}

// The body's non-empty lines, in text order.
inline std::vector<std::string> body_lines(const NoteDoc& doc) {
  std::vector<std::string> out;
  const std::string body = doc.body();
  for (std::size_t at = 0; at < body.size();) {
    auto nl = body.find('\n', at);
    if (nl == std::string::npos) nl = body.size();
    if (nl > at) out.push_back(body.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace vael::core::testing
