/*
 * Converts a change block's key table, container table and change metadata between bytes and
 * vectors, and assigns op rows to changes. The tables depend on each other in one direction:
 * container records are resolved against the peers and keys passed in, so those must be decoded
 * first. Keys and change metadata report a bad read as DecodeDataCorruptionError, while a
 * malformed container record keeps its serde error. The row placer keeps a running counter and a
 * current change between calls, and both only move forward.
 */
#include "crdt/oplog/change_block/block_tables.hpp"

#include <algorithm>

#include "crdt/columnar/delta_of_delta.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {

namespace {

CrdtError corruption() { return CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError); }

std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

[[nodiscard]] std::expected<std::vector<InternalString>, CrdtError> decode_block_keys(std::span<const std::uint8_t> bytes) {
  ColumnCursor c(bytes);
  std::vector<InternalString> keys;
  while (!c.at_end()) {
    auto s = read_byte_string(c);
    // One truncated or non-UTF-8 key rejects the whole table, because later tables refer to keys
    // by position and a skipped entry would shift them. An empty section gives an empty table.
    if (!s || !is_valid_utf8(text_of(*s))) return std::unexpected(corruption());
    keys.push_back(InternalString::intern(text_of(*s)));
  }
  return keys;
}

void encode_block_keys(std::vector<std::uint8_t>& out, std::span<const InternalString> keys) {
  for (const auto& k : keys) {
    auto t = k.as_str();
    write_byte_string(out, {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  }
}

[[nodiscard]] std::expected<std::vector<ContainerID>, CrdtError> decode_block_cids(std::span<const std::uint8_t> bytes,
                                                                     std::span<const PeerID> peers,
                                                                     std::span<const InternalString> keys) {
  ColumnCursor c(bytes);
  auto fail = [](SerdeErrorKind k) { return std::unexpected(crdt_error_from_serde(k)); };
  auto count = read_varint_u64(c);
  if (!count) return fail(count.error());
  std::vector<ContainerRecord> records;
  // A record takes five bytes at least: no more can follow than that allows.
  records.reserve(std::min<std::uint64_t>({*count, 65536, c.remaining() / 5}));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto m = read_varint_u64(c);
    if (!m) return fail(m.error());
    ContainerRecord r;
    // The field count is tested just before each field it has to cover, which decides the error
    // reported: a record with a count of 2 yields is_root and kind, then fails with CustomDecode
    // before its peer index is read.
    if (*m < 1) return fail(SerdeErrorKind::CustomDecode);
    auto root = c.read_byte();
    if (!root) return fail(root.error());
    if (*root > 1) return fail(SerdeErrorKind::InvalidBool);
    r.is_root = *root == 1;
    if (*m < 2) return fail(SerdeErrorKind::CustomDecode);
    auto kind = c.read_byte();
    if (!kind) return fail(kind.error());
    r.kind = *kind;
    if (*m < 3) return fail(SerdeErrorKind::CustomDecode);
    auto peer = read_varint_u64(c);
    if (!peer) return fail(peer.error());
    r.peer_idx = *peer;
    if (*m < 4) return fail(SerdeErrorKind::CustomDecode);
    auto ck = read_zigzag_varint_i32(c);
    if (!ck) return fail(ck.error());
    r.counter_or_key = *ck;
    records.push_back(r);
  }
  std::vector<ContainerID> ids;
  ids.reserve(records.size());
  // Indexes are resolved only once the records are read, so a malformed record is reported ahead
  // of a bad index in an earlier one. A root ignores its peer index; a normal container takes
  // counter_or_key as a counter, with no lookup in the keys.
  for (const auto& r : records) {
    ContainerType type = ContainerType::from_binary_code(r.kind);
    if (r.is_root) {
      if (r.counter_or_key < 0 || std::size_t(r.counter_or_key) >= keys.size()) return std::unexpected(corruption());
      ids.push_back(ContainerID::root(keys[std::size_t(r.counter_or_key)], type));
    } else {
      if (r.peer_idx >= peers.size()) return std::unexpected(corruption());
      ids.push_back(ContainerID::normal(peers[r.peer_idx], r.counter_or_key, type));
    }
  }
  return ids;
}

std::vector<std::uint8_t> encode_block_cids(std::span<const ContainerRecord> records) {
  std::vector<std::uint8_t> out;
  write_varint_u64(out, records.size());
  for (const auto& r : records) {
    // The field count that decode_block_cids tests before each field; it has to change together
    // with the fields written below.
    out.push_back(4);
    out.push_back(r.is_root ? 1 : 0);
    out.push_back(r.kind);
    write_varint_u64(out, r.peer_idx);
    write_varint_u64(out, zigzag_encode_i32(r.counter_or_key));
  }
  return out;
}

[[nodiscard]] std::expected<ChangeMeta, CrdtError> decode_change_meta(std::span<const std::uint8_t> bytes, std::size_t n) {
  auto ts = decode_delta_of_delta_column<std::int64_t>(bytes, n);
  if (!ts) return std::unexpected(corruption());
  // The timestamp column carries no byte length, so the lengths can only be found from where its
  // decoding stopped.
  RleDecoder<std::uint32_t> lens(ts->rest);
  auto l = lens.decode_n(n);
  if (!l) return std::unexpected(corruption());
  return ChangeMeta{std::move(ts->values), std::move(l->values), l->rest};
}

std::vector<std::uint8_t> encode_change_meta(std::span<const std::int64_t> timestamps,
                                             std::span<const std::string_view> messages) {
  // Timestamps of real changes never overflow a 64-bit difference.
  std::vector<std::uint8_t> out = encode_delta_of_delta(timestamps).value();
  RleEncoder<std::uint32_t> lens;
  for (auto m : messages) lens.push(std::uint32_t(m.size()));
  auto l = lens.finish();
  out.insert(out.end(), l.begin(), l.end());
  // Messages are joined without separators and only the lengths split them: "ab", "" and "c"
  // become lengths 2, 0, 1 and bytes "abc".
  for (auto m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

OpRowPlacer::OpRowPlacer(OpRowIter rows, std::span<const Counter> change_counters)
    : OpRowPlacer(std::move(rows), change_counters, change_counters.empty() ? 0 : change_counters[0]) {}

OpRowPlacer::OpRowPlacer(OpRowIter rows, std::span<const Counter> change_counters, Counter start)
    : rows_(std::move(rows)), counters_(change_counters), counter_(start) {}

std::expected<std::optional<PlacedOpRow>, CrdtError> OpRowPlacer::next() {
  auto row = next_row();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PlacedOpRow>{};
  auto placed = place(**row);
  if (!placed) return std::unexpected(placed.error());
  return std::optional<PlacedOpRow>(*placed);
}

std::expected<std::optional<OpRow>, CrdtError> OpRowPlacer::next_row() {
  if (counters_.empty()) return std::unexpected(corruption());
  auto row = rows_.next();
  if (!row) return std::unexpected(crdt_error_from_columnar(row.error()));
  if (!*row) {
    // Every change must have received its ops, up to the block's end.
    skip_finished_changes();
    // With counters {0, 3, 3, 5} and rows of length 3 and 2, the counter ends at 5 and the current
    // change at index 3, the end entry, so the block is complete. Without the second row the
    // counter stays at 3 and the block is refused.
    if (counter_ != counters_.back() || change_ != counters_.size() - 1) return std::unexpected(corruption());
  }
  return *row;
}

std::expected<PlacedOpRow, CrdtError> OpRowPlacer::place(const OpRow& row) {
  if (counters_.empty()) return std::unexpected(corruption());
  skip_finished_changes();
  // The last entry is the block's end counter and not a change, so a row arriving there has
  // nowhere to go.
  if (change_ >= counters_.size() - 1) return std::unexpected(corruption());
  Counter next;
  // The length is unsigned, so its range is tested before the cast to Counter could turn it
  // negative. A length of INT32_MAX passes that test, yet overflows from counter 1.
  if (row.len > std::uint32_t(INT32_MAX) || __builtin_add_overflow(counter_, Counter(row.len), &next))
    return std::unexpected(corruption());
  // An op belongs to one change: a row never runs past its change's end.
  if (next > counters_[change_ + 1]) return std::unexpected(corruption());
  PlacedOpRow placed{row, counter_, change_};
  // Moved only after the checks, so a refused row leaves the counter as it was.
  counter_ = next;
  return placed;
}

void OpRowPlacer::skip_finished_changes() {
  // More than one step only past changes that cover no counters.
  while (change_ + 1 < counters_.size() && counter_ >= counters_[change_ + 1]) ++change_;
}

}  // namespace vael::crdt
