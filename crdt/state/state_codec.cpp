/*
 * Shared steps for container-state codecs: writing and reading the peer table, resolving peer
 * indexes, rebuilding lamports and splitting a record field into columns. Most failures become a
 * decode error built from the caller's context, while the column reader returns plain text for its
 * caller to wrap.
 */
#include "crdt/state/state_codec.hpp"

#include <algorithm>

#include "platform/base/little_endian.hpp"

namespace vael::crdt {

CrdtError state_error(std::string_view context, std::string_view suffix) {
  std::string text(context);
  if (!suffix.empty()) {
    text += ": ";
    text += suffix;
  }
  return CrdtError::decode_error(std::move(text));
}

void write_peer_table(std::vector<std::uint8_t>& out, const PeerRegister& peers) {
  write_varint_u64(out, peers.size());
  for (PeerID p : peers.values()) append_le64(out, p);
}

std::expected<std::vector<PeerID>, CrdtError> read_peer_table(RecordReader& r, std::string_view context) {
  auto n = r.varint(10);
  if (!n) return std::unexpected(state_error(context, "invalid peer table length"));
  // From 2^61 entries on, the multiplication by 8 below would wrap around 64 bits and could pass
  // the length check.
  if (*n >= (std::uint64_t(1) << 61)) return std::unexpected(state_error(context, "peer table byte length overflow"));
  // Compared before the vector is allocated, so a forged count cannot ask for more memory than the
  // input backs.
  if (*n * 8 > r.remaining()) return std::unexpected(state_error(context, "truncated peer table"));
  auto raw = r.raw(std::size_t(*n * 8));
  if (!raw) return std::unexpected(state_error(context, "truncated peer table"));
  std::vector<PeerID> peers(static_cast<std::size_t>(*n));
  for (std::size_t i = 0; i < peers.size(); ++i) peers[i] = load_le64(raw->data() + 8 * i);
  return peers;
}

std::expected<PeerID, CrdtError> peer_at(std::span<const PeerID> peers, std::uint64_t index, std::string_view context) {
  if (index >= peers.size()) return std::unexpected(state_error(context, "peer index out of range"));
  return peers[std::size_t(index)];
}

std::expected<Lamport, CrdtError> lamport_from_counter(Counter counter, std::int32_t lamport_minus_counter,
                                                       std::string_view context) {
  if (counter < 0) return std::unexpected(state_error(context, "negative counter"));
  std::int32_t sum;
  // The stored difference may be negative: counter 10 with -3 gives lamport 7, while counter 5
  // with -6 gives -1 and is refused below.
  if (__builtin_add_overflow(counter, lamport_minus_counter, &sum))
    return std::unexpected(state_error(context, "lamport overflow"));
  if (sum < 0) return std::unexpected(state_error(context, "negative lamport"));
  return Lamport(sum);
}

std::expected<std::vector<std::span<const std::uint8_t>>, std::string> read_column_table(FieldReader& record,
                                                                                        std::size_t min_columns) {
  if (auto f = record.take_field(); !f) return std::unexpected(serde_text(f.error()));
  auto set = ColumnSetReader::open(record.cursor());
  if (!set) return std::unexpected(serde_text(set.error()));
  std::vector<std::span<const std::uint8_t>> cols;
  cols.reserve(min_columns);
  // The required columns must all be present, so running out of columns here is an error, unlike
  // in the loop that follows.
  for (std::size_t i = 0; i < min_columns; ++i) {
    auto c = set->column();
    if (!c) return std::unexpected(serde_text(c.error()));
    cols.push_back(*c);
  }
  // Surplus columns a later writer may add are stepped over.
  for (;;) {
    auto c = set->column();
    if (c) continue;
    if (c.error() == SerdeErrorKind::CustomDecode) break;  // the count is spent
    return std::unexpected(serde_text(c.error()));
  }
  return cols;
}

}  // namespace vael::crdt
