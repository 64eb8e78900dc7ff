#pragma once

// Container kinds and container ids.
//
// Binary form (state-store keys, mergeable checksums):
//   Normal: [kind code, bit 7 clear][peer u64 LE][counter i32 LE]  = 13 bytes
//   Root:   [kind code | 0x80][LEB128 name length][name UTF-8]
// Record form (inside serialized values):
//   Root:   varint 0, string name, kind record code (1 byte)
//   Normal: varint 1, varint peer, zigzag counter, kind record code (1 byte)
// Kind codes of 128 and above are refused when read: they cannot be told
// apart from the root bit of the binary form.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/engine_hash.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/record_codec.hpp"

namespace vael::crdt {

class RuvoValue;

class ContainerType {
 public:
  enum class Kind : std::uint8_t { Text, Map, List, MovableList, Tree, Counter, Unknown };

  constexpr ContainerType(Kind k = Kind::Text) : kind_(k), code_(0) {}  // NOLINT: implicit
  // An unknown kind. REQUIRES: 6 <= code < 128 (a smaller code names a known
  // kind, a larger one collides with the root bit); fatal otherwise.
  static ContainerType unknown(std::uint8_t code);

  // Readers: below 6 the known kind, otherwise Unknown. The binary reader
  // ignores bit 7; the record reader refuses codes of 128 and above.
  static ContainerType from_binary_code(std::uint8_t code);
  static std::optional<ContainerType> from_record_code(std::uint8_t code);

  Kind kind() const { return kind_; }
  std::uint8_t ordinal() const { return std::uint8_t(kind_); }
  std::uint8_t unknown_code() const { return code_; }
  std::uint8_t binary_code() const;
  std::uint8_t record_code() const;
  std::string name() const;  // "Text", ..., "Unknown(9)"
  // The value of a fresh container. REQUIRES: not Unknown (fatal).
  RuvoValue default_value() const;

  friend bool operator==(ContainerType a, ContainerType b) { return a.kind_ == b.kind_ && a.code_ == b.code_; }
  friend auto operator<=>(ContainerType a, ContainerType b) {
    return std::pair(a.kind_, a.code_) <=> std::pair(b.kind_, b.code_);
  }
  void hash(EngineHasher& h) const {
    h.write_u8(ordinal());
    if (kind_ == Kind::Unknown) h.write_u8(code_);
  }

 private:
  constexpr ContainerType(Kind k, std::uint8_t code) : kind_(k), code_(code) {}
  Kind kind_;
  std::uint8_t code_;  // only for Unknown
};

class ContainerID {
 public:
  struct Root {
    InternalString name;
    ContainerType kind;
    friend bool operator==(const Root&, const Root&) = default;
  };
  struct Normal {
    PeerID peer = 0;
    Counter counter = 0;
    ContainerType kind;
    friend bool operator==(const Normal&, const Normal&) = default;
  };

  ContainerID() : v_(Root{}) {}
  static ContainerID root(InternalString name, ContainerType kind) { return ContainerID(Root{std::move(name), kind}); }
  static ContainerID normal(PeerID peer, Counter counter, ContainerType kind) {
    return ContainerID(Normal{peer, counter, kind});
  }
  static ContainerID normal(ID id, ContainerType kind) { return normal(id.peer, id.counter, kind); }

  bool is_root() const { return std::holds_alternative<Root>(v_); }
  bool is_normal() const { return !is_root(); }
  const Root* as_root() const { return std::get_if<Root>(&v_); }
  const Normal* as_normal() const { return std::get_if<Normal>(&v_); }
  ContainerType kind() const;

  // "cid:root-meta:Map" / "cid:7@42:Text".
  std::string to_string() const;

  std::vector<std::uint8_t> encode() const;
  void encode_to(std::vector<std::uint8_t>& out) const;
  // Fails with CrdtError::DecodeError("Decode container id failed") as an
  // error flag; the caller builds the error (see error.hpp).
  static std::optional<ContainerID> decode(std::span<const std::uint8_t> bytes);

  void serialize(RecordWriter& w) const;
  [[nodiscard]] static std::expected<ContainerID, RecordError> deserialize(RecordReader& r);

  friend bool operator==(const ContainerID&, const ContainerID&) = default;
  void hash(EngineHasher& h) const;

 private:
  explicit ContainerID(std::variant<Root, Normal> v) : v_(std::move(v)) {}
  std::variant<Root, Normal> v_;
};

struct ContainerIDHash {
  std::size_t operator()(const ContainerID& c) const {
    EngineHasher h;
    c.hash(h);
    return std::size_t(h.finish());
  }
};

bool debug_fmt(Formatter& f, ContainerType t);
bool debug_fmt(Formatter& f, const ContainerID& id);  // Root("meta" Map) / Normal(Text 7@42)

}  // namespace vael::crdt

template <>
struct std::hash<vael::crdt::ContainerID> : vael::crdt::ContainerIDHash {};
