/*
 * Implements the engine's tagged value: building, sharing, comparing, hashing, encoding and
 * printing it, plus the byte string that places a tree node. Strings, bytes, lists and maps sit
 * behind shared pointers, so copying a value shares its payload, and list and map writers call
 * make_mut to get a private one first. serialize_to_vec and read mirror each other tag by tag, so
 * a change to one needs its twin in the other. Equality and hash are likewise a pair and must
 * agree on doubles and on map order.
 */
#include "crdt/common/value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt {

// A movable list and a tree start as an empty list, like a plain list. An unknown kind has no
// value to give and ends in the fatal call.
RuvoValue ContainerType::default_value() const {
  switch (kind()) {
    case Kind::Text: return RuvoValue::from_string("");
    case Kind::Map: return RuvoValue::from_map({});
    case Kind::List:
    case Kind::MovableList:
    case Kind::Tree: return RuvoValue::from_list({});
    case Kind::Counter: return RuvoValue::from_double(0.0);
    case Kind::Unknown: break;
  }
  vael::fatal("unknown container kind has no empty value");
}

// The only holder moves the string out; with other holders it is copied and theirs stays intact.
// Either way this handle ends empty, and p must be set on entry.
std::string RuvoStringValue::unwrap_or_clone() && {
  std::string out = p.use_count() == 1 ? std::move(const_cast<std::string&>(*p)) : *p;
  p.reset();
  return out;
}

RuvoListValue RuvoListValue::make(std::vector<RuvoValue> v) {
  return {std::make_shared<std::vector<RuvoValue>>(std::move(v))};
}
// With two holders, this handle gets its own vector and the other keeps the old one. The copy is
// one level deep: nested lists and maps stay shared until their own make_mut.
std::vector<RuvoValue>& RuvoListValue::make_mut() {
  if (p.use_count() != 1) p = std::make_shared<std::vector<RuvoValue>>(*p);
  return *p;
}
std::vector<RuvoValue> RuvoListValue::unwrap_or_clone() && {
  std::vector<RuvoValue> out = p.use_count() == 1 ? std::move(*p) : *p;
  p.reset();
  return out;
}

RuvoMapValue RuvoMapValue::make(ValueMap m) { return {std::make_shared<ValueMap>(std::move(m))}; }
// Take the reference anew after the handle has been copied: writing through an old one would
// change the copy's map too.
ValueMap& RuvoMapValue::make_mut() {
  if (p.use_count() != 1) p = std::make_shared<ValueMap>(*p);
  return *p;
}

RuvoValue RuvoValue::from_string(std::string s) {
  return RuvoValue(RuvoStringValue{std::make_shared<const std::string>(std::move(s))});
}
RuvoValue RuvoValue::from_binary(std::vector<std::uint8_t> b) {
  return RuvoValue(RuvoBinaryValue{std::make_shared<const std::vector<std::uint8_t>>(std::move(b))});
}
RuvoValue RuvoValue::from_list(std::vector<RuvoValue> v) { return RuvoValue(RuvoListValue::make(std::move(v))); }
RuvoValue RuvoValue::from_map(ValueMap m) { return RuvoValue(RuvoMapValue::make(std::move(m))); }

