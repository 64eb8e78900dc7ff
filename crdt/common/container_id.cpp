/*
 * Converts container kinds and ids to and from two byte layouts, and to display text and hash
 * input. Known kinds have a different number in each layout, while an Unknown kind carries its own
 * code through both. An id is either a root or a normal one: the methods here test for the root
 * form first and treat what is left as normal. encode pairs with decode and serialize with
 * deserialize, so a layout change must be made on both sides.
 */
#include "crdt/common/container_id.hpp"

#include <cstring>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {
namespace {
// Binary code per ordinal (Text, Map, List, MovableList, Tree, Counter).
constexpr std::uint8_t kBinaryCode[6] = {2, 0, 1, 4, 3, 5};
// Inverse of kBinaryCode, and the two must change together: Text is ordinal 0 with code 2, so
// entry 2 here is Text.
constexpr ContainerType::Kind kFromBinary[6] = {
    ContainerType::Kind::Map, ContainerType::Kind::List, ContainerType::Kind::Text,
    ContainerType::Kind::Tree, ContainerType::Kind::MovableList, ContainerType::Kind::Counter};
// Indexed by ordinal in the order of Kind. Unknown has no entry and must be handled before the
// lookup.
constexpr const char* kNames[6] = {"Text", "Map", "List", "MovableList", "Tree", "Counter"};
}  // namespace

ContainerType ContainerType::unknown(std::uint8_t code) {
  if (code < 6 || code >= 128) vael::fatal("unknown container kind code out of range");
  return ContainerType(Kind::Unknown, code);
}

ContainerType ContainerType::from_binary_code(std::uint8_t code) {
  // Drops the root bit, so 0x82 and 0x02 both give Text. Every byte maps to some kind, so this
  // reader cannot fail.
  code &= 0x7F;
  if (code < 6) return ContainerType(kFromBinary[code]);
  return ContainerType(Kind::Unknown, code);
}

std::optional<ContainerType> ContainerType::from_record_code(std::uint8_t code) {
  // Record codes are the enum ordinals, so a cast is enough. Code 3 means MovableList here but
  // Tree in the binary form.
  if (code < 6) return ContainerType(Kind(code));
  if (code >= 128) return std::nullopt;
  return ContainerType(Kind::Unknown, code);
}

std::uint8_t ContainerType::binary_code() const {
  // Unknown writes back the code it was built with, so an unrecognized kind survives a round trip.
  // Its ordinal, 6, would index past the table.
  return kind_ == Kind::Unknown ? code_ : kBinaryCode[ordinal()];
}
std::uint8_t ContainerType::record_code() const { return kind_ == Kind::Unknown ? code_ : ordinal(); }

std::string ContainerType::name() const {
  if (kind_ == Kind::Unknown) return "Unknown(" + std::to_string(code_) + ")";
  return kNames[ordinal()];
}

ContainerType ContainerID::kind() const {
  return std::visit([](const auto& v) { return v.kind; }, v_);
}

std::string ContainerID::to_string() const {
  if (auto* r = as_root()) return "cid:root-" + std::string(r->name.as_str()) + ":" + r->kind.name();
  auto* n = as_normal();
  return "cid:" + ID{n->peer, n->counter}.to_string() + ":" + n->kind.name();
}

void ContainerID::encode_to(std::vector<std::uint8_t>& out) const {
  if (auto* r = as_root()) {
    // A Map root named "meta" becomes 0x80, then length 4, then the four name bytes.
    out.push_back(std::uint8_t(r->kind.binary_code() | 0x80));
    RecordWriter w(out);
    w.str(r->name.as_str());
    return;
  }
  auto* n = as_normal();
  out.push_back(n->kind.binary_code());
  append_le64(out, n->peer);
  // The cast keeps the bit pattern, so a counter of -1 is stored as four 0xFF bytes and decode
  // casts it back.
  append_le32(out, std::uint32_t(n->counter));
}

std::vector<std::uint8_t> ContainerID::encode() const {
  std::vector<std::uint8_t> out;
  encode_to(out);
  return out;
}

