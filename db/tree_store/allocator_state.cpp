/*
 * Keeps a copy of the page allocator's state in a B-tree and loads it back. Saving takes two
 * steps: prepare_allocator_state inserts values of full size, then capture_allocator_state
 * overwrites them, given the region count the first step returned. The split is needed because
 * inserting can itself change the allocator being saved. Loading checks the stored transaction id
 * against the committed one, then walks the region keys in order and hands the bytes to the page
 * manager.
 */
#include "db/tree_store/allocator_state.hpp"

#include <vector>

#include "platform/base/error.hpp"

namespace vael::db {

namespace {
// Region 258 becomes 00 02 01 00 00: the variant byte, then r with its low byte first.
std::array<uint8_t, 5> make_key(AllocatorStateKey::Kind kind, uint32_t r) {
  std::array<uint8_t, 5> k{};
  k[0] = static_cast<uint8_t>(kind);
  store_le32(k.data() + 1, r);
  return k;
}
}  // namespace

std::array<uint8_t, 5> AllocatorStateKey::region(uint32_t r) { return make_key(Kind::Region, r); }
std::array<uint8_t, 5> AllocatorStateKey::region_tracker() { return make_key(Kind::RegionTracker, 0); }
std::array<uint8_t, 5> AllocatorStateKey::transaction_id() { return make_key(Kind::TransactionId, 0); }

// The number is decoded because little-endian bytes do not sort by value: bytewise, region 256 (00
// 01 00 00) would come before region 1 (01 00 00 00), and the walk in load_allocator_state needs
// 0, 1, 2 and so on.
int AllocatorStateKey::compare(Bytes a, Bytes b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  if (a[0] != 0) return 0;
  if (a.size() < 5 || b.size() < 5) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  uint32_t ra = load_le32(a.data() + 1), rb = load_le32(b.data() + 1);
  return ra < rb ? -1 : ra > rb ? 1 : 0;
}

StorageError unexpected_table_error(const TableError& e, std::source_location where) {
  if (e.kind() == TableError::Kind::Storage) return e.into_storage_error();
  return StorageError::corrupted("Unexpected TableError: " + e.message(), where);
}

// The 5 has to agree with fixed_key_width in allocator_state_definition. Values get no fixed
// width, since the three variants store different things.
TreeTypes allocator_state_types() { return TreeTypes{5, std::nullopt, AllocatorStateKey::compare, false}; }

StoredTableDefinition allocator_state_definition() {
  StoredTableDefinition d;
  d.kind = TableKind::Normal;
  d.fixed_key_width = 5;
  d.key_type = TypeName::internal(kAllocatorStateKeyType);
  d.value_type = TypeName::byte_slice();
  return d;
}

[[nodiscard]] std::expected<uint32_t, StorageError> prepare_allocator_state(PageManager& pm, MutableBtree& tree, TransactionId id) {
  uint32_t n = pm.region_count();
  size_t tracker_len = pm.region_tracker_bytes_len();
  uint64_t region_len = pm.region_header_bytes();
  std::vector<uint8_t> zeros(std::max<uint64_t>(region_len, tracker_len), 0);
  for (uint32_t r = 0; r < n; ++r) {
    auto k = AllocatorStateKey::region(r);
    if (auto v = tree.insert(Bytes(k.data(), k.size()), Bytes(zeros.data(), region_len)); !v)
      return std::unexpected(v.error());
  }
  auto tk = AllocatorStateKey::region_tracker();
  if (auto v = tree.insert(Bytes(tk.data(), tk.size()), Bytes(zeros.data(), tracker_len)); !v)
    return std::unexpected(v.error());
  // capture_allocator_state does not touch this key, so the id must be final here.
  uint8_t idb[8];
  store_le64(idb, id.value);
  auto ik = AllocatorStateKey::transaction_id();
  if (auto v = tree.insert(Bytes(ik.data(), ik.size()), Bytes(idb, 8)); !v) return std::unexpected(v.error());
  return n;
}

[[nodiscard]] std::expected<bool, StorageError> capture_allocator_state(PageManager& pm, MutableBtree& tree, uint32_t regions) {
  auto state = pm.allocator_state_bytes(regions);
  if (!state) return false;
  auto put = [&](const std::array<uint8_t, 5>& key, const std::vector<uint8_t>& bytes) -> std::expected<bool, StorageError> {
    auto old = tree.get(Bytes(key.data(), key.size()));
    if (!old) return std::unexpected(old.error());
    // A reservation of 100 bytes takes 100 or fewer; 101 gives false. Regions written before that
    // stay overwritten, so after false the table is not a usable copy.
    if (!*old || (*old)->value().size() < bytes.size()) return false;  // outgrew its reservation
    // Lets go of the page behind the guard before that page is written in place.
    old->reset();
    if (auto r = tree.insert_in_place(Bytes(key.data(), key.size()), Bytes(bytes)); !r) return std::unexpected(r.error());
    return true;
  };
  for (uint32_t r = 0; r < regions; ++r) {
    auto done = put(AllocatorStateKey::region(r), state->regions[r]);
    if (!done || !*done) return done;
  }
  return put(AllocatorStateKey::region_tracker(), state->tracker);
}

[[nodiscard]] std::expected<bool, StorageError> is_valid_allocator_state(const Btree& tree, TransactionId committed) {
  auto k = AllocatorStateKey::transaction_id();
  auto v = tree.get(Bytes(k.data(), k.size()));
  if (!v) return std::unexpected(v.error());
  // A missing or odd-sized id means "no usable copy", not an error. A copy saved by commit 41 is
  // likewise refused once 42 is the committed id.
  if (!*v || (*v)->value().size() != 8) return false;
  return load_le64((*v)->value().data()) == committed.value;
}

[[nodiscard]] std::expected<void, StorageError> load_allocator_state(PageManager& pm, const Btree& tree) {
  auto valid = is_valid_allocator_state(tree, pm.committed_transaction_id());
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) vael::fatal("assertion failed: self.is_valid_allocator_state(tree)?");
  // Values are copied out: the guards must not outlive the walk.
  std::vector<std::vector<uint8_t>> regions;
  {
    auto lo = AllocatorStateKey::region(0), hi = AllocatorStateKey::region(UINT32_MAX);
    auto it = tree.range(RangeBound::included(Bytes(lo.data(), 5)), RangeBound::included(Bytes(hi.data(), 5)));
    if (!it) return std::unexpected(it.error());
    while (true) {
      auto e = it->next();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      Bytes key = (*e)->key();
      // Keys must count up from 0 without a gap: after 0 and 1, regions.size() is 2, so a key for
      // 3 is reported as damage.
      if (key.size() != 5 || key[0] != 0 || load_le32(key.data() + 1) != regions.size())
        return std::unexpected(StorageError::corrupted("Saved allocator state is damaged: region keys"));
      Bytes value = (*e)->value();
      regions.emplace_back(value.begin(), value.end());
    }
  }
  auto tk = AllocatorStateKey::region_tracker();
  auto tv = tree.get(Bytes(tk.data(), tk.size()));
  if (!tv) return std::unexpected(tv.error());
  if (!*tv) return std::unexpected(StorageError::corrupted("Saved allocator state is damaged: no region tracker"));
  // The views point into regions, which must neither grow nor go away until the restore returns.
  std::vector<Bytes> views(regions.begin(), regions.end());
  return pm.restore_allocator_state(views, (*tv)->value());
}

}  // namespace vael::db
