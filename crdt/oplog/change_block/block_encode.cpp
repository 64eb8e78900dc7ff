// GCC 12 misjudges memcmp's bound in the byte-vector compare this file's ordered sets or maps instantiate, naming no line of ours (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "crdt/oplog/change_block/block_encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "crdt/columnar/position_arena.hpp"
#include "crdt/oplog/change_block/block_ops.hpp"
#include "crdt/oplog/change_block/block_tables.hpp"
#include "crdt/oplog/change_block/block_values.hpp"
#include "crdt/oplog/change_block/change_block_decode.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

// The block decoder's view of the document's arena: the value codec of this
// folder, and the arena's op builder and registry.
class DecodeArena {
 public:
  using OpValue = crdt::OpValue;
  using OpContent = crdt::OpContent;
  using ContainerIdx = crdt::ContainerIdx;

  // Keeps a reference only, so the arena must outlive this object; decode_block_changes builds one
  // on its stack for a single call.
  explicit DecodeArena(SharedArena& arena) : arena_(arena) {}

  std::expected<OpValue, CrdtError> decode_op_value(ValueKindCode kind, ColumnCursor& values,
                                                    std::span<const InternalString> keys, ID id) {
    return crdt::decode_op_value(kind, values, keys, id);
  }
  std::expected<OpContent, CrdtError> register_decoded_op(const ContainerID& container, OpValue value,
                                                          DeleteStartRowIter& deletes, std::span<const PeerID> peers,
                                                          std::span<const InternalString> keys,
                                                          std::span<const Position> positions, std::int32_t prop,
                                                          ID id) {
    return crdt::register_decoded_op(arena_, container, std::move(value), deletes, peers, keys, positions, prop, id);
  }
  // Peer data: a registry that is full is a corrupt block, not a crash.
  std::expected<ContainerIdx, CrdtError> register_container(const ContainerID& id) {
    return arena_.try_register_container(id);
  }
  void visit_op_child_containers(const Op& op, const std::function<void(const ContainerID&)>& visit) {
    arena_.visit_op_child_containers(op.content, visit);
  }
  void set_parent(ContainerIdx child, ContainerIdx parent) { arena_.set_parent(child, parent); }

 private:
  SharedArena& arena_;
};

// These checks make a mismatch between the types and what the block decoder requires fail here, by
// name, and not deep inside its templates.
static_assert(DecodableChangeBlock<ChangeBlockBytes>);
static_assert(ChangeBlockArena<DecodeArena, ChangeBlockBytes>);

void log_sections(const ChangeBlockRecord& r) {
  // Leaves before any of the strings below is formatted unless debug output is on for this target,
  // since encode_block comes through here for each block.
  if (!log::level_possible(log::Level::debug) || !log::enabled(log::Level::debug, kBlockEncodeTarget)) return;
  VAEL_DEBUG(kBlockEncodeTarget, "Diagnosing EncodedBlock:");
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  header {} bytes", r.header.size()));
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  change_meta {} bytes", r.change_meta.size()));
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  cids: {} bytes", r.cids.size()));
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  keys: {} bytes", r.keys.size()));
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  positions: {} bytes", r.positions.size()));
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  ops: {} bytes", r.ops.size()));
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  delete_id_starts: {} bytes", r.delete_id_starts.size()));
  VAEL_DEBUG(kBlockEncodeTarget, fmt::format("  values: {} bytes", r.values.size()));
}

}  // namespace

// Fails in two ways: an outer record that cannot be split has its error converted by
// block_record_error, while a header error is already a CrdtError and is passed on as it is.
std::expected<ChangeBlockHeader, CrdtError> ChangeBlockBytes::parse_header() const {
  auto rec = decode_change_block_record(bytes_.span());
  if (!rec) return std::unexpected(detail::block_record_error(rec.error()));
  return decode_block_header(*rec);
}

// The pointer leads into the cell that copies share, so it must not be used after the last copy is
// gone.
std::expected<const ChangeBlockHeader*, CrdtError> ChangeBlockBytes::header() const {
  return header_->get_or_try_init([&] { return parse_header(); });
}

// Only the header is read. The Lamport end comes from the last change alone: counters 10, 13, 15
// with Lamports 20, 30 give a last length of 2 and a Lamport end of 32. The Lamport range may
// therefore be wider than the counter range, here 12 against 5.
std::expected<ChangeBlockSummary, CrdtError> summarize_change_block(const ChangeBlockBytes& block) {
  auto h = block.header();
  if (!h) return std::unexpected(std::move(h.error()));
  const ChangeBlockHeader& header = **h;
  const auto counters = header.counters();
  const auto lamports = header.lamports();
  // One change already gives two counters, its start and the block's end; the length computed
  // below reads the last two entries.
  if (counters.size() < 2) return block_decode_error("missing counters");
  if (lamports.empty()) return block_decode_error("missing lamports");
  ChangeBlockSummary s;
  s.peer = header.peer();
  s.counter_start = counters.front();
  s.counter_end = counters.back();
  s.lamport_start = lamports.front();
  // Worked out in 64 bits so that neither the difference nor the sum can wrap before the range
  // check.
  const std::int64_t last_len = std::int64_t(counters[counters.size() - 1]) - counters[counters.size() - 2];
  const std::int64_t end = std::int64_t(lamports.back()) + last_len;
  if (last_len < 0 || end > std::int64_t(UINT32_MAX)) return block_decode_error("lamport overflow");
  s.lamport_end = Lamport(end);
  return s;
}

