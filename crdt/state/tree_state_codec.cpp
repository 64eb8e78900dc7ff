/*
 * Turns a TreeState into its state bytes and back. Encoding flattens the nodes into rows, Root's
 * first and then Deleted's, and a row's number is what its children store as their parent; peers
 * and positions move into shared tables that the rows index. Decoding reads the tables and columns
 * first, then checks ids, parents and indices row by row, then that no chain of parents loops.
 * Only after that does it rebuild the state by replaying one move per row, so row order also fixes
 * sibling order.
 */
#include "crdt/state/tree_state_codec.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "crdt/columnar/position_arena.hpp"
#include "crdt/columnar/record_values.hpp"
#include "crdt/columnar/state_columns.hpp"
#include "crdt/state/state_codec.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// Compares as unsigned bytes, a prefix before anything longer. It has to agree with the vector
// order used to sort the positions, since the binary search below relies on both.
bool bytes_less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
void encode_tree_state(const TreeState& state, std::vector<std::uint8_t>& out) {
  std::vector<TreeNodeRecord> nodes = state.nodes_under(TreeParentId::root());
  {
    auto deleted = state.nodes_under(TreeParentId::deleted());
    nodes.insert(nodes.end(), std::make_move_iterator(deleted.begin()), std::make_move_iterator(deleted.end()));
  }
  PeerRegister peers;
  std::vector<TreeNodeIdRow> id_rows;
  id_rows.reserve(nodes.size());
  std::unordered_map<TreeID, std::uint64_t, TreeIDHash> index_of;
  std::vector<Position> positions;
  positions.reserve(nodes.size());
  for (const auto& n : nodes) {
    id_rows.push_back({peers.register_value(n.id.peer), n.id.counter});
    // The size is read before the entry goes in, so it equals the number of the row being added: 0
    // for the first node, 1 for the next.
    index_of.emplace(n.id, index_of.size());
    auto b = n.position.bytes();
    positions.emplace_back(b.begin(), b.end());
  }
  // Once sorted and stripped of repeats, each position has one index: 80 01, 80, 80 becomes 80, 80
  // 01, at indices 0 and 1. The lookup below therefore always lands on an exact match.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

  std::vector<TreeNodeRow> node_rows;
  node_rows.reserve(nodes.size());
  for (const auto& n : nodes) {
    TreeNodeRow row;
    switch (n.parent.kind()) {
      case TreeParentId::Kind::Root: row.parent = 0; break;
      case TreeParentId::Kind::Deleted: row.parent = 1; break;
      case TreeParentId::Kind::Node: {
        // The map was filled by the loop above, so a parent is found whichever row it is in. A
        // parent in row 3 is written as 5, because 0 and 1 are taken by Root and Deleted.
        auto it = index_of.find(n.parent.tree_id());
        if (it == index_of.end()) vael::fatal("a tree node's parent is not among the encoded nodes");
        row.parent = 2 + it->second;
        break;
      }
      case TreeParentId::Kind::Unexist: vael::fatal("a tree node without parent cannot be encoded");
    }
    row.peer_idx = peers.register_value(n.last_op.peer);
    row.counter = n.last_op.counter;
    row.lamport_minus_counter = lamport_minus_counter(n.last_op.lamport, n.last_op.counter);
    auto b = n.position.bytes();
    auto at = std::lower_bound(positions.begin(), positions.end(), b,
                               [](const Position& p, std::span<const std::uint8_t> key) { return bytes_less(p, key); });
    row.fractional_index_idx = std::uint64_t(at - positions.begin());
    node_rows.push_back(row);
  }
  // Has to wait until both loops are done: the second one still registers peers of last moves, and
  // a table written earlier would lack them.
  write_peer_table(out, peers);
  auto arena = PositionArena::encode(positions);
  auto record = encode_state_columns_b(id_rows, node_rows, arena, {});
  out.insert(out.end(), record.begin(), record.end());
}
#pragma GCC diagnostic pop

