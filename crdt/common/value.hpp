#pragma once

// The engine's value and its serialized form (compact record encoding):
//
//   tag (LEB128, one byte)  payload
//   0 Null                  -
//   1 Bool                  1 byte, 0 or 1
//   2 Double                8 bytes IEEE 754 binary64, little-endian
//   3 I64                   zigzag LEB128
//   4 String                LEB128 length, UTF-8 bytes
//   5 List                  LEB128 count, that many values
//   6 Map                   LEB128 count, that many (string key, value)
//   7 Container             container id record form
//   8 Binary                LEB128 length, bytes
//
// Note the tags differ from the variant ordinals (Binary is ordinal 4).
// The reader bounds nesting depth and never reserves for more elements than
// the remaining input could hold.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/engine_hash.hpp"
#include "crdt/common/record_codec.hpp"

namespace vael::crdt {

class RuvoValue;

// Shared, immutable-while-shared payloads. Copies share; make_mut copies
// first when another handle holds the payload.
struct RuvoBinaryValue {
  std::shared_ptr<const std::vector<std::uint8_t>> p;
  std::span<const std::uint8_t> bytes() const { return *p; }
};
struct RuvoStringValue {
  std::shared_ptr<const std::string> p;
  std::string_view str() const { return *p; }
  std::string unwrap_or_clone() &&;
};
struct RuvoListValue {
  std::shared_ptr<std::vector<RuvoValue>> p;
  static RuvoListValue make(std::vector<RuvoValue> v);
  const std::vector<RuvoValue>& get() const;
  std::vector<RuvoValue>& make_mut();
  std::vector<RuvoValue> unwrap_or_clone() &&;
};
using ValueMap = std::unordered_map<std::string, RuvoValue>;
struct RuvoMapValue {
  std::shared_ptr<ValueMap> p;
  static RuvoMapValue make(ValueMap m);
  const ValueMap& get() const;
  ValueMap& make_mut();
};

class RuvoValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Double, I64, Binary, String, List, Map, Container };

  RuvoValue() = default;  // Null
  RuvoValue(const RuvoValue&) = default;
  RuvoValue(RuvoValue&&) = default;
  RuvoValue& operator=(const RuvoValue&) = default;
  RuvoValue& operator=(RuvoValue&&) = default;
  // Nested lists and maps are freed level by level, so a value of any depth
  // (a deep tree's) goes without deep recursion.
  ~RuvoValue() {
    if (holds_nested()) release_nested();
  }
  static RuvoValue null() { return {}; }
  static RuvoValue from_bool(bool b) { return RuvoValue(b); }
  static RuvoValue from_double(double d) { return RuvoValue(d); }
  static RuvoValue from_i64(std::int64_t v) { return RuvoValue(v); }
  static RuvoValue from_string(std::string s);
  static RuvoValue from_binary(std::vector<std::uint8_t> b);
  static RuvoValue from_list(std::vector<RuvoValue> v);
  static RuvoValue from_map(ValueMap m);
  static RuvoValue from_container(ContainerID id) { return RuvoValue(std::move(id)); }

  Kind kind() const { return Kind(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const RuvoBinaryValue* as_binary() const { return std::get_if<RuvoBinaryValue>(&v_); }
  const RuvoStringValue* as_string() const { return std::get_if<RuvoStringValue>(&v_); }
  const RuvoListValue* as_list() const { return std::get_if<RuvoListValue>(&v_); }
  RuvoListValue* as_list() { return std::get_if<RuvoListValue>(&v_); }
  const RuvoMapValue* as_map() const { return std::get_if<RuvoMapValue>(&v_); }
  RuvoMapValue* as_map() { return std::get_if<RuvoMapValue>(&v_); }
  const ContainerID* as_container() const { return std::get_if<ContainerID>(&v_); }

  friend bool operator==(const RuvoValue& a, const RuvoValue& b);
  void hash(EngineHasher& h) const;

  void serialize_to_vec(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> serialize() const {
    std::vector<std::uint8_t> out;
    serialize_to_vec(out);
    return out;
  }
  // Reads one value from outside data. Nesting past kMaxDepth is TooDeep.
  [[nodiscard]] static std::expected<RuvoValue, RecordError> deserialize(RecordReader& r);
  static std::expected<RuvoValue, RecordError> deserialize(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static std::expected<std::vector<RuvoValue>, RecordError> deserialize_list(RecordReader& r);

  static constexpr int kMaxDepth = 128;
  static constexpr std::size_t kListReserveCap = 43690;
  static constexpr std::size_t kMapReserveCap = 21845;
  static constexpr std::size_t kBinaryReserveCap = 1048576;

 private:
  template <class T>
  explicit RuvoValue(T v) : v_(std::move(v)) {}
  [[nodiscard]] static std::expected<RuvoValue, RecordError> read(RecordReader& r, int depth);
  bool holds_nested() const {  // a list or map payload, not a moved-from one
    if (const auto* l = std::get_if<RuvoListValue>(&v_)) return l->p != nullptr;
    if (const auto* m = std::get_if<RuvoMapValue>(&v_)) return m->p != nullptr;
    return false;
  }
  void release_nested();
  // A list's count and items, the items one level below `depth`.
  [[nodiscard]] static std::expected<std::vector<RuvoValue>, RecordError> read_items(RecordReader& r, int depth);

  std::variant<std::monostate, bool, double, std::int64_t, RuvoBinaryValue, RuvoStringValue, RuvoListValue,
               RuvoMapValue, ContainerID>
      v_;
};

inline const std::vector<RuvoValue>& RuvoListValue::get() const { return *p; }
inline const ValueMap& RuvoMapValue::get() const { return *p; }

struct RuvoValueHash {
  std::size_t operator()(const RuvoValue& v) const {
    EngineHasher h;
    v.hash(h);
    return std::size_t(h.finish());
  }
};

// A map keyed by interned strings turned into a plain value map; none when empty.
std::optional<ValueMap> interned_map_to_value_map(const std::unordered_map<InternalString, RuvoValue>& m);

// A tree node's position among its siblings: shared immutable bytes.
class FractionalIndex {
 public:
  FractionalIndex();  // the shared default, the one byte 0x80
  static FractionalIndex from_vec(std::vector<std::uint8_t> bytes);
  std::span<const std::uint8_t> bytes() const { return *p_; }
  std::string to_string() const;  // upper-case hex, no separators
  friend bool operator==(const FractionalIndex& a, const FractionalIndex& b) { return *a.p_ == *b.p_; }

 private:
  explicit FractionalIndex(std::shared_ptr<const std::vector<std::uint8_t>> p) : p_(std::move(p)) {}
  std::shared_ptr<const std::vector<std::uint8_t>> p_;
};

bool debug_fmt(Formatter& f, const RuvoValue& v);
bool debug_fmt(Formatter& f, const RuvoBinaryValue& v);
bool debug_fmt(Formatter& f, const RuvoStringValue& v);
bool debug_fmt(Formatter& f, const RuvoListValue& v);
bool debug_fmt(Formatter& f, const RuvoMapValue& v);
bool debug_fmt(Formatter& f, const FractionalIndex& v);

}  // namespace vael::crdt
