#pragma once

// Pieces every container-state encoding shares.
//
//   peer table   count:LEB128, then count x peer:u64 LE, in first-use order
//   op id        (peer_idx into the table, counter:i32, lamport - counter:i32)
//   string       LEB128 byte length, UTF-8 bytes
//
// A decoder reports every failure as DecodeError "<context>: <what>", its
// context naming the kind ("Decode map state failed", ...).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/columnar/column_set.hpp"
#include "crdt/columnar/column_strings.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/record_codec.hpp"
#include "crdt/oplog/change_block/block_registers.hpp"

namespace vael::crdt {

inline constexpr std::string_view kMapStateContext = "Decode map state failed";
inline constexpr std::string_view kListStateContext = "Decode list state failed";
inline constexpr std::string_view kMovableListStateContext = "Decode movable list state failed";
inline constexpr std::string_view kRichtextStateContext = "Decode richtext state failed";
inline constexpr std::string_view kTreeStateContext = "Decode tree state failed";

// DecodeError "<context>" or "<context>: <suffix>".
CrdtError state_error(std::string_view context, std::string_view suffix = {});

// Appends the table's peers: count, then each as 8 bytes little-endian.
void write_peer_table(std::vector<std::uint8_t>& out, const PeerRegister& peers);
// Reads a peer table, moving `r` past it. Never reserves more than the
// remaining bytes can hold.
[[nodiscard]] std::expected<std::vector<PeerID>, CrdtError> read_peer_table(RecordReader& r, std::string_view context);
// The peer at `index`; "<context>: peer index out of range" past the table.
[[nodiscard]] std::expected<PeerID, CrdtError> peer_at(std::span<const PeerID> peers, std::uint64_t index,
                                                       std::string_view context);
// counter + (lamport - counter) as a Lamport: a negative counter, a sum
// outside i32 or a negative sum is an error.
[[nodiscard]] std::expected<Lamport, CrdtError> lamport_from_counter(Counter counter, std::int32_t lamport_minus_counter,
                                                                     std::string_view context);

// The stored difference of an id: lamport - counter, wrapping.
inline std::int32_t lamport_minus_counter(Lamport lamport, Counter counter) {
  return std::int32_t(std::uint32_t(lamport) - std::uint32_t(counter));
}

// The columns of one column-table field of a state record: at least
// `min_columns` views into the record's input (surplus columns skipped).
// A failure comes back as the record reader's text.
[[nodiscard]] std::expected<std::vector<std::span<const std::uint8_t>>, std::string> read_column_table(
    FieldReader& record, std::size_t min_columns);

// The rows of a lazy row iterator, read no further than `limit` rows: a
// caller that knows how many rows it can use passes one more, so a longer
// table is told apart without expanding run-length columns of forged
// lengths. A column error comes back as its text.
template <class Iter>
[[nodiscard]] auto take_rows(Iter& it, std::size_t limit)
    -> std::expected<std::vector<typename Iter::Row>, std::string> {
  std::vector<typename Iter::Row> rows;
  while (rows.size() < limit) {
    auto r = it.next();
    if (!r) return std::unexpected(r.error().message());
    if (!*r) break;
    rows.push_back(std::move(**r));
  }
  return rows;
}

// A record-layer failure as text.
inline std::string serde_text(SerdeErrorKind k) { return std::string(serde_error_message(k)); }

}  // namespace vael::crdt
