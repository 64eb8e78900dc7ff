/*
 * Moves a block between its two forms, parsed changes and encoded bytes, and keeps at least one of
 * them present. A block read from bytes starts with only its header ranges known and is parsed on
 * demand, while one built from a change is encoded on demand. Editing goes through changes_mut,
 * which discards the bytes, and must be followed by extend_to so that the ranges match the changes
 * again. Copies share their change vector, so both the block and the vector have to be made
 * exclusive before they are modified.
 */
#include "crdt/oplog/change_store/change_block.hpp"

#include "platform/base/error.hpp"

namespace vael::crdt {

BlockKey block_key(ID id) {
  BlockKey k{};
  // The highest byte goes first: shifts run from 56 down to 0. Peer 1 with counter 258 gives seven
  // zero bytes, 1, then 0, 0, 1, 2.
  for (int i = 0; i < 8; ++i) k[std::size_t(i)] = std::uint8_t(id.peer >> (56 - 8 * i));
  const auto c = std::uint32_t(id.counter);
  for (int i = 0; i < 4; ++i) k[std::size_t(8 + i)] = std::uint8_t(c >> (24 - 8 * i));
  return k;
}

// Reverses block_key. Only the length is checked, so any 12 bytes yield an id, and callers still
// have to compare it with the block's contents.
std::optional<ID> id_from_block_key(std::span<const std::uint8_t> key) {
  if (key.size() != 12) return std::nullopt;
  PeerID p = 0;
  for (int i = 0; i < 8; ++i) p = (p << 8) | key[std::size_t(i)];
  std::uint32_t c = 0;
  for (int i = 8; i < 12; ++i) c = (c << 8) | key[std::size_t(i)];
  return ID{p, Counter(c)};
}

// Inserting 3 elements counts 12 in a List but 3 in a Text. The other kinds of op have fixed
// costs.
std::size_t op_estimated_size(const Op& op) {
  if (const ListOp* l = op.content.as_list()) {
    return std::visit(
        [&](const auto& v) -> std::size_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ListOp::Insert>) {
            const std::size_t n = v.slice.atom_len();
            switch (op.container.get_type().kind()) {
              case ContainerType::Kind::Text: return n;
              case ContainerType::Kind::List:
              case ContainerType::Kind::MovableList: return 4 * n;
              default: vael::fatal("estimated size: a list insert into a container that is no sequence");
            }
          } else if constexpr (std::is_same_v<T, ListOp::InsertText>) {
            return v.slice.len();
          } else if constexpr (std::is_same_v<T, ListOp::Delete> || std::is_same_v<T, ListOp::Move>) {
            return 8;
          } else if constexpr (std::is_same_v<T, ListOp::Set>) {
            return 7;
          } else if constexpr (std::is_same_v<T, ListOp::StyleStart>) {
            return 10;
          } else {
            return 1;
          }
        },
        l->variant());
  }
  if (op.content.as_map()) return 3;
  if (op.content.as_tree()) return 8;
  // An op that is not list, map or tree must be a future op, which is why as_future is
  // dereferenced unchecked.
  return std::holds_alternative<FutureContent::Counter>(op.content.as_future()->v) ? 4 : 6;
}

std::size_t deps_estimated_size(const Frontiers& deps) {
  // Three dependencies count 12. The max keeps the result at 4 even if the many-ids form is empty.
  return deps.is_many() ? 4 * std::max<std::size_t>(1, deps.size()) : 4;
}

// A change with one dependency, a map op and a list delete comes to 4 + 3 + 8 = 15.
std::size_t change_estimated_size(const Change& change) {
  std::size_t n = deps_estimated_size(change.deps);
  for (const Op& op : change.ops) n += op_estimated_size(op);
  return n;
}

std::expected<ChangeBlock, CrdtError> ChangeBlock::from_bytes(SharedBytes bytes) {
  ChangeBlockBytes encoded(std::move(bytes));
  auto summary = summarize_change_block(encoded);
  if (!summary) return std::unexpected(std::move(summary.error()));
  ChangeBlock b;
  b.peer_ = summary->peer;
  b.counter_start_ = summary->counter_start;
  b.counter_end_ = summary->counter_end;
  b.lamport_start_ = summary->lamport_start;
  b.lamport_end_ = summary->lamport_end;
  // The real encoded length, not the per-op estimate used for new blocks. It is read before the
  // bytes are moved into the block.
  b.estimated_size_ = encoded.bytes().size();
  b.flushed_ = true;
  b.bytes_ = std::move(encoded);
  return b;
}

ChangeBlock ChangeBlock::from_change(Change change, std::size_t estimated_size) {
  ChangeBlock b;
  // All ranges are copied out first, because the change is moved into the vector at the end.
  b.peer_ = change.id.peer;
  b.counter_start_ = change.id.counter;
  b.counter_end_ = change.ctr_end();
  b.lamport_start_ = change.lamport;
  b.lamport_end_ = change.lamport_end();
  b.estimated_size_ = estimated_size;
  b.flushed_ = false;
  b.changes_ = std::make_shared<std::vector<Change>>();
  b.changes_->push_back(std::move(change));
  return b;
}