void RuvoValue::release_nested() {
  // Moves the nested children of a payload this value alone holds onto a
  // list; each is then freed after handing its own over, so no destructor
  // runs more than a level deep. A shared payload only loses a reference.
  std::vector<RuvoValue> pending;
  // A count of one means no other handle can see the children, so they may be moved out. Scalars
  // and strings stay put, as they free without nesting.
  auto take = [&pending](RuvoValue& v) {
    auto grab = [&pending](RuvoValue& x) {
      if (x.holds_nested()) pending.push_back(std::move(x));
    };
    if (auto* l = std::get_if<RuvoListValue>(&v.v_); l && l->p.use_count() == 1) {
      for (auto& x : *l->p) grab(x);
    } else if (auto* m = std::get_if<RuvoMapValue>(&v.v_); m && m->p.use_count() == 1) {
      for (auto& [_, x] : *m->p) grab(x);
    }
  };
  take(*this);
  while (!pending.empty()) {
    // v dies at the end of each pass with its nested children already moved to the list. For
    // [[[]]], the middle list is queued first, then the innermost, so the stack stays flat.
    RuvoValue v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

bool operator==(const RuvoValue& a, const RuvoValue& b) {
  // Kinds must match, so the I64 1 and the Double 1.0 differ. This also makes reading b through
  // a's kind valid below.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case RuvoValue::Kind::Null: return true;
    case RuvoValue::Kind::Bool: return *a.as_bool() == *b.as_bool();
    case RuvoValue::Kind::I64: return *a.as_i64() == *b.as_i64();
    case RuvoValue::Kind::Double: {
      double x = *a.as_double(), y = *b.as_double();
      // NaN equals NaN here, so a value always equals its own copy. The pointer shortcuts below
      // rely on that: a shared list holding NaN gives the same answer with or without them.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case RuvoValue::Kind::Binary:
      return a.as_binary()->p == b.as_binary()->p || *a.as_binary()->p == *b.as_binary()->p;
    case RuvoValue::Kind::String:
      return a.as_string()->p == b.as_string()->p || *a.as_string()->p == *b.as_string()->p;
    case RuvoValue::Kind::List:
      return a.as_list()->p == b.as_list()->p || *a.as_list()->p == *b.as_list()->p;
    case RuvoValue::Kind::Map: {
      const auto& x = a.as_map()->p;
      const auto& y = b.as_map()->p;
      if (x == y) return true;
      // Keys are unique, so with equal sizes it is enough to find each entry of x in y; no reverse
      // pass is needed.
      if (x->size() != y->size()) return false;
      for (const auto& [k, v] : *x) {
        auto it = y->find(k);
        if (it == y->end() || !(it->second == v)) return false;
      }
      return true;
    }
    case RuvoValue::Kind::Container: return *a.as_container() == *b.as_container();
  }
  return false;
}

// Values that compare equal must feed the hasher the same bytes. Changing operator== means
// checking this method as well.
void RuvoValue::hash(EngineHasher& h) const {
  h.write_u8(std::uint8_t(kind()));
  switch (kind()) {
    case Kind::Null: break;
    case Kind::Bool: h.write_u8(*as_bool() ? 1 : 0); break;
    case Kind::Double: {
      double d = *as_double();
      // Equality treats all NaNs as one and 0.0 as equal to -0.0, though their bits differ. Each
      // group is therefore reduced to one bit pattern before hashing.
      std::uint64_t bits = std::isnan(d) ? 0x7FF8000000000000ULL : d == 0.0 ? 0 : std::bit_cast<std::uint64_t>(d);
      h.write_u64(bits);
      break;
    }
    case Kind::I64: h.write_u64(std::uint64_t(*as_i64())); break;
    case Kind::Binary:
      h.write_usize(as_binary()->p->size());
      h.write_bytes(*as_binary()->p);
      break;
    case Kind::String: h.write_str(*as_string()->p); break;
    case Kind::List:
      // The count keeps nesting apart: without it, [[1], 2] and [[1, 2]] would feed the same
      // sequence of kinds and numbers.
      h.write_usize(as_list()->p->size());
      for (const auto& e : *as_list()->p) e.hash(h);
      break;
    case Kind::Map: {
      const auto& m = *as_map()->p;
      std::vector<const ValueMap::value_type*> entries;
      entries.reserve(m.size());
      for (const auto& e : m) entries.push_back(&e);
      // Equal maps can iterate in different orders, so entries are hashed by sorted key. Sorting
      // pointers avoids copying keys and values.
      std::sort(entries.begin(), entries.end(), [](auto* x, auto* y) { return x->first < y->first; });
      h.write_usize(m.size());
      for (auto* e : entries) {
        h.write_str(e->first);
        e->second.hash(h);
      }
      break;
    }
    case Kind::Container: as_container()->hash(h); break;
  }
}

// Appends to out without clearing it. Nested values write to the same vector through their own
// writer, in between this one's writes. The list [true, null] becomes 05 02 01 01 00: list tag,
// count, bool tag, true, null tag.
void RuvoValue::serialize_to_vec(std::vector<std::uint8_t>& out) const {
  RecordWriter w(out);
  switch (kind()) {
    case Kind::Null: w.u64(0); break;
    case Kind::Bool:
      w.u64(1);
      w.byte(*as_bool() ? 1 : 0);
      break;
    case Kind::Double: {
      w.u64(2);
      std::uint8_t bits[8];
      // The exact bits are stored, so -0.0 and NaN payloads survive a round trip, unlike in hash.
      store_le64(bits, std::bit_cast<std::uint64_t>(*as_double()));
      w.raw(bits);
      break;
    }
    case Kind::I64:
      w.u64(3);
      w.i64(*as_i64());
      break;
    case Kind::String:
      w.u64(4);
      w.str(*as_string()->p);
      break;
    case Kind::List:
      w.u64(5);
      w.u64(as_list()->p->size());
      for (const auto& e : *as_list()->p) e.serialize_to_vec(out);
      break;
    case Kind::Map:
      w.u64(6);
      w.u64(as_map()->p->size());
      // Entries go out in the map's iteration order, so equal maps may give different bytes.
      for (const auto& [k, v] : *as_map()->p) {
        w.str(k);
        v.serialize_to_vec(out);
      }
      break;
    case Kind::Container:
      w.u64(7);
      as_container()->serialize(w);
      break;
    case Kind::Binary:
      w.u64(8);
      w.bytes(*as_binary()->p);
      break;
  }
}

std::expected<RuvoValue, RecordError> RuvoValue::deserialize(RecordReader& r) { return read(r, 0); }

std::expected<RuvoValue, RecordError> RuvoValue::deserialize(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  return read(r, 0);
}

// Reads a count and items with no list tag in front. The items sit at depth 1, just as if a
// top-level list held them.
std::expected<std::vector<RuvoValue>, RecordError> RuvoValue::deserialize_list(RecordReader& r) {
  return read_items(r, 0);
}

std::expected<std::vector<RuvoValue>, RecordError> RuvoValue::read_items(RecordReader& r, int depth) {
  auto n = r.varint(10);
  if (!n) return std::unexpected(n.error());
  std::vector<RuvoValue> out;
  // Each value takes at least one byte: never reserve past what is there.
  out.reserve(std::min<std::uint64_t>({*n, kListReserveCap, r.remaining()}));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto v = read(r, depth + 1);
    // A count larger than the input can fill ends here at the first failed read, and the items
    // read so far are dropped.
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// The outermost value has depth 0 and each list or map adds one. A list at depth 127 is accepted
// and one at 128 is TooDeep, while a scalar at 128 still reads. The check bounds the recursion
// between read and read_items.
std::expected<RuvoValue, RecordError> RuvoValue::read(RecordReader& r, int depth) {
  auto tag = r.varint(5);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: return RuvoValue();
    case 1: {
      auto b = r.boolean();
      if (!b) return std::unexpected(b.error());
      return from_bool(*b);
    }
    case 2: {
      auto raw = r.raw(8);
      if (!raw) return std::unexpected(raw.error());
      return from_double(std::bit_cast<double>(load_le64(raw->data())));
    }
    case 3: {
      auto v = r.zigzag_i64();
      if (!v) return std::unexpected(v.error());
      return from_i64(*v);
    }
    case 4: {
      auto s = r.str();
      if (!s) return std::unexpected(s.error());
      return from_string(std::string(*s));
    }
    case 5: {
      if (depth >= kMaxDepth) return std::unexpected(RecordError::TooDeep);
      auto items = read_items(r, depth);
      if (!items) return std::unexpected(items.error());
      return from_list(std::move(*items));
    }
    case 6: {
      if (depth >= kMaxDepth) return std::unexpected(RecordError::TooDeep);
      auto n = r.varint(10);
      if (!n) return std::unexpected(n.error());
      ValueMap m;
      // An entry takes at least two bytes (key length and value tag).
      m.reserve(std::min<std::uint64_t>({*n, kMapReserveCap, r.remaining() / 2}));
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto k = r.str();
        if (!k) return std::unexpected(k.error());
        auto v = read(r, depth + 1);
        if (!v) return std::unexpected(v.error());
        // When a key repeats, the last value wins, so the map may end up smaller than the count.
        m.insert_or_assign(std::string(*k), std::move(*v));
      }
      return from_map(std::move(m));
    }
    case 7: {
      auto id = ContainerID::deserialize(r);
      if (!id) return std::unexpected(id.error());
      return from_container(std::move(*id));
    }
    case 8: {
      auto n = r.varint(10);
      if (!n) return std::unexpected(n.error());
      // Checked before the cast and the read: the length now fits the input, which is why raw is
      // used below without a test of its own.
      if (*n > r.remaining()) return std::unexpected(RecordError::EndOfInput);
      auto raw = r.raw(std::size_t(*n));
      std::vector<std::uint8_t> b(raw->begin(), raw->end());
      return from_binary(std::move(b));
    }
    default: return std::unexpected(RecordError::UnknownVariant);
  }
}

// Copies each key's text into an owned string; list and map values only share their payloads with
// the source.
std::optional<ValueMap> interned_map_to_value_map(const std::unordered_map<InternalString, RuvoValue>& m) {
  if (m.empty()) return std::nullopt;
  ValueMap out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.emplace(std::string(k.as_str()), v);
  return out;
}

FractionalIndex::FractionalIndex() {
  // Built once on first use; later default indexes only add a reference to the same byte.
  static const auto kDefault = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x80});
  p_ = kDefault;
}

