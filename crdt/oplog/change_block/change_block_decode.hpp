#pragma once

// Decoding the body of a stored change block into its changes. The block
// is laid out in block_encode.hpp. What the decoder holds the body to:
//
//   ops           one row per run of ops, in counter order; row k covers
//                 counters [c_k, c_k + len_k) and belongs to the change whose
//                 counter range holds c_k. The rows cover the block's counter
//                 range exactly.
//   values        one value per op row, read in row order from one cursor
//   change_meta   message length 0: the change has no message
//
// The decoder is written once here over the types the operation log and the
// document supply; the requirements below are all it relies on.
//
// Block (DecodableChangeBlock):
//   bytes()          the stored bytes (a view valid for the decode)
//   header_cell()    a LazyCellOf<Header> holding the parsed header
//   parse_header()   the header parser: std::expected<Header, CrdtError>
//   Header           (ChangeBlockHeaderLike) peer(), peers() (peer table),
//                    counters() (each change's first counter, then the block's
//                    end counter), lamports(), deps() (one Deps per change, a
//                    shared handle copied into the change), keys_cell() and
//                    cids_cell() (LazyCellOf the key list and the container
//                    list, filled here on first use and shared by later decodes)
//   Change           (DecodedChange) default-constructible, with the fields
//                    id, lamport, deps, timestamp, commit_msg (null: none) and
//                    ops, an op vector with push_or_merge(Op) that iterates its
//                    ops; Op is built as Op{counter, container index, content}
//                    and exposes `container`.
// Arena (ChangeBlockArena; the document's SharedArena behind block_encode):
//   OpValue, OpContent, ContainerIdx   its value, op content and handle types
//   decode_op_value(kind, values cursor, keys, op id)   the value decoder:
//                    reads the op's value and moves the cursor past it
//   register_decoded_op(container, value, delete rows, peers, keys,
//                    positions, prop, op id)   the op builder; a deletion
//                    takes the next delete-start row
//   register_container(container) -> std::expected<ContainerIdx, CrdtError>
//                    (a full registry fails: the block comes from a peer)
//   visit_op_child_containers(op, callback(const ContainerID&))
//   set_parent(child, parent)
// Errors of parse_header, decode_op_value and register_decoded_op are passed
// on unchanged. The decoder takes no lock; the arena takes its own.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/columnar/position_arena.hpp"
#include "crdt/columnar/record_values.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/lazy_cell.hpp"
#include "crdt/oplog/change_block/block_tables.hpp"
#include "crdt/oplog/change_block/change_block_columns.hpp"
#include "crdt/oplog/change_block/op_value_kind.hpp"

namespace vael::crdt {

// Log target of the change-block codec.
inline constexpr std::string_view kChangeBlockCodecTarget = "vael_crdt::columnar::change_block";

// The delete-start rows of a block, handed out in op order to the op builder.
class DeleteStartRowIter {
 public:
  DeleteStartRowIter() = default;
  explicit DeleteStartRowIter(std::vector<DeleteStartRow> rows) : rows_(std::move(rows)) {}
  // The next row; std::nullopt once all are taken.
  std::optional<DeleteStartRow> next() {
    if (next_ >= rows_.size()) return std::nullopt;
    return rows_[next_++];
  }
  std::size_t remaining() const { return rows_.size() - next_; }

