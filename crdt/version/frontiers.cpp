/*
 * Keeps a set of operation ids with at most one counter per peer, and turns it into bytes and
 * back. push grows the value from Empty through One to Many, and remove shrinks it again through
 * normalize_after_remove. Copies can share one map, so both call make_mut_map before changing it.
 * decode hands what it read to from_ids, so input with repeated peers or in another order still
 * ends in the normal form.
 */
#include "crdt/version/frontiers.hpp"

#include <algorithm>

#include "crdt/columnar/varint.hpp"
#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {
// Frontiers longer than this are not compared with a change's deps on append.
constexpr std::size_t kCheapCompareLimit = 8;
}  // namespace

Frontiers Frontiers::from_ids(std::span<const ID> ids) {
  Frontiers f;
  if (ids.empty()) return f;
  if (ids.size() == 1) return Frontiers(ids[0]);
  auto map = std::make_shared<PeerCounterMap>();
  for (const ID& id : ids) {
    auto [it, inserted] = map->try_emplace(id.peer, id.counter);
    if (!inserted && it->second < id.counter) it->second = id.counter;
  }
  // Several ids of one peer collapse to a single entry, which must not stay a map: peer 7 with
  // counters 3 and 5 becomes One with counter 5.
  if (map->size() == 1) return Frontiers(ID{map->begin()->first, map->begin()->second});
  f.v_ = std::move(map);
  return f;
}

const PeerCounterMap& Frontiers::checked_map() const {
  // The caller must have checked is_many(); std::get throws for the other forms.
  const auto& map = *std::get<std::shared_ptr<PeerCounterMap>>(v_);
  if (map.size() < 2) vael::fatal("Frontiers: the Many form holds fewer than two ids");
  return map;
}

std::optional<ID> Frontiers::as_single() const {
  if (const ID* id = std::get_if<ID>(&v_)) return *id;
  return std::nullopt;
}

std::size_t Frontiers::size() const {
  switch (v_.index()) {
    case 0: return 0;
    case 1: return 1;
    default: return std::get<2>(v_)->size();
  }
}

std::vector<ID> Frontiers::ids() const {
  std::vector<ID> out;
  if (const ID* id = std::get_if<ID>(&v_)) {
    out.push_back(*id);
  } else if (is_many()) {
    const auto& map = *std::get<2>(v_);
    out.reserve(map.size());
    for (const auto& [peer, counter] : map) out.push_back(ID{peer, counter});
  }
  return out;
}

std::vector<ID> Frontiers::sorted_ids() const {
  auto out = ids();
  std::sort(out.begin(), out.end());
  return out;
}

bool Frontiers::contains(ID id) const {
  if (const ID* one = std::get_if<ID>(&v_)) return *one == id;
  if (!is_many()) return false;
  const auto& map = *std::get<2>(v_);
  auto it = map.find(id.peer);
  // The counter must match exactly: with peer 7 at 5, asking for peer 7 at 3 gives false.
  return it != map.end() && it->second == id.counter;
}

PeerCounterMap& Frontiers::make_mut_map() {
  auto& p = std::get<2>(v_);
  // A count of 1 means this value is the sole holder and can edit in place. Otherwise the change
  // goes to a private copy, and the other holders keep the old entries.
  if (p.use_count() > 1) p = std::make_shared<PeerCounterMap>(*p);
  return *p;
}

void Frontiers::push(ID id) {
  if (is_empty()) {
    v_ = id;
    return;
  }
  if (const ID* one = std::get_if<ID>(&v_)) {
    if (one->peer == id.peer) {
      // A lower or equal counter of the same peer is dropped, so pushing never moves a peer back.
      if (id.counter > one->counter) v_ = id;
      return;
    }
    auto map = std::make_shared<PeerCounterMap>();
    map->emplace(one->peer, one->counter);
    map->emplace(id.peer, id.counter);
    v_ = std::move(map);
    return;
  }
  auto& map = make_mut_map();
  auto [it, inserted] = map.try_emplace(id.peer, id.counter);
  if (!inserted && it->second < id.counter) it->second = id.counter;
}

