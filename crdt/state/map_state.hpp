#pragma once

// The materialised state of one map container: per key the winning write
// (value, or none for a tombstone, with its Lamport and peer), a reverse
// index from every child container held as a value to its key, and the
// count of keys with a present value.
//
// Both tables keep up to 4 entries in a small vector (entries sorted by
// key, children unordered) and switch to a tree map / hash map at the
// fifth, back at 4. Keys order by their UTF-8 bytes, a prefix first, in
// both forms. Used under the document state's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/op/container_idx.hpp"
#include "crdt/op/op.hpp"
#include "crdt/state/state_doc.hpp"

namespace vael::crdt {

class MapState {
 public:
  static constexpr std::size_t kSmallCap = 4;

  explicit MapState(ContainerIdx idx) : container_idx_(idx) {}

  // ---- primitives (no last-writer-wins comparison: the caller decides) ----
  // Stores `v` under `key`; the previous entry, none for a new key. Keeps
  // the child index: a container value maps to its key, and a replaced
  // container other than the new value leaves the index.
  std::optional<MapValue> insert(InternalString key, MapValue v);
  // Drops the key's entry entirely; an absent key changes nothing.
  void remove(const InternalString& key);
  // The key that held `id` in the child index, removed from it.
  std::optional<InternalString> remove_child_container(const ContainerID& id);

  // The present value of a key; none when absent or deleted.
  const RuvoValue* get(std::string_view key) const;
  // The entry of a key, tombstones included.
  const MapValue* get_entry(std::string_view key) const;
  // The key holding a child container.
  std::optional<InternalString> child_key(const ContainerID& id) const;

  std::uint64_t present_count() const { return present_count_; }
  std::size_t len() const { return tree_form_ ? tree_.size() : small_.size(); }
  bool empty() const { return len() == 0; }
  bool is_tree_form() const { return tree_form_; }
  bool child_index_is_hash() const { return child_hash_form_; }
  std::size_t child_index_len() const { return child_hash_form_ ? child_hash_.size() : child_small_.size(); }
  ContainerIdx container_idx() const { return container_idx_; }

  // Every entry in key order.
  template <class F>
  void for_each(F&& f) const {
    if (tree_form_)
      for (const auto& [k, v] : tree_) f(k, v);
    else
      for (const auto& [k, v] : small_) f(k, v);
  }

  // ---- container state operations ----
  // One map set of the open transaction. Returns the child container the
  // write displaced from its key, if any. REQUIRES: a map set (fatal).
  std::vector<ContainerID> apply_local_op(const Op& op, IdFull id);
  // Applies a map diff and reports what changed. Modes Import and
  // ImportGreaterUpdates compare by last-writer-wins (an older incoming
  // write is dropped and not reported; an exact tie is applied); the
  // others overwrite. Only Checkout may carry removals (fatal otherwise).
  Diff apply_diff_and_convert(const RawDiff& diff, const StateDoc& doc, DiffMode mode);
  // Every entry as a diff; tombstones as deleted keys.
  Diff full_diff(const StateDoc& doc) const;
  // A Map value of the present entries (markers stay Binary).
  RuvoValue to_value() const;

 private:
  MapValue* find_mut(const InternalString& key);
  void child_insert(const ContainerID& id, const InternalString& key);
  std::optional<HandlerOrValue> report_value(const std::optional<ContainerID>& self, const InternalString& key,
                                             const std::optional<RuvoValue>& v, const StateDoc& doc) const;

  ContainerIdx container_idx_;
  bool tree_form_ = false;
  std::vector<std::pair<InternalString, MapValue>> small_;  // sorted by key, at most 4
  std::map<InternalString, MapValue> tree_;
  bool child_hash_form_ = false;
  std::vector<std::pair<ContainerID, InternalString>> child_small_;  // unordered, at most 4
  std::unordered_map<ContainerID, InternalString, ContainerIDHash> child_hash_;
  std::uint64_t present_count_ = 0;  // entries with a present value
};

}  // namespace vael::crdt
