/*
 * Decodes the body of a snapshot or update blob into changes, cut to what the op log lacks and
 * sorted by Lamport. decode_blob_changes picks the branch by mode: a snapshot is loaded into a
 * temporary ChangeStore whose blocks are then read back, while updates are walked block by block.
 * Both decode into the op log's arena and trim against its version vector. For changes whose
 * dependencies are still missing, collect_waiting_root_containers then finds the plain roots that
 * they touch.
 */
#include "crdt/encoding/blob_changes.hpp"

#include <algorithm>
#include <unordered_set>

#include "crdt/common/mergeable.hpp"
#include "crdt/oplog/change_block/block_encode.hpp"
#include "crdt/oplog/change_store/change_block.hpp"
#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt {

namespace {

void sort_by_lamport(std::vector<Change>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
}

std::unexpected<CrdtError> decode_failure(const char* text) { return std::unexpected(CrdtError::decode_error(text)); }

// Unsigned LEB128 of at most 64 bits: the tenth byte may only carry the top bit.
std::optional<std::uint64_t> read_block_len(std::span<const std::uint8_t> body, std::size_t& pos) {
  // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. On success pos is left
  // just past the length.
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= body.size()) return std::nullopt;
    const std::uint8_t b = body[pos++];
    if (shift == 63 && b > 1) return std::nullopt;
    value |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Change>, CrdtError> decode_oplog(OpLog& oplog, std::span<const std::uint8_t> body) {
  if (body.size() < 4) return decode_failure("decode_oplog: missing length prefix");
  // Held in 64 bits so that 4 + len cannot wrap. A body of 10 bytes admits a len of at most 6;
  // bytes beyond len are ignored.
  const std::uint64_t len = load_le32(body.data());
  if (4 + len > body.size()) return decode_failure("decode_oplog: invalid oplog length");

  SharedArena arena = oplog.arena();
  // Built on the op log's arena, so the container indices in the decoded changes are valid for the
  // op log too.
  ChangeStore store(arena, oplog.config().merge_interval);
  auto loaded = store.import_all(SharedBytes::copy_of(body.subspan(4, std::size_t(len))));
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  // The store skips a block it cannot parse; here that would report
  // success for changes that were dropped, so every block is decoded here.
  std::vector<Change> out;
  std::vector<SharedBytes> blocks;
  {
    // The lock covers only the scan; the blocks are moved out and decoded after it is released.
    // Entries whose key is not a block id are passed over.
    std::lock_guard kv_lock(store.external_kv()->mutex);
    auto scan = store.external_kv()->store->scan(Bound::unbounded(), Bound::unbounded());
    while (auto entry = scan->next())
      if (id_from_block_key(entry->first.span())) blocks.push_back(std::move(entry->second));
  }
  // Cut to what the document lacks, as updates are: the part it holds
  // already says nothing new, and the rest then chains to its own ops.
  for (SharedBytes& bytes : blocks) {
    auto changes = decode_block_changes(ChangeBlockBytes(std::move(bytes)), arena);
    if (!changes) return std::unexpected(std::move(changes.error()));
    for (Change& c : *changes) {
      // For a change covering counters 0 to 9, a known value of 4 keeps 4 to 9.
      const Counter known = oplog.vv().get(c.id.peer);
      if (auto kept = cut_change_to(c, known, c.ctr_end())) out.push_back(std::move(*kept));
    }
  }
  // A change has a higher Lamport than its dependencies, so this order puts dependencies first.
  sort_by_lamport(out);
  return out;
}

std::expected<std::vector<Change>, CrdtError> decode_updates(OpLog& oplog, std::span<const std::uint8_t> body) {
  std::vector<Change> out;
  if (body.empty()) return out;
  // One shared copy; every block is a slice of it.
  const SharedBytes shared = SharedBytes::copy_of(body);
  SharedArena arena = oplog.arena();
  std::size_t pos = 0;
  while (pos < shared.size()) {
    auto len = read_block_len(shared.span(), pos);
    if (!len) return decode_failure("decode_updates: invalid block length");
    // Tested before the addition, since a huge length could wrap around to a small end and pass
    // the truncation check.
    if (*len > std::uint64_t(SIZE_MAX) - pos) return decode_failure("decode_updates: block length overflow");
    const std::uint64_t end = pos + *len;
    if (end > shared.size()) return decode_failure("decode_updates: truncated block payload");
    auto changes = decode_block_changes(ChangeBlockBytes(shared.slice(pos, std::size_t(end))), arena);
    if (!changes) return std::unexpected(std::move(changes.error()));
    // Guards front(). The version is looked up once, and the first change's peer stands for the
    // whole block.
    if (!changes->empty()) {
      const Counter known = oplog.vv().get(changes->front().id.peer);
      for (const Change& c : *changes)
        if (auto kept = cut_change_to(c, known, c.ctr_end())) out.push_back(std::move(*kept));
    }
    // Continues at the declared end of the block, however much of it the decoder used.
    pos = std::size_t(end);
  }
  sort_by_lamport(out);
  return out;
}

std::expected<std::vector<Change>, CrdtError> decode_blob_changes(OpLog& oplog, const ParsedBlob& blob) {
  switch (blob.mode) {
    case EncodeMode::LegacyUpdates:
    case EncodeMode::LegacySnapshot:
      return std::unexpected(CrdtError::of(CrdtError::Kind::ImportUnsupportedEncodingMode));
    case EncodeMode::FastSnapshot: return decode_oplog(oplog, blob.body);
    case EncodeMode::FastUpdates: return decode_updates(oplog, blob.body);
    case EncodeMode::Auto: break;
  }
  vael::fatal("decode_blob_changes: a mode the header check refuses");
}

std::vector<ContainerID> collect_waiting_root_containers(const OpLog& oplog, std::span<const Change> changes) {
  std::unordered_set<ContainerID, ContainerIDHash> roots;
  const CausalGraph& graph = oplog.graph();
  for (const Change& c : changes) {
    // Only changes that still wait count: those the op log fully knows are skipped, and so are
    // those whose dependencies lie before the shallow root.
    if (oplog.vv().get(c.id.peer) >= c.ctr_end()) continue;
    if (graph.deps_before_shallow_root(c.deps)) continue;
    if (graph.lamport_end_of_frontiers(c.deps)) continue;  // every dep is there: not waiting
    for (const Op& op : c.ops) {
      auto id = oplog.arena().get_container_id(op.container);
      if (!id) vael::fatal("decoded op container should be registered");
      // Keeps plain roots only; normal containers and mergeable children are left out.
      if (!id->is_root() || is_mergeable_root_name(*id)) continue;
      roots.insert(std::move(*id));
    }
  }
  // The set has removed duplicates, and the order of the result is unspecified.
  return {roots.begin(), roots.end()};
}

}  // namespace vael::crdt