// The order of the steps matters. Encoding the ops fills the peer, key and container registers,
// and the header adds the dependency peers, so each table is written only once nothing more can be
// added to it. Positions go the other way: they must all be registered before the first op is
// encoded.
std::vector<std::uint8_t> encode_block(std::span<const Change> changes, const SharedArena& arena) {
  if (changes.empty()) vael::fatal("Empty block");
  const PeerID peer = changes[0].id.peer;
  // The header stores one peer and the change lengths but no start counter per change. The decoder
  // rebuilds the starts by adding up lengths, so a gap or a second peer would be lost without
  // notice.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].id.peer != peer) vael::fatal("change block: changes of different peers");
    if (i > 0 && changes[i].id.counter != changes[i - 1].ctr_end())
      vael::fatal("change block: changes are not contiguous");
  }

  PeerRegister peers;
  KeyRegister keys;
  ContainerRegister cids;
  BytesRegister positions;
  // The block's own peer must take index 0, because ChangeBlockHeader::peer() reads it from there.
  peers.register_value(peer);

  // Positions sorted and distinct, so the section is too.
  std::set<std::vector<std::uint8_t>> sorted_positions;
  // Tree deletes carry no position into the block, so they are passed over here; encode_op writes
  // index 0 for them.
  for (const Change& c : changes)
    for (const Op& op : c.ops)
      if (const TreeOp* t = op.content.as_tree(); t && t->kind != TreeOp::Kind::Delete) {
        auto b = t->position.bytes();
        sorted_positions.emplace(b.begin(), b.end());
      }
  // Registering in the set's order makes a position's index its rank among the sorted bytes.
  // encode_op only looks positions up and is fatal on one that is missing.
  for (const auto& p : sorted_positions) positions.register_bytes(p);

  BlockBodyEncoder body(arena, peers, keys, cids, positions);
  for (const Change& c : changes)
    for (const Op& op : c.ops) body.encode_op(op);

  // Comes before the header and the keys because it goes through the peer and key registers that
  // those two sections are written from.
  std::vector<std::uint8_t> cids_bytes = body.cids_section();
  // Writes the peer table, so no peer may be registered after this call. The ops and delete-start
  // sections below only encode rows collected earlier.
  std::vector<std::uint8_t> header = encode_block_header(changes, peers);
  std::vector<std::uint8_t> meta = encode_block_change_meta(changes);
  std::vector<std::uint8_t> keys_bytes;
  encode_block_keys(keys_bytes, keys.keys());
  std::vector<Position> position_list(positions.values().begin(), positions.values().end());
  // A block without positions gets an empty section, not an encoded empty table.
  std::vector<std::uint8_t> positions_bytes = position_list.empty() ? std::vector<std::uint8_t>{}
                                                                    : PositionArena::encode(position_list);
  std::vector<std::uint8_t> ops_bytes = body.ops_section();
  std::vector<std::uint8_t> deletes_bytes = body.delete_starts_section();

  const Change& last = changes.back();
  ChangeBlockRecord rec;
  rec.counter_start = std::uint32_t(changes[0].id.counter);
  // Subtracted in 64 bits and then narrowed. Changes covering 10 to 12 and 13 to 14 end at 15,
  // which gives a length of 5.
  rec.counter_len = std::uint32_t(std::int64_t(last.ctr_end()) - changes[0].id.counter);
  rec.lamport_start = changes[0].lamport;
  // Gaps between the Lamports of changes are counted in: a first Lamport of 20 and a last change
  // at 30 with 2 atoms give 30 + 2 - 20 = 12.
  rec.lamport_len = last.lamport + last.atom_len() - changes[0].lamport;
  rec.n_changes = std::uint32_t(changes.size());
  rec.header = header;
  rec.change_meta = meta;
  rec.cids = cids_bytes;
  rec.keys = keys_bytes;
  rec.positions = positions_bytes;
  rec.ops = ops_bytes;
  rec.delete_id_starts = deletes_bytes;
  rec.values = body.values_section();
  log_sections(rec);
  return encode_change_block_record(rec);
}

std::expected<std::vector<Change>, CrdtError> decode_block_changes(const ChangeBlockBytes& block, SharedArena& arena) {
  DecodeArena decode_arena(arena);
  auto changes = decode_change_block_columns(block, decode_arena);
  if (!changes) return changes;
  // The rows covered the block; the ops built from them must too, each
  // exactly as long as its row said.
  for (std::size_t i = 0; i < changes->size(); ++i) {
    const Change& c = (*changes)[i];
    // Both bounds are exclusive. Two accepted timestamps differ by less than 2^62 and two such
    // differences by less than 2^63, so the delta-of-delta column can hold them when the block is
    // encoded again.
    if (c.timestamp >= kMaxBlockTimestamp || c.timestamp <= -kMaxBlockTimestamp) return detail::corruption();
    std::int64_t expect = c.id.counter;
    for (const Op& op : c.ops) {
      // Ops must follow each other without gap or overlap: in a change starting at 10, ops of 3
      // and 2 atoms must have counters 10 and 13.
      if (op.counter != expect) return detail::corruption();
      expect += std::int64_t(op.content.atom_len());  // may pass i32 on corrupt input
    }
    // Entry i + 1 is the end of change i, and for the last change the end of the block, so the
    // index is valid for each change. In the example above it must be 15. A change without ops is
    // refused as well.
    const auto counters = (**block.header()).counters();
    if (c.ops.empty() || expect != counters[i + 1]) return detail::corruption();
  }
  return changes;
}

}  // namespace vael::crdt
#pragma GCC diagnostic pop