 private:
  std::vector<DeleteStartRow> rows_;
  std::size_t next_ = 0;  // index of the row next() gives
};

template <class C, class T>
concept LazyCellOf = requires(const C& cell, std::expected<T, CrdtError> (*init)()) {
  { cell.get() } -> std::same_as<const T*>;
  { cell.get_or_try_init(init) } -> std::same_as<std::expected<const T*, CrdtError>>;
};

template <class H>
concept ChangeBlockHeaderLike = requires(const H& h) {
  typename H::Deps;
  { h.peer() } -> std::convertible_to<PeerID>;
  { h.peers() } -> std::convertible_to<std::span<const PeerID>>;
  { h.counters() } -> std::convertible_to<std::span<const Counter>>;
  { h.lamports() } -> std::convertible_to<std::span<const Lamport>>;
  { h.deps() } -> std::convertible_to<std::span<const typename H::Deps>>;
  { h.keys_cell() } -> LazyCellOf<std::vector<InternalString>>;
  { h.cids_cell() } -> LazyCellOf<std::vector<ContainerID>>;
};

template <class C, class Deps, class Idx, class Content>
concept DecodedChange = std::default_initializable<C> && std::move_constructible<C> &&
                        requires(C& c, const C& cc, const Deps& deps, Counter counter, Idx idx, Content content) {
                          typename C::Op;
                          c.id = ID{};
                          c.lamport = Lamport{};
                          c.deps = deps;
                          c.timestamp = std::int64_t{};
                          c.commit_msg = std::shared_ptr<const std::string>{};
                          c.ops.push_or_merge(typename C::Op{counter, idx, std::move(content)});
                          requires std::ranges::input_range<decltype((cc.ops))>;
                          { std::ranges::begin(cc.ops)->container } -> std::convertible_to<Idx>;
                        };

template <class B>
concept DecodableChangeBlock = requires(const B& b) {
  typename B::Header;
  typename B::Change;
  requires ChangeBlockHeaderLike<typename B::Header>;
  { b.bytes() } -> std::convertible_to<std::span<const std::uint8_t>>;
  { b.header_cell() } -> LazyCellOf<typename B::Header>;
  { b.parse_header() } -> std::same_as<std::expected<typename B::Header, CrdtError>>;
};

template <class A, class B>
concept ChangeBlockArena =
    DecodableChangeBlock<B> &&
    requires(A& a, const ContainerID& cid, typename A::OpValue value, ValueKindCode kind, ColumnCursor& values,
             std::span<const InternalString> keys, std::span<const PeerID> peers,
             std::span<const Position> positions, DeleteStartRowIter& deletes, std::int32_t prop, ID id,
             typename A::ContainerIdx idx, const typename B::Change::Op& op,
             const std::function<void(const ContainerID&)>& visit) {
      typename A::OpContent;
      { a.decode_op_value(kind, values, keys, id) } -> std::same_as<std::expected<typename A::OpValue, CrdtError>>;
      {
        a.register_decoded_op(cid, std::move(value), deletes, peers, keys, positions, prop, id)
      } -> std::same_as<std::expected<typename A::OpContent, CrdtError>>;
      { a.register_container(cid) } -> std::same_as<std::expected<typename A::ContainerIdx, CrdtError>>;
      a.visit_op_child_containers(op, visit);
      a.set_parent(idx, idx);
      requires DecodedChange<typename B::Change, typename B::Header::Deps, typename A::ContainerIdx,
                             typename A::OpContent>;
    };

// The most op rows a block of `block_bytes` may hold: far above what any
// writer produces.
inline std::size_t max_block_op_rows(std::size_t block_bytes) { return 4096 + 64 * block_bytes; }

namespace detail {

// DecodeError "Decode block error " + the record failure's text.
CrdtError block_record_error(SerdeErrorKind kind);
// The commit message of `len` bytes at `offset` of `bytes`, moving `offset`
// past it; null for length 0. A message past the end, or one that is not
// UTF-8 (logged as "Invalid UTF8 String"), is DecodeDataCorruptionError.
[[nodiscard]] std::expected<std::shared_ptr<const std::string>, CrdtError> take_commit_message(std::span<const std::uint8_t> bytes,
                                                                                std::uint32_t& offset,
                                                                                std::uint32_t len);

inline std::unexpected<CrdtError> corruption() {
  return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
}

}  // namespace detail

// The changes of `block`, in order, each with its ops; containers are
// registered in `arena`. On failure the changes built so far are dropped;
// containers registered before it stay registered, and the header's filled
// cells stay filled. `block` and `arena` are borrowed for the call.
template <DecodableChangeBlock Block, ChangeBlockArena<Block> Arena>
[[nodiscard]] std::expected<std::vector<typename Block::Change>, CrdtError> decode_change_block_columns(const Block& block,
                                                                                         Arena& arena) {
  using Change = typename Block::Change;
  using Op = typename Change::Op;
  using Header = typename Block::Header;

  auto header_or = block.header_cell().get_or_try_init([&] { return block.parse_header(); });
  if (!header_or) return std::unexpected(std::move(header_or.error()));
  const Header& header = **header_or;

  const std::span<const std::uint8_t> bytes = block.bytes();
  auto rec = decode_change_block_record(bytes);
  if (!rec) return std::unexpected(detail::block_record_error(rec.error()));

  const std::uint32_t n = rec->n_changes;
  std::vector<Change> changes;
  changes.reserve(change_reservation(n, bytes.size()));

  auto meta = decode_change_meta(rec->change_meta, n);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->timestamps.size() != n || meta->message_lengths.size() != n) return detail::corruption();

