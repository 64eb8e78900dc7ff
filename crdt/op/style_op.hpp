#pragma once

// A style over a range of rich text: one operation naming a key, a value and
// how the range grows when text is typed at its edges. Created once per
// style and shared: both anchors in the rope and every style run it covers
// hold the same object, so it is immutable after creation.

#include <cstdint>
#include <memory>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"

namespace vael::crdt {

// The expand byte of a style. Bit 0 is set in every configured value but
// nothing here reads it; bits 3..7 travel along uninterpreted.
struct TextStyleInfo {
  static constexpr std::uint8_t kExpandBefore = 0x02;
  static constexpr std::uint8_t kExpandAfter = 0x04;

  std::uint8_t data = 0;

  // Text typed directly before the Start anchor joins the style.
  bool expand_before() const { return (data & kExpandBefore) != 0; }
  // Text typed directly after the End anchor joins the style.
  bool expand_after() const { return (data & kExpandAfter) != 0; }
  friend bool operator==(const TextStyleInfo&, const TextStyleInfo&) = default;
};

struct StyleOp {
  Lamport lamport = 0;
  PeerID peer = 0;
  Counter cnt = 0;
  InternalString key;
  RuvoValue value;
  TextStyleInfo info;

  ID id() const { return {peer, cnt}; }
  // Same style by content: every field equal, the value structurally.
  bool same_as(const StyleOp& o) const {
    return lamport == o.lamport && peer == o.peer && cnt == o.cnt && key == o.key && value == o.value &&
           info == o.info;
  }
  // A null or false value clears its key; such a style never takes text
  // typed in front of its Start anchor.
  bool clears_key() const {
    if (value.is_null()) return true;
    const bool* b = value.as_bool();
    return b && !*b;
  }
};

using StyleOpRef = std::shared_ptr<const StyleOp>;

// Same object, or the same style by content.
inline bool same_style(const StyleOp& a, const StyleOp& b) { return &a == &b || a.same_as(b); }

bool debug_fmt(Formatter& f, const TextStyleInfo& v);  // TextStyleInfo { data, expand_before, expand_after }
bool debug_fmt(Formatter& f, const StyleOp& v);

}  // namespace vael::crdt