// Returns either a complete state or an error, never a partly filled one. The peer table is read
// first because the columns start where it ends.
std::expected<TreeState, CrdtError> decode_tree_state(ContainerIdx idx, std::span<const std::uint8_t> state) {
  auto err = [](std::string_view suffix) { return std::unexpected(state_error(kTreeStateContext, suffix)); };
  RecordReader r(state);
  auto peers = read_peer_table(r, kTreeStateContext);
  if (!peers) return std::unexpected(peers.error());

  ColumnCursor cursor(r.rest());
  auto meta_fail = [](const std::string& detail) {
    return std::unexpected(state_error(kTreeStateContext, "invalid metadata: " + detail));
  };
  auto record = FieldReader::open(cursor);
  if (!record) return meta_fail(serde_text(record.error()));
  auto id_cols = read_column_table(*record, 2);
  if (!id_cols) return meta_fail(id_cols.error());
  auto node_cols = read_column_table(*record, 5);
  if (!node_cols) return meta_fail(node_cols.error());
  if (auto f = record->take_field(); !f) return meta_fail(serde_text(f.error()));
  auto position_bytes = read_byte_string(cursor);
  if (!position_bytes) return meta_fail(serde_text(position_bytes.error()));
  if (auto f = record->take_field(); !f) return meta_fail(serde_text(f.error()));
  if (auto reserved = read_byte_string(cursor); !reserved) return meta_fail(serde_text(reserved.error()));

  // The plain column takes a byte per row, so it bounds the others.
  auto position_idx = decode_plain_u64_values((*node_cols)[4]);
  if (!position_idx) return meta_fail(position_idx.error().message());
  ColumnRowIter<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::int32_t>,
                DeltaRleDecoder<std::int32_t>>
      node_iter{DeltaRleDecoder<std::uint64_t>{(*node_cols)[0]}, DeltaRleDecoder<std::uint64_t>{(*node_cols)[1]},
                DeltaRleDecoder<std::int32_t>{(*node_cols)[2]}, DeltaRleDecoder<std::int32_t>{(*node_cols)[3]}};
  auto node_rows = take_rows(node_iter, position_idx->size());
  if (!node_rows) return meta_fail(node_rows.error());
  const std::size_t n = node_rows->size();
  ColumnRowIter<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::int32_t>> id_iter{
      DeltaRleDecoder<std::uint64_t>{(*id_cols)[0]}, DeltaRleDecoder<std::int32_t>{(*id_cols)[1]}};
  // The limit leaves room for one row too many: with n = 3, a fourth id row can still reach the
  // length check below and be refused there.
  auto id_rows = take_rows(id_iter, n + 1);
  if (!id_rows) return meta_fail(id_rows.error());

  // Every row's rest holds at least its length byte.
  auto rows = decode_position_columns(*position_bytes, position_bytes->size() + 1);
  if (!rows) return std::unexpected(crdt_error_from_serde(rows.error()));
  auto positions = PositionArena::decode(std::move(*rows));
  if (!positions) return std::unexpected(positions.error());

  // The loops below index both tables up to n, so they depend on this check.
  if (id_rows->size() != n) return err("node id/node length mismatch");

  std::vector<TreeID> ids;
  ids.reserve(n);
  std::unordered_set<TreeID, TreeIDHash> seen;
  // All ids are resolved before any parent is looked at, since a row may name a parent that comes
  // in a later row.
  for (std::size_t k = 0; k < n; ++k) {
    auto [peer_idx, counter] = (*id_rows)[k];
    auto peer = peer_at(*peers, peer_idx, kTreeStateContext);
    if (!peer) return std::unexpected(peer.error());
    if (counter < 0) return err("negative counter");
    TreeID id{*peer, counter};
    // A repeated id would make the replay move the first node instead of creating a second one.
    if (!seen.insert(id).second) return err("");
    ids.push_back(id);
  }

  struct Node {
    TreeParentId parent = TreeParentId::root();
    // Empty under Root or Deleted, which is where the chain walk below stops.
    std::optional<std::size_t> parent_row;  // a node parent's row
    IdFull last_move;
    std::size_t position = 0;
  };
  std::vector<Node> nodes(n);
  for (std::size_t k = 0; k < n; ++k) {
    Node& node = nodes[k];
    auto [p, move_peer, move_counter, move_diff] = (*node_rows)[k];
    // A value of 0 needs no branch, as a row starts out under Root.
    if (p == 1) {
      node.parent = TreeParentId::deleted();
    } else if (p >= 2) {
      // With n = 3, the value 4 names row 2, while 5 would name row 3 and is refused. The
      // subtraction cannot wrap, because p is at least 2 here.
      if (p - 2 >= n) return err("parent index out of range");
      const TreeID parent = ids[std::size_t(p - 2)];
      // A row carrying the deleted root's own id stands for Deleted itself, so its children go
      // there and their chain ends.
      if (parent == kDeletedTreeRoot) {
        node.parent = TreeParentId::deleted();
      } else {
        node.parent = TreeParentId::node(parent);
        node.parent_row = std::size_t(p - 2);
      }
    }
    auto peer = peer_at(*peers, move_peer, kTreeStateContext);
    if (!peer) return std::unexpected(peer.error());
    auto lamport = lamport_from_counter(move_counter, move_diff, kTreeStateContext);
    if (!lamport) return std::unexpected(lamport.error());
    node.last_move = IdFull{*peer, *lamport, move_counter};
    // The rebuild below indexes the position table with this value unchecked.
    if ((*position_idx)[k] >= positions->size()) return err("fractional index out of range");
    node.position = std::size_t((*position_idx)[k]);
  }

  // No node may be its own ancestor: each chain is walked once, up to a
  // node already known to reach the top.
  {
    enum : std::uint8_t { kUnseen, kOnChain, kReachesTop };
    std::vector<std::uint8_t> mark(n, kUnseen);
    std::vector<std::size_t> chain;
    for (std::size_t k = 0; k < n; ++k) {
      // With parents 0 -> 2 -> 1 -> Root, the walk from row 0 marks 0, 2 and 1, and the later
      // starts at 1 and 2 end at once. Each row is thus visited once, however deep the tree.
      for (std::size_t at = k; mark[at] == kUnseen;) {
        mark[at] = kOnChain;
        chain.push_back(at);
        if (!nodes[at].parent_row) break;
        at = *nodes[at].parent_row;
        // Tested here because the loop condition would also stop at such a row, just as at one
        // known to reach the top, and the cycle would go unnoticed.
        if (mark[at] == kOnChain) return err("");
      }
      // Clears every kOnChain mark before the next start; one left behind would make a later chain
      // that joins this one look like a cycle.
      for (std::size_t at : chain) mark[at] = kReachesTop;
      chain.clear();
    }
  }

  std::vector<FractionalIndex> shared;
  shared.reserve(positions->size());
  // Moves the bytes out, so only `shared` may be used for positions from here on. Its order is
  // unchanged and the row indices still fit.
  for (auto& p : *positions) shared.push_back(FractionalIndex::from_vec(std::move(p)));
  TreeState out(idx);
  // The last key seen for each parent, so siblings are compared correctly even when rows of other
  // parents lie between them.
  std::unordered_map<TreeParentId, NodePosition, TreeParentIdHash> last_child;
  for (std::size_t k = 0; k < n; ++k) {
    const Node& node = nodes[k];
    NodePosition key{shared[node.position], node.last_move.idlp()};
    auto [it, first] = last_child.try_emplace(node.parent, key);
    if (!first) {
      // Keys must strictly increase: two siblings with the same position, Lamport and peer are
      // refused too.
      if (compare_node_positions(it->second, key) >= 0) return err("");
      it->second = key;
    }
    // Runs unchecked because a checked move would reject a child whose parent is in a later row.
    // Cycles were ruled out above, so a failure here is fatal and not a decode error.
    if (!out.move_node(ids[k], node.parent, node.last_move, shared[node.position], false))
      vael::fatal("an unchecked tree move failed while decoding");
  }
  return out;
}

}  // namespace vael::crdt
