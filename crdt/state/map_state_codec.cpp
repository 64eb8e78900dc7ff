/*
 * Writes a MapState as bytes and rebuilds it from them. Encoding walks the entries twice, once for
 * present values and once for tombstones and ids. Decoding takes the values already parsed, reads
 * the deleted keys and the peers, merges both key lists and hands each key the next id row. The
 * rows name no key, so both sides must keep to the same key order.
 */
#include "crdt/state/map_state_codec.hpp"

#include <algorithm>
#include <string_view>

#include "crdt/state/state_codec.hpp"

namespace vael::crdt {

namespace {

constexpr std::size_t kDeletedKeyReserveCap = 65536;

}  // namespace

void encode_map_state(const MapState& state, std::vector<std::uint8_t>& out) {
  RecordWriter w(out);
  // for_each walks the keys in byte order, which is also the row order.
  w.u64(state.present_count());
  state.for_each([&](const InternalString& k, const MapValue& v) {
    if (!v.value) return;
    w.str(k.as_str());
    v.value->serialize_to_vec(out);
  });
  w.u64(state.len() - state.present_count());
  // The peer table comes before the rows but is complete only after the walk, so the rows wait in
  // a buffer.
  PeerRegister peers;
  std::vector<std::pair<std::uint32_t, Lamport>> rows;
  rows.reserve(state.len());
  state.for_each([&](const InternalString& k, const MapValue& v) {
    if (!v.value) w.str(k.as_str());
    rows.emplace_back(peers.register_value(v.peer), v.lamp);
  });
  write_peer_table(out, peers);
  for (auto [peer, lamport] : rows) {
    w.u64(peer);
    w.u64(lamport);
  }
}

std::expected<MapState, CrdtError> decode_map_state(ContainerIdx idx, const std::map<std::string, RuvoValue>& value,
                                                    std::span<const std::uint8_t> state) {
  RecordReader r(state);
  auto deleted_fail = [] { return std::unexpected(CrdtError::decode_error("Decode map keys_with_none_value failed")); };
  auto n = r.varint(10);
  if (!n) return deleted_fail();
  std::vector<std::string_view> deleted;
  // A count above the bytes left cannot be met, as each key takes at least one byte; nothing is
  // reserved for it and the loop ends in an error.
  if (*n <= r.remaining()) deleted.reserve(std::size_t(std::min<std::uint64_t>(*n, kDeletedKeyReserveCap)));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto k = r.str();
    if (!k) return deleted_fail();
    deleted.push_back(*k);
  }
  auto peers = read_peer_table(r, kMapStateContext);
  if (!peers) return std::unexpected(peers.error());

  // Every key once per listing, in byte order; `present` points into value.
  struct Key {
    std::string_view text;
    const RuvoValue* present;
  };
  std::vector<Key> keys;
  keys.reserve(value.size() + deleted.size());
  for (const auto& [k, v] : value) keys.push_back({k, &v});
  for (auto k : deleted) keys.push_back({k, nullptr});
  // Present a and c with deleted b start as a, c, b and sort to a, b, c, the order of the rows. A
  // key in both lists uses two rows, the present one first, so the tombstone inserted after it
  // stays.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.text < b.text; });

  MapState out(idx);
  for (const Key& key : keys) {
    auto peer_idx = r.varint(10);
    if (!peer_idx) return std::unexpected(state_error(kMapStateContext, "invalid integer"));
    auto lamport = r.varint(10);
    if (!lamport) return std::unexpected(state_error(kMapStateContext, "invalid integer"));
    // Checked before the narrowing cast, which would turn 4294967296 into 0.
    if (*lamport > UINT32_MAX) return std::unexpected(state_error(kMapStateContext, "lamport overflow"));
    auto peer = peer_at(*peers, *peer_idx, kMapStateContext);
    if (!peer) return std::unexpected(peer.error());
    MapValue mv;
    if (key.present) mv.value = *key.present;
    mv.lamp = Lamport(*lamport);
    mv.peer = *peer;
    out.insert(InternalString(key.text), std::move(mv));
  }
  if (r.remaining() != 0) return std::unexpected(state_error(kMapStateContext));
  return out;
}

}  // namespace vael::crdt