FractionalIndex FractionalIndex::from_vec(std::vector<std::uint8_t> bytes) {
  return FractionalIndex(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

// Each byte gives two digits, high half first, so 0x80 becomes "80". The fixed width and digit
// order make the strings sort as the bytes do.
std::string FractionalIndex::to_string() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : *p_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool debug_fmt(Formatter& f, const RuvoBinaryValue& v) {
  return DebugTuple(f, "RuvoBinaryValue").field([&](Formatter& g) { return debug_fmt_byte_list(g, v.bytes()); }).finish();
}
bool debug_fmt(Formatter& f, const RuvoStringValue& v) {
  return DebugTuple(f, "RuvoStringValue").field(v.str()).finish();
}
bool debug_fmt(Formatter& f, const RuvoListValue& v) {
  return DebugTuple(f, "RuvoListValue").field(v.get()).finish();
}
bool debug_fmt(Formatter& f, const RuvoMapValue& v) {
  return DebugTuple(f, "RuvoMapValue")
      .field([&](Formatter& g) {
        auto m = debug_map(g);
        // Pairs print in iteration order, so equal maps may print differently.
        for (const auto& [k, val] : v.get()) m.pair(k, val);
        return m.finish();
      })
      .finish();
}
bool debug_fmt(Formatter& f, const FractionalIndex& v) {
  return DebugTuple(f, "FractionalIndex").field([&](Formatter& g) { return debug_fmt_byte_list(g, v.bytes()); }).finish();
}

// Payload kinds print two layers, the kind name around the payload type's own form, such as List
// around RuvoListValue. Nested values come back through here.
bool debug_fmt(Formatter& f, const RuvoValue& v) {
  switch (v.kind()) {
    case RuvoValue::Kind::Null: return f.write("Null");
    case RuvoValue::Kind::Bool: return DebugTuple(f, "Bool").field(*v.as_bool()).finish();
    case RuvoValue::Kind::Double: return DebugTuple(f, "Double").field(*v.as_double()).finish();
    case RuvoValue::Kind::I64: return DebugTuple(f, "I64").field(*v.as_i64()).finish();
    case RuvoValue::Kind::Binary: return DebugTuple(f, "Binary").field(*v.as_binary()).finish();
    case RuvoValue::Kind::String: return DebugTuple(f, "String").field(*v.as_string()).finish();
    case RuvoValue::Kind::List: return DebugTuple(f, "List").field(*v.as_list()).finish();
    case RuvoValue::Kind::Map: return DebugTuple(f, "Map").field(*v.as_map()).finish();
    case RuvoValue::Kind::Container: return DebugTuple(f, "Container").field(*v.as_container()).finish();
  }
  return false;
}

}  // namespace vael::crdt
