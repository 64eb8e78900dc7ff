/*
 * Turns a movable list into snapshot bytes and back, with its visible values kept apart from the
 * columns of places and ids. Encoding walks the places once, gathering rows and registering peers
 * as it goes, then writes the peer table ahead of the columns, since the table is complete only
 * after the walk. Decoding reads in the opposite direction: one row of the items table at a time
 * drives the loop, and each row says which of the three id tables and the values to draw from. All
 * those sources move forward together and must run out together.
 */
#include "crdt/state/movable_list_state_codec.hpp"

#include <unordered_set>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/columnar/state_columns.hpp"
#include "crdt/state/state_codec.hpp"
#include "crdt/state/value_parts.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// Places one list may decode to: run-length columns let a few bytes stand
// for billions of rows.
constexpr std::size_t kMaxPlaces = std::size_t(1) << 24;

}  // namespace

void encode_movable_list_snapshot(const MovableListState& state, std::vector<std::uint8_t>& out) {
  write_value_seq(out, state.get_values());
  // Peers are numbered in the order of register_value calls, and those numbers go into the rows.
  // Reordering the calls in the walk (place, then element, then last set) would change the bytes.
  PeerRegister peers;
  // The sentinel row goes in first, so items.back() exists even when the list opens with hidden
  // places. Visible A, two hidden, visible B gives hidden counts 0, 2, 0 and four item id rows.
  std::vector<MovableItemRow> items{{0, true, true}};
  std::vector<ListIdRow> item_ids;
  std::vector<IdLpRow> elem_ids, last_set_ids;
  state.for_each_item([&](const MovableListItem& item) {
    const IdFull& p = item.id;
    if (!item.pointed_by) {
      ++items.back().hidden_items_after;
      item_ids.push_back({peers.register_value(p.peer), p.counter, lamport_minus_counter(p.lamport, p.counter)});
      return;
    }
    const IdLp e{item.pointed_by->peer, item.pointed_by->lamport};
    const MovableListElement* elem = state.element(e);
    // A visible row makes the decoder take one value and one element, so the format cannot express
    // a visible place without them.
    if (!elem || !elem->value_id) vael::fatal("a visible movable-list place points at no element with a value");
    const IdLp s = *elem->value_id;
    // The counter is not compared, because an element is known by peer and lamport alone. With
    // both flags true the item id row is the only id written for the place.
    const bool pos_eq = e.peer == p.peer && e.lamport == p.lamport;
    const bool elem_eq = s.peer == e.peer && s.lamport == e.lamport;
    items.push_back({0, pos_eq, elem_eq});
    item_ids.push_back({peers.register_value(p.peer), p.counter, lamport_minus_counter(p.lamport, p.counter)});
    if (!pos_eq) elem_ids.push_back({peers.register_value(e.peer), e.lamport});
    if (!elem_eq) last_set_ids.push_back({peers.register_value(s.peer), s.lamport});
  });
  write_peer_table(out, peers);
  auto record = encode_movable_list_columns(items, item_ids, elem_ids, last_set_ids);
  out.insert(out.end(), record.begin(), record.end());
}

