/*
 * Writes and reads the payload bytes of op values, including nested document values with lists,
 * maps and containers. The payload does not name its own kind: the decoder is told the kind and
 * must read the fields in exactly the order the encoder wrote them. Map keys inside documents are
 * stored as indexes, so encoding also fills the key register, and the key table is final only
 * after the last value is written. On reading, the finished key table and the op's id are needed,
 * the id because container values store only their type. The cursor is left just behind the value
 * read, ready for the next one.
 */
#include "crdt/oplog/change_block/block_values.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "crdt/oplog/change_block/change_block_decode.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {

namespace {

void write_f64_be(std::vector<std::uint8_t>& out, double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  // The highest byte goes first whatever the host's byte order: 1.0 becomes 3F F0 and six zero
  // bytes. Going through the bit pattern keeps NaN payloads and the sign of zero.
  for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(bits >> (8 * i)));
}

[[nodiscard]] std::expected<double, SerdeErrorKind> read_f64_be(ColumnCursor& c) {
  auto b = c.read_bytes(8);
  if (!b) return std::unexpected(b.error());
  std::uint64_t bits = 0;
  for (std::uint8_t x : *b) bits = (bits << 8) | x;
  return std::bit_cast<double>(bits);
}

void write_text(std::vector<std::uint8_t>& out, std::string_view s) {
  write_byte_string(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// The returned view borrows the bytes handed out by the cursor, so callers copy it into an owned
// string before keeping it.
[[nodiscard]] std::expected<std::string_view, SerdeErrorKind> read_utf8(ColumnCursor& c) {
  auto b = read_byte_string(c);
  if (!b) return std::unexpected(b.error());
  std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(s)) return std::unexpected(SerdeErrorKind::InvalidUtf8);
  return s;
}

// A list or map of a tagged value still being read.
struct OpenCollection {
  bool is_map = false;
  std::uint64_t left = 0;  // elements or entries still to read
  Counter counter = 0;     // the counter a container value inside takes (first level aside)
  std::vector<RuvoValue> items;
  ValueMap map;
  std::string key;  // the key of the entry being read
};

// Consumes the collection's contents; the caller must drop the emptied entry from its stack
// afterwards.
RuvoValue close_collection(OpenCollection&& f) {
  return f.is_map ? RuvoValue::from_map(std::move(f.map)) : RuvoValue::from_list(std::move(f.items));
}

// One scalar or container value of `tag`; lists and maps are opened by the
// caller. `counter` names the container a Container tag stands for.
[[nodiscard]] std::expected<RuvoValue, CrdtError> read_scalar(std::uint8_t tag, ColumnCursor& c, PeerID peer,
                                                              Counter counter) {
  // The tags mirror encode_doc_value and must change with it. Tags 7 and 8 are taken by read_doc
  // before it calls this, and an unlisted tag is corruption, since its length would be unknown.
  switch (tag) {
    case 0: return RuvoValue::null();
    case 1: return RuvoValue::from_bool(true);
    case 2: return RuvoValue::from_bool(false);
    case 3: {
      auto v = read_signed_leb128(c);
      if (!v) return detail::corruption();
      return RuvoValue::from_i64(*v);
    }
    case 4: {
      auto v = read_f64_be(c);
      if (!v) return detail::corruption();
      return RuvoValue::from_double(*v);
    }
    case 5: {
      auto s = read_utf8(c);
      if (!s) return detail::corruption();
      return RuvoValue::from_string(std::string(*s));
    }
    case 6: {
      auto b = read_byte_string(c);
      if (!b) return detail::corruption();
      return RuvoValue::from_binary(std::vector<std::uint8_t>(b->begin(), b->end()));
    }
    case 9: {
      auto t = c.read_byte();
      if (!t) return detail::corruption();
      // Only the type byte is stored. Peer and counter come from the op being decoded, so the same
      // bytes give different container ids under different ops.
      return RuvoValue::from_container(ContainerID::normal(peer, counter, ContainerType::from_binary_code(*t)));
    }
    default: return detail::corruption();
  }
}

// Reads nested lists and maps with a stack of open collections instead of
// the call stack. A container value takes the op's counter, except that
// element k of a list given as the value takes counter + k (a merged insert
// of k containers made them at consecutive counters), and everything deeper
// takes the counter of its first-level element.
[[nodiscard]] std::expected<RuvoValue, CrdtError> read_doc(ColumnCursor& c, std::span<const InternalString> keys,
                                                           ID op_id) {
  std::vector<OpenCollection> open;
  // Each pending element takes one byte at least, each map entry two: a
  // count the remaining bytes cannot hold is refused before it is reserved.
  std::uint64_t pending_bytes = 0;
  // Each turn reads one value. A non-empty collection is pushed and its first element read on the
  // next turn; a finished value goes to the inner loop, which stores it in the innermost open
  // collection.
  for (;;) {
    Counter counter = op_id.counter;
    if (!open.empty()) {
      OpenCollection& f = open.back();
      if (f.is_map) {
        auto k = read_varint_u64(c);
        // The key index precedes the entry's tag. It is kept in the collection, because the
        // entry's value may itself be a collection that takes many turns to finish.
        if (!k || *k >= keys.size()) return detail::corruption();
        f.key = std::string(keys[std::size_t(*k)].as_str());
        pending_bytes -= 1;
      }
      // The byte counted for this element's tag is about to be read, so it leaves the sum before a
      // nested count is checked; a map entry has already given up its key byte above. Take a list
      // of 3 with 6 bytes left: the sum is 3, then 2 at the first element. If that is a list, its
      // tag and count leave 4 bytes, so a nested count of 2 fits (2 + 2) and 3 does not.
      pending_bytes -= 1;
      // For an op at counter 10 whose value is a list of a container and a list holding another
      // container, the first container gets 10. The inner list gets 11 when it is opened and
      // passes 11 on to its content. If the value is a map, its content stays at 10.
      counter = open.size() == 1 && !f.is_map ? saturating_counter_add(op_id.counter, std::int64_t(f.items.size()))
                                              : f.counter;
    }
    auto tag = c.read_byte();
    if (!tag) return detail::corruption();

    RuvoValue value;
    if (*tag == 7 || *tag == 8) {
      const bool is_map = *tag == 8;
      // Counts the collections already open, so at the limit even an empty list is refused.
      if (int(open.size()) >= kMaxDocValueDepth) return detail::corruption();
      auto n = read_varint_u64(c);
      // The cap is applied before the doubling for maps, which would wrap for counts from 2^63 up.
      if (!n || *n > kMaxDocValueCount) return detail::corruption();
      const std::uint64_t need = is_map ? 2 * *n : *n;
      if (pending_bytes + need > c.remaining()) return detail::corruption();
      if (*n > 0) {
        pending_bytes += need;
        // The push may move the stack's storage, so the counter was copied out of the parent entry
        // beforehand instead of being read through a reference.
        OpenCollection& f = open.emplace_back();
        f.is_map = is_map;
        f.left = *n;
        f.counter = counter;
        if (is_map)
          f.map.reserve(std::size_t(*n));
        else
          f.items.reserve(std::size_t(*n));
        continue;
      }
      // An empty collection is finished at once and is never pushed: the closing loop decrements
      // the remaining count before testing it, so a count of 0 would wrap.
      value = is_map ? RuvoValue::from_map({}) : RuvoValue::from_list({});
    } else {
      auto v = read_scalar(*tag, c, op_id.peer, counter);
      if (!v) return v;
      value = std::move(*v);
    }

    // Hand the finished value to its collection, closing every collection
    // it completes.
    for (;;) {
      // Nothing encloses the value, so it is the whole document. Bytes behind it stay in the
      // cursor for the next field or op.
      if (open.empty()) return value;
      OpenCollection& f = open.back();
      // A repeated key replaces the earlier value, but the remaining count still drops once per
      // entry read, so the cursor stays in step with the bytes.
      if (f.is_map)
        f.map.insert_or_assign(std::move(f.key), std::move(value));
      else
        f.items.push_back(std::move(value));
      if (--f.left > 0) break;
      // The contents are moved out before the entry is popped, and the result becomes the value
      // for the next collection out. In a list holding a list holding 5, the 5 completes the inner
      // list, which then completes the outer one.
      value = close_collection(std::move(f));
      open.pop_back();
    }
  }
}

}  // namespace

