/*
 * Looks up the expand byte of a style key, reporting a miss as none without falling back on the
 * map's default, and builds the starting table.
 */
#include "crdt/container/richtext/style_config.hpp"

namespace vael::crdt {

std::optional<TextStyleInfo> StyleConfigMap::get(const InternalString& key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return TextStyleInfo{it->second};
}

StyleConfigMap default_style_config() {
  StyleConfigMap m;
  for (const char* k : {"bold", "italic", "underline"}) m.insert(k, 1);
  for (const char* k : {"link", "highlight", "comment", "code"}) m.insert(k, 3);
  return m;
}

}  // namespace vael::crdt
