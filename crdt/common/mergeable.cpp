/*
 * Derives the ID of a map's child container from the parent, the key and the child's kind, so
 * equal inputs give the same container. The map slot holds a small binary marker, and
 * resolve_mergeable_marker verifies it and replaces it with the computed child ID. That ID is a
 * root container whose name spells the path: a prefix, the parent's path, '>' and the escaped key.
 * mergeable_parent_container_id walks one step back up by splitting that name at its last
 * separator. Writing and parsing must therefore agree on the escapes and number forms.
 */
#include "crdt/common/mergeable.hpp"

#include <array>

#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

constexpr std::string_view kMarkerSeed = "ruvo.mergeable.marker.v1";
constexpr std::uint8_t kMarkerMagic[4] = {0x00, 0x52, 0x4D, 0x01};
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

// Each entry is one byte value pushed through eight shift steps of the reflected CRC-32
// polynomial, which lets crc32_iso_hdlc handle a whole byte with one lookup.
std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// Covers the parent and key as well as the kind code, which ties a marker to its slot: the same
// bytes under another key fail the check unless the checksums happen to collide. Changing the
// seed, the field order or the encoding invalidates markers already stored.
std::uint32_t marker_checksum(const ContainerID& parent, std::string_view key, std::uint8_t code) {
  std::vector<std::uint8_t> buf(kMarkerSeed.begin(), kMarkerSeed.end());
  RecordWriter w(buf);
  w.bytes(parent.encode());
  w.str(key);
  w.byte(code);
  return crc32_iso_hdlc(buf);
}

std::string base36(std::uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    // Digits come out lowest first, hence the insertion at the front: 42 gives '6', then '1', so
    // "16".
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

bool starts_with_prefix(std::string_view s) { return s.substr(0, kMergeablePrefix.size()) == kMergeablePrefix; }

// Base-36 lower-case digits, no leading zeros, at most `max`.
std::optional<std::uint64_t> parse_base36(std::string_view s, std::uint64_t max) {
  // Refusing leading zeros leaves each number a single spelling, so two different names cannot
  // denote the same parent.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = kDigits.find(c);
    if (d == std::string_view::npos) return std::nullopt;
    // Tests v * 36 + d > max without computing a product that could overflow. It relies on max
    // being at least 35, the largest digit, which holds for the limits passed in this file.
    if (v > (max - d) / 36) return std::nullopt;
    v = v * 36 + d;
  }
  return v;
}

// Position of the first (or last) '>' not escaped by a backslash.
std::optional<std::size_t> unescaped_gt(std::string_view s, bool last) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skipping the character after a backslash keeps an escaped '>' from counting as a separator:
    // in a\>b>c the first match is position 4, not 2.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '>') {
      found = i;
      if (!last) return found;
    }
  }
  return found;
}

// Inverse of escape_mergeable_segment. A trailing backslash or an unknown escape gives nullopt
// rather than a guessed text.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out.push_back('\\'); break;
      case '>': out.push_back('>'); break;
      case 's': out.push_back('/'); break;
      case '0': out.push_back('\0'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

struct PeerCounter {
  PeerID peer;
  Counter counter;
};

std::optional<PeerCounter> parse_peer_segment(std::string_view seg) {  // seg without the '@'
  auto colon = seg.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto peer = parse_base36(seg.substr(0, colon), UINT64_MAX);
  if (!peer) return std::nullopt;
  std::string_view c = seg.substr(colon + 1);
  bool neg = !c.empty() && c[0] == '-';
  if (neg) c.remove_prefix(1);
  // The negative side allows one more, so the lowest Counter, -2147483648, can be read back. "-0"
  // is refused below as a second spelling of zero. For example, "16:-5" gives peer 42 and counter
  // -5.
  auto mag = parse_base36(c, neg ? 2147483648ull : 2147483647ull);
  if (!mag || (neg && *mag == 0)) return std::nullopt;
  std::int64_t v = neg ? -std::int64_t(*mag) : std::int64_t(*mag);
  return PeerCounter{*peer, Counter(v)};
}

// Accepts fewer escapes than valid_key_part: those for '/' and NUL are refused, since a root name
// holding either character is not accepted as a parent.
bool valid_root_name_segment(std::string_view name) {  // escaped, after '$'
  if (name.empty() || starts_with_prefix(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= name.size() || (name[i + 1] != '>' && name[i + 1] != '\\')) return false;
      ++i;
    }
  }
  return true;
}

// An unescaped '>' passes on purpose, because the part after the first separator may hold several
// nested keys, as in "b>c".
bool valid_key_part(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '\0' || c == '/') return false;
    if (c == '\\') {
      if (i + 1 >= key.size()) return false;
      char n = key[i + 1];
      if (n != '>' && n != '\\' && n != 's' && n != '0') return false;
      ++i;
    }
  }
  return true;
}

std::string parent_path(const ContainerID& parent) {
  if (auto* n = parent.as_normal()) {
    // Negating in 64 bits keeps the lowest Counter value from overflowing.
    std::int64_t c = n->counter;
    std::uint64_t mag = c < 0 ? std::uint64_t(-c) : std::uint64_t(c);
    return "@" + base36(n->peer) + ":" + (c < 0 ? "-" : "") + base36(mag);
  }
  std::string_view name = parent.as_root()->name.as_str();
  // A parent that is itself a mergeable child contributes its path without the prefix, so nesting
  // extends one path: key "b" under root "a" gives "$a>b", and key "c" under that gives "$a>b>c".
  if (starts_with_prefix(name) && is_mergeable_child_name(name.substr(kMergeablePrefix.size())))
    return std::string(name.substr(kMergeablePrefix.size()));
  return "$" + escape_mergeable_segment(name);
}

}  // namespace