std::expected<MovableListState, CrdtError> decode_movable_list_state(ContainerIdx idx, const RuvoValue& value,
                                                                     std::span<const std::uint8_t> state) {
  auto err = [](std::string_view suffix) { return std::unexpected(state_error(kMovableListStateContext, suffix)); };
  auto codec_err = [](std::string_view what, const ColumnarError& e) {
    return std::unexpected(state_error(kMovableListStateContext, std::string(what) + e.message()));
  };
  RecordReader r(state);
  auto peers = read_peer_table(r, kMovableListStateContext);
  if (!peers) return std::unexpected(peers.error());
  MovableListState out(idx);

  ColumnCursor cursor(r.rest());
  auto meta_fail = [](const std::string& detail) {
    return std::unexpected(state_error(kMovableListStateContext, "invalid metadata: " + detail));
  };
  auto record = FieldReader::open(cursor);
  if (!record) return meta_fail(serde_text(record.error()));
  auto items_cols = read_column_table(*record, 3);
  if (!items_cols) return meta_fail(items_cols.error());
  auto item_id_cols = read_column_table(*record, 3);
  if (!item_id_cols) return meta_fail(item_id_cols.error());
  auto elem_cols = read_column_table(*record, 2);
  if (!elem_cols) return meta_fail(elem_cols.error());
  auto last_cols = read_column_table(*record, 2);
  if (!last_cols) return meta_fail(last_cols.error());

  const RuvoListValue* list = value.as_list();
  if (!list) return err("value is not a list");
  const std::vector<RuvoValue>& values = list->get();

  U64BoolBoolRowIter items{DeltaRleDecoder<std::uint64_t>{(*items_cols)[0]}, BoolRleDecoder{(*items_cols)[1]},
                           BoolRleDecoder{(*items_cols)[2]}};
  U64I32I32RowIter item_ids{DeltaRleDecoder<std::uint64_t>{(*item_id_cols)[0]},
                            DeltaRleDecoder<std::int32_t>{(*item_id_cols)[1]},
                            DeltaRleDecoder<std::int32_t>{(*item_id_cols)[2]}};
  U64U32RowIter elem_ids{DeltaRleDecoder<std::uint64_t>{(*elem_cols)[0]}, DeltaRleDecoder<std::uint32_t>{(*elem_cols)[1]}};
  U64U32RowIter last_ids{DeltaRleDecoder<std::uint64_t>{(*last_cols)[0]}, DeltaRleDecoder<std::uint32_t>{(*last_cols)[1]}};

  struct IdLpHash {
    std::size_t operator()(const std::pair<PeerID, Lamport>& k) const {
      return std::size_t(k.first * 0x9E3779B97F4A7C15ull) ^ std::size_t(k.second);
    }
  };
  // Keys seen so far, to refuse repeats. places also serves as the row count for the kMaxPlaces
  // limit, as each accepted place, visible or not, adds one entry.
  std::unordered_set<std::pair<PeerID, Lamport>, IdLpHash> places, elements;
  std::size_t next_value = 0;

  // The next place id; `missing` and `invalid` name the table's errors.
  auto next_place = [&](std::string_view missing, std::string_view invalid) -> std::expected<IdFull, CrdtError> {
    // Checked before the row is read, so the sets and the list stop growing at the limit however
    // many rows the columns claim to hold.
    if (places.size() >= kMaxPlaces)
      return std::unexpected(state_error(
          kMovableListStateContext,
          std::string(invalid) +
              ColumnarError::rle_decode("column holds more than " + std::to_string(kMaxPlaces) + " values").message()));
    // A cursor has three outcomes: an error for bad bytes, an empty optional at the end of the
    // column, or a row. The first two get different messages.
    auto row = item_ids.next();
    if (!row) return codec_err(invalid, row.error());
    if (!*row) return err(missing);
    auto [peer_idx, counter, diff] = **row;
    auto peer = peer_at(*peers, peer_idx, kMovableListStateContext);
    if (!peer) return std::unexpected(peer.error());
    auto lamport = lamport_from_counter(counter, diff, kMovableListStateContext);
    if (!lamport) return std::unexpected(lamport.error());
    // The key is peer and lamport, so two places that differ only in counter still count as a
    // repeat.
    if (!places.insert(std::pair(*peer, *lamport)).second) return err("");
    return IdFull{*peer, *lamport, counter};
  };
  auto next_idlp = [&](U64U32RowIter& it, std::string_view missing,
                       std::string_view invalid) -> std::expected<IdLp, CrdtError> {
    auto row = it.next();
    if (!row) return codec_err(invalid, row.error());
    if (!*row) return err(missing);
    auto peer = peer_at(*peers, std::get<0>(**row), kMovableListStateContext);
    if (!peer) return std::unexpected(peer.error());
    return IdLp{*peer, std::get<1>(**row)};
  };

  // The first row has no place of its own: only its hidden count is used. An items table without
  // any row is an error, even for an empty list.
  bool sentinel = true;
  for (;;) {
    auto row = items.next();
    if (!row) return codec_err("invalid item: ", row.error());
    if (!*row) {
      if (sentinel) return err("missing sentinel item");
      break;
    }
    auto [invisible, pos_is_elem, elem_is_last] = **row;
    if (!sentinel) {
      auto pos = next_place("missing list item id", "invalid list item id: ");
      if (!pos) return std::unexpected(pos.error());
      IdLp elem = pos->idlp();
      // A false flag takes exactly one row from the element id table. Reading that row at any
      // other time would shift the ids of all later places.
      if (!pos_is_elem) {
        auto e = next_idlp(elem_ids, "missing element id", "invalid element id: ");
        if (!e) return std::unexpected(e.error());
        elem = *e;
      }
      // The default is the element id just resolved, not the place id. For place (7, 12) with
      // flags false and true, and element row (3, 9), both elem and last are (3, 9).
      IdLp last = elem;
      if (!elem_is_last) {
        auto l = next_idlp(last_ids, "missing last set id", "invalid last set id: ");
        if (!l) return std::unexpected(l.error());
        last = *l;
      }
      // Tested before values[next_value++] below, which would otherwise index past the end.
      if (next_value == values.size()) return err("missing list value");
      if (!elements.insert(std::pair(elem.peer, elem.lamport)).second) return err("");
      out.push_decoded_item(*pos, MovableListState::DecodedElement{elem, values[next_value++], last});
    }
    sentinel = false;
    // The count comes straight from the data and may be huge. The loop still ends early, since
    // next_place fails once the item ids run out or the place limit is reached.
    for (std::uint64_t i = 0; i < invisible; ++i) {
      auto pos = next_place("missing invisible list item id", "invalid invisible list item id: ");
      if (!pos) return std::unexpected(pos.error());
      out.push_decoded_item(*pos, std::nullopt);
    }
  }
  // Asking each id table for one more row shows whether it was used up: an error means bad
  // trailing bytes, and a row means an id that no item claimed.
  if (auto e = elem_ids.next(); !e)
    return codec_err("invalid extra element id: ", e.error());
  else if (*e)
    return err("unused element id");
  if (auto e = item_ids.next(); !e)
    return codec_err("invalid extra list item id: ", e.error());
  else if (*e)
    return err("unused list item id");
  if (auto e = last_ids.next(); !e)
    return codec_err("invalid extra last set id: ", e.error());
  else if (*e)
    return err("unused last set id");
  if (next_value != values.size()) return err("unused list value");
  return out;
}

}  // namespace vael::crdt
