#pragma once

// Columnar records of container states.
//
//   list          01 | ListIdRow set (03: peer_idx u64, counter i32,
//                                     lamport_minus_counter i32; all DeltaRle)
//   movable list  04 | MovableItemRow set (03: hidden_items_after u64 DeltaRle,
//                                          elem_id_same BoolRle, last_set_id_same BoolRle)
//                    | ListIdRow set | IdLpRow set (02) | IdLpRow set (02)
//   rich text     03 | RichtextSpanRow set (04: peer_idx u64, counter i32,
//                                           lamport_minus_counter i32, len i32)
//                    | keys: count, texts | marks: count, (03 key_idx value info)*
//   tree          04 | TreeNodeIdRow set (02: peer_idx u64, counter i32)
//                    | TreeNodeRow set (05: parent u64, peer_idx u64, counter i32,
//                                       lamport_minus_counter i32 DeltaRle;
//                                       fractional_index_idx u64 plain)
//                    | positions byte string | reserved byte string

#include <cstdint>
#include <span>
#include <vector>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/columnar/record_values.hpp"

namespace vael::crdt {

struct ListIdRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_minus_counter = 0;  // wrapping lamport - counter
};

struct IdLpRow {
  std::uint64_t peer_idx = 0;
  std::uint32_t lamport = 0;
};

struct MovableItemRow {
  std::uint64_t hidden_items_after = 0;  // items without a visible element up to the next one
  bool elem_id_same = false;             // element id equals its list item's id
  bool last_set_id_same = false;         // last setting id equals the element id
};

struct RichtextSpanRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_minus_counter = 0;
  std::int32_t len = 0;  // text run: its length; style start 0; style end -1
};

struct StyleMarkRecord {
  std::uint64_t key_idx = 0;  // into the record's key list
  RuvoValue value;
  std::uint8_t info = 0;  // TextStyleInfo bits
};

struct TreeNodeIdRow {
  std::uint64_t peer_idx = 0;
  std::int32_t counter = 0;
};

struct TreeNodeRow {
  std::uint64_t parent = 0;  // 0 root, 1 deleted, else 2 + index of the parent's id
  std::uint64_t peer_idx = 0;
  std::uint64_t fractional_index_idx = 0;
  std::int32_t counter = 0;
  std::int32_t lamport_minus_counter = 0;
};

// The encoders cannot fail; each returns the whole record.
std::vector<std::uint8_t> encode_state_columns_a(std::span<const ListIdRow> rows);
std::vector<std::uint8_t> encode_movable_list_columns(std::span<const MovableItemRow> items,
                                                      std::span<const ListIdRow> list_item_ids,
                                                      std::span<const IdLpRow> elem_ids,
                                                      std::span<const IdLpRow> last_set_ids);
std::vector<std::uint8_t> encode_state_value_columns(std::span<const RichtextSpanRow> spans,
                                                     std::span<const InternalString> keys,
                                                     std::span<const StyleMarkRecord> marks);
std::vector<std::uint8_t> encode_state_columns_b(std::span<const TreeNodeIdRow> ids,
                                                 std::span<const TreeNodeRow> nodes,
                                                 std::span<const std::uint8_t> positions,
                                                 std::span<const std::uint8_t> reserved);

// Eager readers of a ListIdRow set (one field of `record`); `max_rows` is
// the caller's expected row count.
[[nodiscard]] std::expected<std::vector<ListIdRow>, SerdeErrorKind> decode_list_id_rows(FieldReader& record,
                                                                          std::size_t max_rows = kDefaultMaxRows);

}  // namespace vael::crdt