void write_signed_leb128(std::vector<std::uint8_t>& out, std::int64_t v) {
  for (;;) {
    const std::uint8_t b = std::uint8_t(v & 0x7F);
    v >>= 7;  // arithmetic: keeps the sign
    // Writing stops once the remaining bits are pure sign and bit 6 of this group shows that same
    // sign, because the reader extends from bit 6. So 63 is the single byte 3F, while 64 needs C0
    // 00; -64 is 40, while -65 needs BF 7F.
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

[[nodiscard]] std::expected<std::int64_t, SerdeErrorKind> read_signed_leb128(ColumnCursor& cursor) {
  // Collected as unsigned, so that shifting groups into the top bits is well defined; the cast at
  // the end restores the sign.
  std::uint64_t result = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    auto b = cursor.read_byte();
    if (!b) return std::unexpected(b.error());
    // The tenth byte also may not carry a continuation bit, which bounds the read at ten bytes.
    // The smallest int64 is nine bytes 80 followed by 7F.
    if (shift == 63) {
      // The last group holds bit 63 only; the rest must repeat it.
      if (*b != 0x00 && *b != 0x7F) return std::unexpected(SerdeErrorKind::InvalidVarint);
      result |= std::uint64_t(*b & 1) << 63;
      return std::int64_t(result);
    }
    result |= std::uint64_t(*b & 0x7F) << shift;
    if (!(*b & 0x80)) {
      // Copies the sign bit of the last group into the bits above it. For BF 7F the groups give
      // 3FBF, and setting the bits from 14 up makes it -65.
      if (shift + 7 < 64 && (*b & 0x40)) result |= ~std::uint64_t(0) << (shift + 7);
      return std::int64_t(result);
    }
  }
  return std::unexpected(SerdeErrorKind::InvalidVarint);
}

// Writes a tag and then the content, recursing once per nesting level. Collections write their
// element count first, since read_doc has no end marker to look for.
void encode_doc_value(std::vector<std::uint8_t>& out, const RuvoValue& value, KeyRegister& keys) {
  using K = RuvoValue::Kind;
  switch (value.kind()) {
    case K::Null: out.push_back(0); return;
    // True is tag 1 and false is tag 2, with no payload byte.
    case K::Bool: out.push_back(*value.as_bool() ? 1 : 2); return;
    case K::I64:
      out.push_back(3);
      write_signed_leb128(out, *value.as_i64());
      return;
    case K::Double:
      out.push_back(4);
      write_f64_be(out, *value.as_double());
      return;
    case K::String:
      out.push_back(5);
      write_text(out, value.as_string()->str());
      return;
    case K::Binary:
      out.push_back(6);
      write_byte_string(out, value.as_binary()->bytes());
      return;
    case K::List: {
      out.push_back(7);
      const auto& items = value.as_list()->get();
      write_varint_u64(out, items.size());
      for (const auto& v : items) encode_doc_value(out, v, keys);
      return;
    }
    case K::Map: {
      out.push_back(8);
      const auto& map = value.as_map()->get();
      write_varint_u64(out, map.size());
      for (const auto& [k, v] : map) {
        // The key is registered before its value is encoded, so an outer key seen for the first
        // time gets a lower index than new keys nested below it. Changing this order changes the
        // key table and the bytes.
        write_varint_u64(out, keys.register_key(InternalString(k)));
        encode_doc_value(out, v, keys);
      }
      return;
    }
    case K::Container:
      out.push_back(9);
      // The container's own peer and counter are dropped. read_doc derives them from the op's id
      // and the position in the value, so only a container whose id matches that rule comes back
      // unchanged.
      out.push_back(value.as_container()->kind().binary_code());
      return;
  }
}

[[nodiscard]] std::expected<RuvoValue, CrdtError> decode_doc_value(ColumnCursor& cursor, std::span<const InternalString> keys,
                                                     ID op_id) {
  return read_doc(cursor, keys, op_id);
}

void encode_op_value(std::vector<std::uint8_t>& out, const OpValue& value, KeyRegister& keys) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OpValue::I64>) {
          write_signed_leb128(out, v.v);
        } else if constexpr (std::is_same_v<T, OpValue::F64>) {
          write_f64_be(out, v.v);
        } else if constexpr (std::is_same_v<T, OpValue::Text>) {
          // A null pointer is written like an empty string, as length 0. Reading it gives a
          // non-null pointer to an empty string, so the two are not told apart afterwards.
          write_text(out, v.text ? std::string_view(*v.text) : std::string_view());
        } else if constexpr (std::is_same_v<T, OpValue::Bytes>) {
          write_byte_string(out, v.bytes ? std::span<const std::uint8_t>(*v.bytes) : std::span<const std::uint8_t>());
        } else if constexpr (std::is_same_v<T, OpValue::ContainerIndex>) {
          write_varint_u64(out, v.v);
        } else if constexpr (std::is_same_v<T, OpValue::I32>) {
          // Uses the same signed form as I64, so a small number has the same bytes in both; only
          // the kind, stored elsewhere, separates them.
          write_signed_leb128(out, v.v);
        } else if constexpr (std::is_same_v<T, OpValue::Doc>) {
          encode_doc_value(out, v.v, keys);
        } else if constexpr (std::is_same_v<T, OpValue::StyleStart>) {
          out.push_back(v.info);
          write_varint_u64(out, v.len);
          write_varint_u64(out, v.key_idx);
          encode_doc_value(out, v.value, keys);
        } else if constexpr (std::is_same_v<T, OpValue::TreeMoveRaw>) {
          write_varint_u64(out, v.first);
          out.push_back(v.flag);
          write_varint_u64(out, v.second);
          // The third number exists only under flag 0, where the decoder expects it, so an unset
          // one is written as 0 to keep the following bytes aligned.
          if (v.flag == 0) write_varint_u64(out, v.third.value_or(0));
        } else if constexpr (std::is_same_v<T, OpValue::ListMove>) {
          write_varint_u64(out, v.from);
          write_varint_u64(out, v.peer_idx);
          write_varint_u64(out, v.lamport);
        } else if constexpr (std::is_same_v<T, OpValue::ListSet>) {
          write_varint_u64(out, v.peer_idx);
          write_varint_u64(out, v.lamport);
          encode_doc_value(out, v.value, keys);
        } else if constexpr (std::is_same_v<T, OpValue::TreeMove>) {
          write_varint_u64(out, v.target_peer_idx);
          write_varint_u64(out, v.target_counter);
          write_varint_u64(out, v.position_idx);
          // The flag tells the reader whether two parent numbers follow. Target peer 0, counter 5,
          // position 2 without a parent is 00 05 02 01; with parent peer 0 and counter 3 it is 00
          // 05 02 00 00 03.
          out.push_back(v.is_parent_null ? 1 : 0);
          if (!v.is_parent_null) {
            write_varint_u64(out, v.parent_peer_idx);
            write_varint_u64(out, v.parent_counter);
          }
        } else if constexpr (std::is_same_v<T, OpValue::Future>) {
          write_byte_string(out, v.bytes ? std::span<const std::uint8_t>(*v.bytes) : std::span<const std::uint8_t>());
        }
        // Null, True, False, DeleteMap, DeleteSeq: no payload.
      },
      value.v);
}