std::optional<ContainerID> ContainerID::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  ContainerType kind = ContainerType::from_binary_code(bytes[0]);
  // The root bit is tested on the raw byte because the kind above no longer holds it.
  if (bytes[0] & 0x80) {
    RecordReader r(bytes.subspan(1));
    auto n = r.varint(10);
    // The name must fill the rest exactly: both a cut-off name and trailing bytes are refused. It
    // is also checked as UTF-8 before being interned.
    if (!n || *n != r.remaining()) return std::nullopt;
    std::string_view name(reinterpret_cast<const char*>(r.rest().data()), r.remaining());
    if (!vael::is_valid_utf8(name)) return std::nullopt;
    return root(InternalString::intern(name), kind);
  }
  // One kind byte, 8 of peer and 4 of counter. The exact size check is what makes the fixed
  // offsets 1 and 9 below valid.
  if (bytes.size() != 13) return std::nullopt;
  return normal(load_le64(bytes.data() + 1), Counter(load_le32(bytes.data() + 9)), kind);
}

void ContainerID::serialize(RecordWriter& w) const {
  if (auto* r = as_root()) {
    // The leading tag separates the two forms, so the kind byte written last needs no root bit.
    w.u64(0);
    w.str(r->name.as_str());
    w.byte(r->kind.record_code());
    return;
  }
  auto* n = as_normal();
  w.u64(1);
  w.u64(n->peer);
  w.i32(n->counter);
  w.byte(n->kind.record_code());
}

std::expected<ContainerID, RecordError> ContainerID::deserialize(RecordReader& r) {
  auto variant = r.varint(5);
  if (!variant) return std::unexpected(variant.error());
  // Shared by both forms, and called only after their other fields because the kind comes last. A
  // missing byte passes on the reader's error, while a code of 128 or more becomes UnknownVariant.
  auto read_kind = [&]() -> std::expected<ContainerType, RecordError> {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    auto k = ContainerType::from_record_code(*b);
    if (!k) return std::unexpected(RecordError::UnknownVariant);
    return *k;
  };
  if (*variant == 0) {
    auto name = r.str();
    if (!name) return std::unexpected(name.error());
    auto kind = read_kind();
    if (!kind) return std::unexpected(kind.error());
    return root(InternalString::intern(*name), *kind);
  }
  if (*variant == 1) {
    auto peer = r.varint(10);
    if (!peer) return std::unexpected(peer.error());
    auto counter = r.zigzag_i32();
    if (!counter) return std::unexpected(counter.error());
    auto kind = read_kind();
    if (!kind) return std::unexpected(kind.error());
    return normal(*peer, *counter, *kind);
  }
  return std::unexpected(RecordError::UnknownVariant);
}

void ContainerID::hash(EngineHasher& h) const {
  // The leading 0 or 1 keeps the two forms apart in the hash. What is hashed must stay in step
  // with equality, or equal ids could land in different buckets.
  if (auto* r = as_root()) {
    h.write_u64(0);
    r->name.hash(h);
    r->kind.hash(h);
    return;
  }
  auto* n = as_normal();
  h.write_u64(1);
  h.write_u64(n->peer);
  h.write_u32(std::uint32_t(n->counter));
  n->kind.hash(h);
}

bool debug_fmt(Formatter& f, ContainerType t) {
  if (t.kind() != ContainerType::Kind::Unknown) return f.write(t.name());
  return DebugTuple(f, "Unknown").field(t.unknown_code()).finish();
}

bool debug_fmt(Formatter& f, const ContainerID& id) {
  // The kind is always compact here, whatever the caller asked for.
  std::string out;
  // Taking the kind from name(), not from its own debug_fmt, is what keeps an Unknown kind on one
  // line.
  if (auto* r = id.as_root()) {
    out = "Root(\"" + std::string(r->name.as_str()) + "\" " + r->kind.name() + ")";
  } else {
    auto* n = id.as_normal();
    out = "Normal(" + n->kind.name() + " " + ID{n->peer, n->counter}.to_string() + ")";
  }
  return f.write(out);
}

}  // namespace vael::crdt
