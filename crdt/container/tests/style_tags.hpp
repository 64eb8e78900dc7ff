#pragma once

// Style sets that tests tell apart by one number: one op of a key whose
// value is that number.

#include <cstdint>
#include <memory>

#include "crdt/container/richtext/styles.hpp"

namespace vael::crdt {

inline StyleOpRef tag_style(const char* key, std::int64_t v) {
  return std::make_shared<const StyleOp>(StyleOp{1, 1, 0, InternalString(key), RuvoValue::from_i64(v), TextStyleInfo{1}});
}

inline Styles tagged_styles(std::int64_t v, const char* key = "k") {
  Styles s;
  s.add(tag_style(key, v));
  return s;
}

// The number of a tagged set's key.
inline std::int64_t style_tag(const Styles& s, const char* key = "k") {
  return *s.to_value_map().at(InternalString(key)).value.as_i64();
}

}  // namespace vael::crdt