// Reads one payload of the given kind, field by field in the order of encode_op_value. A failed
// field read becomes corruption and leaves the cursor partway through the value, so decoding
// cannot resume from there. Kinds without a payload do not touch the cursor.
[[nodiscard]] std::expected<OpValue, CrdtError> decode_op_value(ValueKindCode kind, ColumnCursor& c,
                                                  std::span<const InternalString> keys, ID op_id) {
  auto u64 = [&]() { return read_varint_u64(c); };
  using K = OpValueKind;
  switch (kind.kind) {
    case K::Null: return OpValue{OpValue::Null{}};
    case K::True: return OpValue{OpValue::True{}};
    case K::False: return OpValue{OpValue::False{}};
    case K::DeleteKey: return OpValue{OpValue::DeleteMap{}};
    case K::DeleteSeq: return OpValue{OpValue::DeleteSeq{}};
    case K::I64: {
      auto v = read_signed_leb128(c);
      if (!v) return detail::corruption();
      return OpValue{OpValue::I64{*v}};
    }
    case K::F64: {
      auto v = read_f64_be(c);
      if (!v) return detail::corruption();
      return OpValue{OpValue::F64{*v}};
    }
    case K::Str: {
      auto s = read_utf8(c);
      if (!s) return detail::corruption();
      return OpValue{OpValue::Text{std::make_shared<const std::string>(*s)}};
    }
    case K::Binary: {
      auto b = read_byte_string(c);
      if (!b) return detail::corruption();
      return OpValue{OpValue::Bytes{std::make_shared<const std::vector<std::uint8_t>>(b->begin(), b->end())}};
    }
    case K::Index: {
      auto v = u64();
      if (!v) return detail::corruption();
      return OpValue{OpValue::ContainerIndex{*v}};
    }
    case K::I32: {
      auto v = read_signed_leb128(c);
      // Checked while still 64 bits wide: 2147483648 is refused here, where the cast below would
      // turn it into a negative number.
      if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return detail::corruption();
      return OpValue{OpValue::I32{std::int32_t(*v)}};
    }
    case K::Value: {
      auto v = decode_doc_value(c, keys, op_id);
      if (!v) return std::unexpected(v.error());
      return OpValue{OpValue::Doc{std::move(*v)}};
    }
    case K::StyleStart: {
      OpValue::StyleStart s;
      auto info = c.read_byte();
      if (!info) return detail::corruption();
      s.info = *info;
      // The length is limited to 32 bits while reading. The key index that follows is not compared
      // with the key table here; register_decoded_op refuses an index past its table.
      auto len = read_varint_u32(c);
      if (!len) return detail::corruption();
      s.len = *len;
      auto key = u64();
      if (!key) return detail::corruption();
      s.key_idx = *key;
      auto v = decode_doc_value(c, keys, op_id);
      if (!v) return std::unexpected(v.error());
      s.value = std::move(*v);
      return OpValue{std::move(s)};
    }
    case K::CompactTreeMove: {
      OpValue::TreeMoveRaw r;
      auto first = u64();
      if (!first) return detail::corruption();
      auto flag = c.read_byte();
      if (!flag) return detail::corruption();
      auto second = u64();
      if (!second) return detail::corruption();
      r.first = *first;
      r.flag = *flag;
      r.second = *second;
      // Mirrors the writer: a flag other than 0 ends the value here and leaves the third number
      // unset. The flag byte itself is kept as read.
      if (*flag == 0) {
        auto third = u64();
        if (!third) return detail::corruption();
        r.third = *third;
      }
      return OpValue{r};
    }
    case K::ListMove: {
      auto from = u64();
      if (!from) return detail::corruption();
      auto peer = u64();
      if (!peer) return detail::corruption();
      auto lamport = u64();
      if (!lamport) return detail::corruption();
      return OpValue{OpValue::ListMove{*from, *peer, *lamport}};
    }
    case K::ListSet: {
      auto peer = u64();
      if (!peer) return detail::corruption();
      auto lamport = u64();
      if (!lamport) return detail::corruption();
      auto v = decode_doc_value(c, keys, op_id);
      if (!v) return std::unexpected(v.error());
      return OpValue{OpValue::ListSet{*peer, *lamport, std::move(*v)}};
    }
    case K::TreeMove: {
      OpValue::TreeMove t;
      auto target_peer = u64();
      if (!target_peer) return detail::corruption();
      auto target_counter = u64();
      if (!target_counter) return detail::corruption();
      auto position = u64();
      if (!position) return detail::corruption();
      auto null_flag = c.read_byte();
      // Only 0 and 1 are accepted, since the flag becomes a bool and another byte could not be
      // written back as it was.
      if (!null_flag || *null_flag > 1) return detail::corruption();
      t.target_peer_idx = *target_peer;
      t.target_counter = *target_counter;
      t.position_idx = *position;
      t.is_parent_null = *null_flag == 1;
      // Without a parent the two parent fields keep their defaults, so they mean nothing unless
      // is_parent_null is false.
      if (!t.is_parent_null) {
        auto parent_peer = u64();
        if (!parent_peer) return detail::corruption();
        auto parent_counter = u64();
        if (!parent_counter) return detail::corruption();
        t.parent_peer_idx = *parent_peer;
        t.parent_counter = *parent_counter;
      }
      return OpValue{t};
    }
    case K::Future: {
      auto b = read_byte_string(c);
      if (!b) return detail::corruption();
      // The length prefix lets a value of an unknown kind be read past without understanding it.
      // Its kind code is kept next to the bytes, because the payload alone does not say what it
      // was.
      return OpValue{OpValue::Future{kind.code, std::make_shared<const std::vector<std::uint8_t>>(b->begin(), b->end())}};
    }
  }
  return detail::corruption();
}

}  // namespace vael::crdt