std::expected<std::size_t, std::size_t> ChangeBlock::change_index_by_counter(Counter c) const {
  if (!changes_) vael::fatal("ChangeBlock: the block is not parsed");
  const auto& cs = *changes_;
  if (cs.empty()) return std::unexpected(std::size_t(0));
  // lo is 0 both when the first change qualifies and when none does, so the change is tested again
  // below. For changes covering [0,2) and [5,8): counter 1 gives Ok(0), 3 falls in the gap and
  // gives Err(1), 9 gives Err(2), and -1 gives Err(0).
  const std::size_t lo = last_at_or_before(cs, [&](const Change& ch) { return ch.id.counter <= c; });
  const Change& ch = cs[lo];
  if (ch.id.counter <= c && c < ch.ctr_end()) return lo;
  if (c >= ch.id.counter) return std::unexpected(lo + 1);
  return std::unexpected(std::size_t(0));
}

std::optional<std::size_t> ChangeBlock::change_index_by_lamport(Lamport l) const {
  if (!changes_) vael::fatal("ChangeBlock: the block is not parsed");
  const auto& cs = *changes_;
  if (cs.empty()) return std::nullopt;
  const std::size_t lo = last_at_or_before(cs, [&](const Change& ch) { return ch.lamport <= l; });
  // Tells a real match at index 0 from no match. The change's end is not tested, so a lamport in a
  // gap returns the change before it.
  if (cs[lo].lamport <= l) return lo;
  return std::nullopt;
}

ChangeBlock& ChangeBlock::make_mut(SharedChangeBlock& block) {
  // Replaces the caller's pointer, so other holders keep the old block unchanged. The copy is
  // shallow: both blocks still point at the same change vector.
  if (block.use_count() > 1) block = std::make_shared<ChangeBlock>(*block);
  return *block;
}

ChangeBlock::ArenaMark ChangeBlock::mark_of(const SharedArena& arena) {
  const ArenaCheckpoint cp = arena.checkpoint();
  return {cp.text.bytes_len, cp.values_len, cp.registry.len};
}

// False for a block built by from_change and never decoded, since it has no mark.
bool ChangeBlock::parsed_since(const ArenaCheckpoint& cp) const {
  // The arena only grows between a checkpoint and its rollback, so a mark
  // at or past the checkpoint in every length was taken after it (or at it).
  return changes_ && parsed_at_ && parsed_at_->text >= cp.text.bytes_len && parsed_at_->values >= cp.values_len &&
         parsed_at_->registry >= cp.registry.len;
}

void ChangeBlock::drop_parsed() {
  if (!bytes_) vael::fatal("ChangeBlock: dropping the only form of a block");
  // The mark describes the parsed changes, so the two are cleared together. The next
  // ensure_changes decodes the bytes again and sets a new mark.
  changes_.reset();
  parsed_at_.reset();
}

std::expected<void, CrdtError> ChangeBlock::ensure_changes(SharedChangeBlock& block, SharedArena& arena) {
  if (block->changes_) return {};
  // Taken before decoding, which itself adds to the arena. A later mark would make parsed_since
  // miss content that a rollback removes.
  const ArenaMark mark = mark_of(arena);
  auto decoded = decode_block_changes(*block->bytes_, arena);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The block is copied only once decoding has succeeded, so a failure costs no copy and changes
  // nothing.
  ChangeBlock& b = make_mut(block);
  b.changes_ = std::make_shared<std::vector<Change>>(std::move(*decoded));
  b.parsed_at_ = mark;
  return {};
}

SharedBytes ChangeBlock::ensure_encoded(SharedChangeBlock& block, const SharedArena& arena) {
  // The parsed changes stay: parsing again would append the block's text
  // and values to the arena once more, so each save-and-edit cycle would
  // grow it by a block.
  if (!block->bytes_) {
    ChangeBlockBytes encoded(SharedBytes(encode_block(*block->changes_, arena)));
    // Checked right away because later readers, such as graph_nodes, rely on the header being
    // decodable.
    if (!encoded.header()) vael::fatal("ChangeBlock: a block just encoded has a bad header");
    make_mut(block).bytes_ = std::move(encoded);
  }
  return block->bytes_->shared_bytes();
}

// Edits this object directly, so a shared block has to go through make_mut first.
std::vector<Change>& ChangeBlock::changes_mut(SharedArena& arena) {
  if (!changes_) {
    const ArenaMark mark = mark_of(arena);
    auto decoded = decode_block_changes(*bytes_, arena);
    if (!decoded) vael::fatal("ChangeBlock: a stored block to append to cannot be parsed");
    changes_ = std::make_shared<std::vector<Change>>(std::move(*decoded));
    parsed_at_ = mark;
  }
  // The caller is about to change the vector, which would leave the bytes stale, and
  // ensure_encoded would return them as they are. They can only go after the parse above, which
  // reads them.
  bytes_.reset();
  // Even an exclusive block may share its vector with an earlier copy, so the vector gets its own
  // check.
  if (changes_.use_count() > 1) changes_ = std::make_shared<std::vector<Change>>(*changes_);
  return *changes_;
}

// Clearing flushed marks the block as differing from what was stored. The estimated size is not
// touched and is raised separately through add_estimated_size.
void ChangeBlock::extend_to(Counter counter_end, Lamport lamport_end) {
  counter_end_ = counter_end;
  lamport_end_ = lamport_end;
  flushed_ = false;
}

}  // namespace vael::crdt
