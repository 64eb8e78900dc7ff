/*
 * Holds one map's entries and settles which writes reach them. Local ops and diffs both end in
 * insert or remove, which keep the entry table, the child index and the present count in step;
 * only restamping writes an entry's id in place. Each table lives in one of two containers chosen
 * by a flag, and the unused one stays empty, so code must test the flag before touching either.
 * full_diff and to_value read everything back through for_each.
 */
#include "crdt/state/map_state.hpp"

#include <algorithm>
#include <bit>

#include "crdt/common/mergeable.hpp"
#include "crdt/common/internal_error.hpp"

namespace vael::crdt {
namespace {

const ContainerID* container_of(const std::optional<RuvoValue>& v) { return v ? v->as_container() : nullptr; }

// Finds the first entry whose key is not below `key`, which is both the only possible match and
// the sorted insertion point. Callers must still test for the end and for equality.
template <class Vec>
auto lower_bound_key(Vec& v, std::string_view key) {
  return std::lower_bound(v.begin(), v.end(), key,
                          [](const auto& e, std::string_view k) { return e.first.as_str() < k; });
}

}  // namespace

// The pointer leads straight into the table, so a later insert or remove may leave it dangling:
// vector entries shift, and a change of form moves them all.
MapValue* MapState::find_mut(const InternalString& key) {
  if (tree_form_) {
    auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &it->second;
  }
  auto it = lower_bound_key(small_, key.as_str());
  return it != small_.end() && it->first == key ? &it->second : nullptr;
}

const MapValue* MapState::get_entry(std::string_view key) const {
  if (tree_form_) return lookup_by_internal_string(tree_, key);
  return lookup_by_internal_string(small_, key);
}

const RuvoValue* MapState::get(std::string_view key) const {
  const MapValue* e = get_entry(key);
  return e && e->value ? &*e->value : nullptr;
}

std::optional<InternalString> MapState::child_key(const ContainerID& id) const {
  if (child_hash_form_) {
    auto it = child_hash_.find(id);
    if (it == child_hash_.end()) return std::nullopt;
    return it->second;
  }
  for (const auto& [c, k] : child_small_)
    if (c == id) return k;
  return std::nullopt;
}

void MapState::child_insert(const ContainerID& id, const InternalString& key) {
  if (child_hash_form_) {
    child_hash_[id] = key;
    return;
  }
  // An id already listed gets its key replaced before the size check, so re-adding one of four
  // children does not force the hash form.
  for (auto& [c, k] : child_small_)
    if (c == id) {
      k = key;
      return;
    }
  if (child_small_.size() < kSmallCap) {
    child_small_.emplace_back(id, key);
    return;
  }
  for (auto& [c, k] : child_small_) child_hash_.emplace(std::move(c), std::move(k));
  child_small_.clear();
  child_hash_form_ = true;
  child_hash_[id] = key;
}

std::optional<InternalString> MapState::remove_child_container(const ContainerID& id) {
  if (child_hash_form_) {
    auto it = child_hash_.find(id);
    if (it == child_hash_.end()) return std::nullopt;
    InternalString key = std::move(it->second);
    child_hash_.erase(it);
    // Hash form holds at least five children before an erase, so this fires exactly on the step
    // from five to four.
    if (child_hash_.size() <= kSmallCap) {
      for (auto& [c, k] : child_hash_) child_small_.emplace_back(c, k);
      child_hash_.clear();
      child_hash_form_ = false;
    }
    return key;
  }
  for (std::size_t i = 0; i < child_small_.size(); ++i)
    if (child_small_[i].first == id) {
      InternalString key = std::move(child_small_[i].second);
      child_small_[i] = std::move(child_small_.back());
      child_small_.pop_back();
      return key;
    }
  return std::nullopt;
}

std::optional<MapValue> MapState::insert(InternalString key, MapValue v) {
  std::optional<ContainerID> added;
  // Indexed while `key` and `v` are still whole; both are moved from further down.
  if (const ContainerID* c = container_of(v.value)) {
    added = *c;
    child_insert(*c, key);
  }
  bool now_present = v.value.has_value();
  std::optional<MapValue> old;
  if (MapValue* cur = find_mut(key)) {
    old = std::exchange(*cur, std::move(v));
  } else if (tree_form_) {
    tree_.emplace(std::move(key), std::move(v));
  } else if (small_.size() < kSmallCap) {
    auto at = lower_bound_key(small_, key.as_str());  // before the key moves: inline texts live in it
    small_.insert(at, {std::move(key), std::move(v)});
  } else {
    for (auto& [k, x] : small_) tree_.emplace(std::move(k), std::move(x));
    small_.clear();
    tree_form_ = true;
    tree_.emplace(std::move(key), std::move(v));
  }
  // Re-setting a key to the container it already holds keeps its mapping.
  if (old)
    if (const ContainerID* was = container_of(old->value); was && !(added && *added == *was))
      remove_child_container(*was);
  // Only a change between present and not present counts: a value over a value moves nothing, a
  // tombstone over a value takes one off, a value over a tombstone adds one.
  bool was_present = old && old->value.has_value();
  if (now_present && !was_present) ++present_count_;
  if (!now_present && was_present) --present_count_;
  return old;
}

void MapState::remove(const InternalString& key) {
  std::optional<MapValue> gone;
  if (tree_form_) {
    auto it = tree_.find(key);
    if (it == tree_.end()) return;
    gone = std::move(it->second);
    tree_.erase(it);
    // Five entries less one go back to the vector. The tree is walked in key order, so small_
    // comes out sorted, as lower_bound_key needs.
    if (tree_.size() <= kSmallCap) {
      small_.reserve(std::bit_ceil(tree_.size()));
      for (auto& [k, v] : tree_) small_.emplace_back(k, std::move(v));
      tree_.clear();
      tree_form_ = false;
    }
  } else {
    auto it = lower_bound_key(small_, key.as_str());
    if (it == small_.end() || !(it->first == key)) return;
    gone = std::move(it->second);
    small_.erase(it);
  }
  // A removed tombstone was never in the count, so it takes nothing off.
  if (gone->value) --present_count_;
  if (const ContainerID* c = container_of(gone->value)) remove_child_container(*c);
}

std::vector<ContainerID> MapState::apply_local_op(const Op& op, IdFull id) {
  const MapSet* set = op.content.as_map();
  if (!set) internal_error();
  // The transaction's own write is stored without comparing its id with the entry it replaces.
  std::optional<MapValue> old = insert(set->key, MapValue{set->value, id.lamport, id.peer});
  std::vector<ContainerID> out;
  if (old)
    if (const ContainerID* c = container_of(old->value)) out.push_back(*c);
  return out;
}

// A value recognised as a mergeable marker is reported as the child container whose id is derived
// from this map's id and the key. When `self` is unknown, the value is reported as stored.
std::optional<HandlerOrValue> MapState::report_value(const std::optional<ContainerID>& self, const InternalString& key,
                                                     const std::optional<RuvoValue>& v, const StateDoc& doc) const {
  if (!v) return std::nullopt;
  if (self)
    if (auto kind = check_mergeable_marker(*self, key.as_str(), *v))
      return doc.event_value(RuvoValue::from_container(mergeable_child_container_id(*self, key.as_str(), *kind)));
  return doc.event_value(*v);
}

Diff MapState::apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc, DiffMode mode) {
  const MapDelta* delta = diff.as_map();
  if (!delta) internal_error();
  std::optional<ContainerID> self = doc.arena.get_container_id(container_idx_);
  ResolvedMapDelta out;
  bool lww = mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates;
  for (const auto& [key, entry] : delta->updated) {
    // No entry at all means the key vanishes, unlike a tombstone, which is an entry without a
    // value and goes through insert below.
    if (!entry) {
      if (mode != DiffMode::Checkout)
        vael::fatal("map state: a key removed by a diff outside a checkout (mode " + std::to_string(int(mode)) + ")");
      remove(key);
      // There is no entry to take an id from, so the event carries peer 0 with the largest 32-bit
      // Lamport.
      out.updated[key] = ResolvedMapValue{std::nullopt, IdLp{0, UINT32_MAX}};
      continue;
    }
    // The stored side may be a tombstone, so a deletion with the greater id holds off an older
    // set. Against a stored Lamport 7, an incoming 5 is skipped and a 9 is applied.
    if (lww)
      if (const MapValue* cur = get_entry(key.as_str()); cur && lww_less(entry->idlp(), cur->idlp())) continue;
    insert(key, *entry);
    out.updated[key] = ResolvedMapValue{report_value(self, key, entry->value, doc), entry->idlp()};
  }
  // Restamping a held key changes its id only, and the event stays silent. A key not yet held is
  // stored whole, also unreported.
  for (const auto& [key, entry] : delta->restamped) {
    MapValue* cur = find_mut(key);
    if (!cur) {
      insert(key, entry);
      continue;
    }
    if (lww && lww_less(entry.idlp(), cur->idlp())) continue;
    cur->lamp = entry.lamp;
    cur->peer = entry.peer;
  }
  return Diff::map(std::move(out));
}

Diff MapState::full_diff(const StateDoc& doc) const {
  std::optional<ContainerID> self = doc.arena.get_container_id(container_idx_);
  ResolvedMapDelta out;
  for_each([&](const InternalString& key, const MapValue& v) {
    out.updated[key] = ResolvedMapValue{report_value(self, key, v.value, doc), v.idlp()};
  });
  return Diff::map(std::move(out));
}

RuvoValue MapState::to_value() const {
  ValueMap m;
  m.reserve(std::size_t(present_count_));
  for_each([&](const InternalString& key, const MapValue& v) {
    if (v.value) m.emplace(std::string(key.as_str()), *v.value);
  });
  return RuvoValue::from_map(std::move(m));
}

}  // namespace vael::crdt