std::uint32_t crc32_iso_hdlc(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  static const auto table = make_crc_table();
  // Inverting on entry and exit lets a caller pass an earlier result as crc to continue over the
  // next bytes, as if both pieces were one buffer.
  crc = ~crc;
  for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string escape_mergeable_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '>': out += "\\>"; break;
      // Slash and NUL become letter and digit codes, so neither appears raw in the resulting name.
      case '/': out += "\\s"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

RuvoValue mergeable_marker_value(const ContainerID& parent, std::string_view key, ContainerType kind) {
  std::uint8_t code = kind.binary_code();
  // Only the low three bytes are stored, highest first: a checksum of 0x12345678 is written as 34
  // 56 78.
  std::uint32_t sum = marker_checksum(parent, key, code);
  return RuvoValue::from_binary({kMarkerMagic[0], kMarkerMagic[1], kMarkerMagic[2], kMarkerMagic[3], code,
                                 std::uint8_t(sum >> 16), std::uint8_t(sum >> 8), std::uint8_t(sum)});
}

std::optional<ContainerType> check_mergeable_marker(const ContainerID& parent, std::string_view key,
                                                    const RuvoValue& value) {
  auto* bin = value.as_binary();
  // The exact size is checked before any byte is read. Each mismatch from here on returns nullopt,
  // which makes resolve_mergeable_marker hand the value back unchanged.
  if (!bin || bin->bytes().size() != 8) return std::nullopt;
  auto b = bin->bytes();
  if (!std::equal(b.begin(), b.begin() + 4, kMarkerMagic)) return std::nullopt;
  if (b[4] > 5) return std::nullopt;
  std::uint32_t sum = marker_checksum(parent, key, b[4]) & 0xFFFFFF;
  std::uint32_t stored = (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
  if (sum != stored) return std::nullopt;
  return ContainerType::from_binary_code(b[4]);
}

ContainerID mergeable_child_container_id(const ContainerID& parent, std::string_view key, ContainerType kind) {
  if (parent.kind() != ContainerType::Kind::Map) vael::fatal("mergeable child parent must be a map");
  std::string name(kMergeablePrefix);
  name += parent_path(parent);
  name += ">";
  // Escaping keeps a '>' inside the key from being read as another nesting level. The kind is not
  // part of the name; it travels in the ID.
  name += escape_mergeable_segment(key);
  return ContainerID::root(InternalString::intern(name), kind);
}

RuvoValue resolve_mergeable_marker(const ContainerID& parent, std::string_view key, RuvoValue value) {
  if (auto kind = check_mergeable_marker(parent, key, value))
    return RuvoValue::from_container(mergeable_child_container_id(parent, key, *kind));
  return value;
}

bool is_mergeable_child_name(std::string_view path) {
  // The first separator ends the outermost parent, whose leading '@' or '$' tells a normal
  // container from a root; everything after it is checked as keys.
  auto gt = unescaped_gt(path, false);
  if (!gt || *gt == 0) return false;
  std::string_view root = path.substr(0, *gt);
  std::string_view key = path.substr(*gt + 1);
  if (root[0] == '@') {
    if (!parse_peer_segment(root.substr(1))) return false;
  } else if (root[0] == '$') {
    if (!valid_root_name_segment(root.substr(1))) return false;
  } else {
    return false;
  }
  return valid_key_part(key);
}

bool is_mergeable_root_name(const ContainerID& id) {
  auto* r = id.as_root();
  if (!r) return false;
  std::string_view name = r->name.as_str();
  return name.size() >= 5 && starts_with_prefix(name) && is_mergeable_child_name(name.substr(kMergeablePrefix.size()));
}

std::optional<MergeableParent> mergeable_parent_container_id(const ContainerID& child) {
  auto* r = child.as_root();
  if (!r || !starts_with_prefix(r->name.as_str())) return std::nullopt;
  std::string_view path = r->name.as_str().substr(kMergeablePrefix.size());
  if (!is_mergeable_child_name(path)) return std::nullopt;
  auto last = unescaped_gt(path, true);
  if (!last) return std::nullopt;
  auto key = unescape(path.substr(*last + 1));
  if (!key) return std::nullopt;
  std::string_view ppath = path.substr(0, *last);
  const ContainerType map = ContainerType::Kind::Map;
  // Must come before the '@' and '$' cases, because a nested path starts with those too. For
  // "$a>b>c" the key is "c" and the parent is the mergeable root for "$a>b". The parent's kind is
  // always Map, as mergeable_child_container_id accepts no other.
  if (unescaped_gt(ppath, false)) {
    return MergeableParent{ContainerID::root(InternalString::intern(std::string(kMergeablePrefix) + std::string(ppath)), map),
                           std::move(*key), r->kind};
  }
  if (ppath.empty()) return std::nullopt;
  if (ppath[0] == '@') {
    auto pc = parse_peer_segment(ppath.substr(1));
    if (!pc) return std::nullopt;
    return MergeableParent{ContainerID::normal(pc->peer, pc->counter, map), std::move(*key), r->kind};
  }
  if (ppath[0] == '$') {
    auto name = unescape(ppath.substr(1));
    // Checked again on the unescaped text, since decoding can produce characters or a prefix that
    // the escaped form did not show.
    if (!name || name->empty() || starts_with_prefix(*name) || name->find('\0') != std::string::npos ||
        name->find('/') != std::string::npos)
      return std::nullopt;
    return MergeableParent{ContainerID::root(InternalString::intern(*name), map), std::move(*key), r->kind};
  }
  return std::nullopt;
}

}  // namespace vael::crdt
