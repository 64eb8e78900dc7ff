#pragma once

// A document's style configuration: the expand byte of each style key, and
// an optional default byte for keys not listed.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "crdt/common/internal_string.hpp"
#include "crdt/op/style_op.hpp"

namespace vael::crdt {

class StyleConfigMap {
 public:
  static constexpr std::uint8_t kNoDefault = 0xFF;

  void insert(InternalString key, std::uint8_t expand) { map_[std::move(key)] = expand; }
  // The configured byte of a key; none when the key has no configuration.
  std::optional<TextStyleInfo> get(const InternalString& key) const;
  void set_default(std::optional<std::uint8_t> expand) { default_ = expand ? *expand : kNoDefault; }
  std::optional<TextStyleInfo> get_default() const {
    if (default_ == kNoDefault) return std::nullopt;
    return TextStyleInfo{default_};
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<InternalString, std::uint8_t, InternalStringHash> map_;
  std::uint8_t default_ = kNoDefault;
};

// What every new document starts with: bold, italic and underline do not
// grow (1); link, highlight, comment and code grow at their start (3).
StyleConfigMap default_style_config();

}  // namespace vael::crdt
