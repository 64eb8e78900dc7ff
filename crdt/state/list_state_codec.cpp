/*
 * Writes a list state as its value sequence, a peer table and a three-column id table, and
 * rebuilds the state from those parts. The decoder receives the values already parsed, so its
 * bytes start at the peer table. Values and id rows are matched purely by list position.
 */
#include "crdt/state/list_state_codec.hpp"

#include "crdt/columnar/state_columns.hpp"
#include "crdt/state/state_codec.hpp"
#include "crdt/state/value_parts.hpp"

namespace vael::crdt {

void encode_list_state(const ListState& state, std::vector<std::uint8_t>& out) {
  write_value_seq(out, state.get_values());
  PeerRegister peers;
  std::vector<ListIdRow> rows;
  rows.reserve(state.len());
  for (std::size_t i = 0; i < state.len(); ++i) {
    const IdFull& id = state.at(i).id;
    rows.push_back({peers.register_value(id.peer), id.counter, lamport_minus_counter(id.lamport, id.counter)});
  }
  // Written after the loop, which fills the table, but ahead of the rows, so a reader has the
  // peers before the indexes into them.
  write_peer_table(out, peers);
  auto record = encode_state_columns_a(rows);
  out.insert(out.end(), record.begin(), record.end());
}

std::expected<ListState, CrdtError> decode_list_state(ContainerIdx idx, std::vector<RuvoValue> values,
                                                      std::span<const std::uint8_t> state) {
  RecordReader r(state);
  auto peers = read_peer_table(r, kListStateContext);
  if (!peers) return std::unexpected(peers.error());
  auto table_fail = [](const std::string& detail) {
    return std::unexpected(state_error(kListStateContext, "invalid id table: " + detail));
  };
  ColumnCursor cursor(r.rest());
  auto record = FieldReader::open(cursor);
  if (!record) return table_fail(serde_text(record.error()));
  auto cols = read_column_table(*record, 3);
  if (!cols) return table_fail(cols.error());
  U64I32I32RowIter it{DeltaRleDecoder<std::uint64_t>{(*cols)[0]}, DeltaRleDecoder<std::int32_t>{(*cols)[1]},
                      DeltaRleDecoder<std::int32_t>{(*cols)[2]}};
  // Asking for one row more than there are values lets a surplus row show up as a length mismatch
  // below.
  auto rows = take_rows(it, values.size() + 1);
  if (!rows) return table_fail(rows.error());
  if (rows->size() != values.size()) return std::unexpected(state_error(kListStateContext, "id/value length mismatch"));

  ListState out(idx);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto [peer_idx, counter, diff] = (*rows)[i];
    auto peer = peer_at(*peers, peer_idx, kListStateContext);
    if (!peer) return std::unexpected(peer.error());
    auto lamport = lamport_from_counter(counter, diff, kListStateContext);
    if (!lamport) return std::unexpected(lamport.error());
    // i equals the current length, so each insert appends, and going through insert also builds
    // the child index and picks the storage form.
    out.insert(i, std::move(values[i]), IdFull{*peer, *lamport, counter});
  }
  return out;
}

}  // namespace vael::crdt