void Frontiers::normalize_after_remove() {
  const auto& map = *std::get<2>(v_);
  // The ID is read out of the map before the assignment to v_ lets go of that map.
  if (map.size() == 1)
    v_ = ID{map.begin()->first, map.begin()->second};
  else if (map.empty())
    v_ = std::monostate{};
}

void Frontiers::remove(ID id) {
  if (const ID* one = std::get_if<ID>(&v_)) {
    if (*one == id) v_ = std::monostate{};
    return;
  }
  if (!is_many()) return;
  {
    // The match is looked up in the map as it is, so a removal that changes nothing does not copy
    // a shared map.
    const auto& shared = *std::get<2>(v_);
    auto it = shared.find(id.peer);
    if (it == shared.end() || it->second != id.counter) return;
  }
  make_mut_map().erase(id.peer);
  normalize_after_remove();
}

void Frontiers::update_on_new_change(ID last, const Frontiers& deps) {
  // When the change depends on exactly the current ids, last replaces them all. A longer Many
  // skips the comparison, and the loop below reaches the same result by removing each id.
  if ((!is_many() || size() <= kCheapCompareLimit) && *this == deps) {
    v_ = last;
    return;
  }
  // With peer 1 at 4 and peer 2 at 6, a change that depends on peer 1 at 4 and ends at peer 1 at 5
  // leaves peer 1 at 5 and peer 2 at 6. Dependencies that are not current ids are ignored by
  // remove.
  for (const ID& id : deps.ids()) remove(id);
  push(last);
}

bool operator==(const Frontiers& a, const Frontiers& b) {
  if (a.size() != b.size()) return false;
  if (a.is_many() && b.is_many()) {
    const auto& pa = std::get<2>(a.v_);
    const auto& pb = std::get<2>(b.v_);
    if (pa == pb) return true;
    const auto& ma = a.checked_map();
    const auto& mb = b.checked_map();
    // The sizes are equal and peers are unique within a map, so checking one direction is enough.
    for (const auto& [peer, counter] : ma) {
      auto it = mb.find(peer);
      if (it == mb.end() || it->second != counter) return false;
    }
    return true;
  }
  if (a.is_one() && b.is_one()) return *a.as_single() == *b.as_single();
  if (a.is_empty() && b.is_empty()) return true;
  // Equal lengths in different forms: a Many of fewer than two entries.
  if (a.is_many()) a.checked_map();
  if (b.is_many()) b.checked_map();
  return false;
}

std::vector<std::uint8_t> Frontiers::encode() const {
  const auto ids = sorted_ids();
  std::vector<std::uint8_t> out;
  out.reserve(1 + ids.size() * 8);
  write_varint_u64(out, ids.size());
  for (const ID& id : ids) {
    write_varint_u64(out, id.peer);
    write_varint_u64(out, zigzag_encode_i32(id.counter));
  }
  return out;
}

std::expected<Frontiers, CrdtError> Frontiers::decode(std::span<const std::uint8_t> bytes) {
  const auto fail = [] { return std::unexpected(CrdtError::decode_error("Decode Frontiers error")); };
  ColumnCursor cur(bytes);
  auto count = read_varint_u64(cur);
  if (!count) return fail();
  std::vector<ID> ids;
  // The count comes from the input, and an id takes at least two bytes. A count above the
  // remaining bytes therefore reserves nothing, and the loop returns at the first failed read;
  // kVersionReserveCap bounds the reservation otherwise.
  if (*count <= cur.remaining()) ids.reserve(std::size_t(std::min<std::uint64_t>(*count, kVersionReserveCap)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = read_varint_u64(cur);
    if (!peer) return fail();
    auto counter = read_zigzag_varint_i32(cur);
    if (!counter) return fail();
    ids.push_back(ID{*peer, *counter});
  }
  return from_ids(ids);
}

// The empty version is one piece in both layouts.
bool debug_fmt(Formatter& f, const Frontiers& v) {
  if (v.is_empty()) return f.write("Frontiers([])");
  return DebugTuple(f, "Frontiers").field(v.sorted_ids()).finish();
}

}  // namespace vael::crdt