  auto keys_or = header.keys_cell().get_or_try_init([&] { return decode_block_keys(rec->keys); });
  if (!keys_or) return std::unexpected(std::move(keys_or.error()));
  const std::vector<InternalString>& keys = **keys_or;

  // No section holds more rows than the block holds ops.
  const std::size_t max_rows = max_block_op_rows(bytes.size());
  std::vector<Position> positions;
  if (!rec->positions.empty()) {
    auto rows = decode_position_columns(rec->positions, max_rows);
    if (!rows) return std::unexpected(crdt_error_from_serde(rows.error()));
    auto decoded = PositionArena::decode(std::move(*rows));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    positions = std::move(*decoded);
  }

  const std::span<const PeerID> peers = header.peers();
  auto cids_or = header.cids_cell().get_or_try_init([&] { return decode_block_cids(rec->cids, peers, keys); });
  if (!cids_or) return std::unexpected(std::move(cids_or.error()));
  const std::vector<ContainerID>& cids = **cids_or;

  auto op_rows = decode_op_columns(rec->ops);
  if (!op_rows) return std::unexpected(crdt_error_from_serde(op_rows.error()));

  DeleteStartRowIter deletes;
  if (!rec->delete_id_starts.empty()) {
    auto rows = decode_delete_start_columns(rec->delete_id_starts, max_rows);
    if (!rows) return std::unexpected(crdt_error_from_serde(rows.error()));
    deletes = DeleteStartRowIter(std::move(*rows));
  }

  const PeerID peer = header.peer();
  const std::span<const Counter> counters = header.counters();
  const std::span<const Lamport> lamports = header.lamports();
  const std::span<const typename Header::Deps> deps = header.deps();
  std::uint32_t message_offset = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto msg = detail::take_commit_message(meta->message_bytes, message_offset, meta->message_lengths[i]);
    if (!msg) return std::unexpected(std::move(msg.error()));
    if (i >= deps.size() || i >= counters.size() || i >= lamports.size()) return detail::corruption();
    Change& c = changes.emplace_back();
    c.id = ID{peer, counters[i]};
    c.lamport = lamports[i];
    c.deps = deps[i];
    c.timestamp = meta->timestamps[i];
    c.commit_msg = std::move(*msg);
  }

  // The rows must reach the block's end counter, so the header must hold it.
  const Counter start = Counter(rec->counter_start);
  std::span<const Counter> change_counters;
  if (counters.size() > n) {
    change_counters = counters.first(std::size_t(n) + 1);
  } else if (n == 0) {
    change_counters = {&start, 1};
  } else {
    return detail::corruption();
  }
  OpRowPlacer placer(std::move(*op_rows), change_counters, start);
  ColumnCursor values(rec->values);
  for (std::size_t rows = 0;; ++rows) {
    auto row = placer.next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const OpRow& r = **row;
    // Every op covers a counter; rows the bytes only declare are refused
    // before their ops are built.
    if (r.len == 0 || rows >= max_rows) return detail::corruption();
    const ID op_id{peer, placer.counter()};
    auto value = arena.decode_op_value(value_kind_from_code(r.value_kind), values, keys, op_id);
    if (!value) return std::unexpected(std::move(value.error()));
    if (r.container_index >= cids.size()) return detail::corruption();
    const ContainerID& cid = cids[r.container_index];
    auto content = arena.register_decoded_op(cid, std::move(*value), deletes, peers, keys, positions, r.prop, op_id);
    if (!content) return std::unexpected(std::move(content.error()));
    auto idx = arena.register_container(cid);
    if (!idx) return std::unexpected(std::move(idx.error()));
    auto placed = placer.place(r);
    if (!placed) return std::unexpected(std::move(placed.error()));
    changes[placed->change].ops.push_or_merge(Op{placed->counter, *idx, std::move(*content)});
  }

  // Containers that ops store as values are children of the op's container.
  // The ids are gathered first so the arena is not re-entered from its own
  // visit.
  std::vector<ContainerID> children;
  for (const Change& c : changes) {
    for (const auto& op : c.ops) {
      children.clear();
      arena.visit_op_child_containers(op, [&](const ContainerID& child) { children.push_back(child); });
      for (const ContainerID& child : children) {
        auto idx = arena.register_container(child);
        if (!idx) return std::unexpected(std::move(idx.error()));
        arena.set_parent(*idx, op.container);
      }
    }
  }
  return changes;
}

}  // namespace vael::crdt
