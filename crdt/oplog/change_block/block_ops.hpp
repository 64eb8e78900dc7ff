#pragma once

// How an op becomes a row of a block's ops columns, a value of its values
// section and at most one delete-start row, and back: register_decoded_op
// (decoded_op.cpp) turns a row and its value into an op in the shared arena.
//
//   op content           prop          kind  value / other output
//   list Insert          pos           11    Doc list of the inserted values
//   InsertText           pos           5     the text
//   Delete               span.pos      9     delete-start row (peer index, counter, signed_len)
//   Move                 to            14    from, elem peer index, elem lamport
//   Set                  0             15    elem peer index, elem lamport, value
//   StyleStart           start         12    info, end - start, key index, value
//   StyleEnd             0             0     -
//   map set / delete     key index     11/8  the value / -
//   tree create or move  0             16    target, position index, parent
//   tree delete          0             16    target, position 0, parent (u64::MAX, i32::MAX)
//   Counter(x)           0             3/4   x as i64 when integral and |x| < 2^27, else f64
//   Unknown{prop, v}     prop          v's   v unchanged
//
// Positions (prop) are written as their low 32 bits: list and text
// positions read back unsigned, deletion positions sign-extended.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crdt/columnar/position_arena.hpp"
#include "crdt/common/error.hpp"
#include "crdt/op/op.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/oplog/change_block/block_registers.hpp"
#include "crdt/oplog/change_block/change_block_columns.hpp"
#include "crdt/oplog/change_block/change_block_decode.hpp"

namespace vael::crdt {

// The body sections of one block being written. Registers are borrowed and
// must outlive the encoder.
class BlockBodyEncoder {
 public:
  BlockBodyEncoder(const SharedArena& arena, PeerRegister& peers, KeyRegister& keys, ContainerRegister& cids,
                   BytesRegister& positions)
      : arena_(arena), peers_(peers), keys_(keys), cids_(cids), positions_(positions) {}

  // REQUIRES: the op's container is registered in the arena and its content
  // fits the container kind; positions of tree ops are registered (fatal
  // otherwise).
  void encode_op(const Op& op);

  std::vector<std::uint8_t> ops_section() const;
  std::vector<std::uint8_t> delete_starts_section() const;  // empty without deletions
  const std::vector<std::uint8_t>& values_section() const { return values_; }
  // The container section from the final registers.
  std::vector<std::uint8_t> cids_section();

 private:
  std::uint32_t register_container(ContainerIdx idx, ContainerType& kind);

  const SharedArena& arena_;
  PeerRegister& peers_;
  KeyRegister& keys_;
  ContainerRegister& cids_;
  BytesRegister& positions_;
  std::vector<OpRow> rows_;
  std::vector<DeleteStartRow> deletes_;
  std::vector<std::uint8_t> values_;
};

// The arena form of one op decoded from a change block: `value` read for
// an op of `container` at `prop` (a position, or a key index for maps),
// `deletes` handing out the block's delete-start rows in op order, the
// block's tables, and the op's own id. Text and values move into the
// arena's stores. A value that does not fit the container kind, an index
// past its table, an exhausted delete cursor, or an op of no atoms (or more
// than i32::MAX) is DecodeDataCorruptionError; what earlier ops appended
// stays until the caller's rollback. It is not the arena's member: the
// block format sits above the arena.
[[nodiscard]] std::expected<OpContent, CrdtError> register_decoded_op(SharedArena& arena, const ContainerID& container,
                                                                      OpValue value, DeleteStartRowIter& deletes,
                                                                      std::span<const PeerID> peers,
                                                                      std::span<const InternalString> keys,
                                                                      std::span<const std::vector<std::uint8_t>> positions,
                                                                      std::int32_t prop, ID op_id);

}  // namespace vael::crdt
