#pragma once

// The shared arena of one document: its container registry, its text store
// and its value arena. The op log, its change store, the document state and
// the diff calculation all hold a handle of the same arena; ops refer to
// text and values by ranges into it instead of owning copies.
//
// Locks (leaves of the document's lock order, never held two at a time,
// except the value lock while the registry lock is taken):
//   registry  shared lock: read for lookups, write for changes
//   text      mutex around the text store
//   values    mutex around the value arena
// Order: values -> registry -> the stores a parent resolver reads. The
// resolver runs under the registry's write lock in get_depth and must not
// use the arena.
//
// Registry indices are never reused while the arena lives, except the ones
// a rollback removed. Everything only grows, except by rollback_to, which
// undoes a failed import.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/arena/container_registry.hpp"
#include "crdt/arena/raw_op.hpp"
#include "crdt/arena/str_arena.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ruvo_mutex.hpp"
#include "crdt/common/value.hpp"
#include "crdt/op/op.hpp"
#include "crdt/op/op_value.hpp"

namespace vael::crdt {

// The lengths (and the resolver) a rollback returns the arena to.
struct ArenaCheckpoint {
  StrCheckpoint text;
  RegistryCheckpoint registry;
  std::uint32_t values_len = 0;
};

class SharedArena {
 public:
  // A new, empty arena: no containers, text or values, no resolver.
  SharedArena();
  // Copies are handles of the same arena.

  // ---- registry ----
  // Lookup-or-insert (see ContainerRegistry). Fatal past 2^27 containers.
  ContainerIdx register_container(const ContainerID& id);
  // For peer data: past 2^27 containers DecodeDataCorruptionError.
  [[nodiscard]] std::expected<ContainerIdx, CrdtError> try_register_container(const ContainerID& id);
  // None when the index is beyond the registry (the kind bits are ignored).
  std::optional<ContainerID> get_container_id(ContainerIdx idx) const;
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  // The parent: none for a plain root; the recorded link; for a mergeable
  // child without one, the parent its name names; else the resolver's
  // answer, registered and recorded. A container nobody knows a parent of
  // counts as detached: none. Runs the resolver with no lock held.
  // REQUIRES: idx registered (fatal otherwise).
  std::optional<ContainerIdx> get_parent(ContainerIdx idx);
  // REQUIRES: both registered (fatal otherwise).
  void set_parent(ContainerIdx child, ContainerIdx parent);
  // Replaces the resolver (null: none).
  void set_parent_resolver(SharedParentResolver resolver);
  // A non-zero depth, or none when it cannot be established. Never fails.
  std::optional<std::uint16_t> get_depth(ContainerIdx idx);
  // Runs f(ContainerRegistry&) under the registry's write lock, for callers
  // that register many containers and links at once (snapshot decoding).
  // f must not call back into the arena.
  template <class F>
  decltype(auto) with_registry_mut(F&& f) {
    auto lock = inner_->registry_lock.write();
    return std::forward<F>(f)(inner_->registry);
  }
  template <class F>
  decltype(auto) with_registry(F&& f) const {
    auto lock = inner_->registry_lock.read();
    return std::forward<F>(f)(std::as_const(inner_->registry));
  }
  std::uint32_t registry_len() const;
  // Every root container (mergeable children included), in registration order.
  std::vector<ContainerIdx> roots() const;

  // ---- text ----
  // Appends UTF-8 text. REQUIRES: valid UTF-8 (fatal otherwise).
  StrAllocation alloc_str(std::string_view text);
  // The bytes of Unicode range [start, end); [0, 0) on an empty store.
  // REQUIRES: start <= end <= the stored characters (fatal otherwise).
  BytesSlice slice_text_by_unicode(std::uint32_t start, std::uint32_t end) const;
  // The store's totals and index (tests and benchmarks).
  StrIndexEntry text_len() const;
  std::vector<StrIndexEntry> text_index() const;

  // ---- values ----
  // Appends values; their range [start, end).
  SliceRange alloc_values(std::vector<RuvoValue> values);
  // Copies of [start, end). REQUIRES: within the arena (fatal otherwise).
  std::vector<RuvoValue> get_values(std::uint32_t start, std::uint32_t end) const;
  std::optional<RuvoValue> get_value(std::uint32_t index) const;
  std::uint32_t values_len() const;

  // ---- ops ----
  // The arena form of a local op: inserted text and values move into the
  // stores and the op refers to them by range. Never fails.
  Op convert_raw_op(RawOp raw);
  // Calls visit with every container the op brings into being as a child of
  // its container (container values it stores, a created tree node's map).
  // List inserts are read under the value lock, which is held during visit.
  void visit_op_child_containers(const OpContent& content, const std::function<void(const ContainerID&)>& visit) const;
  // Registers every child container of `op` with op.container as parent.
  // The fallible form (decoding paths) stops at the first failure.
  void register_child_containers(const Op& op);
  [[nodiscard]] std::expected<void, CrdtError> try_register_child_containers(const Op& op);
  // An op read from a change block gets its arena form from the block
  // format's side (register_decoded_op, oplog/change_block/block_ops.hpp),
  // through alloc_str and alloc_values: the format sits above the arena.

  // ---- checkpoints ----
  ArenaCheckpoint checkpoint() const;
  // Truncates registry and stores to `cp`, drops links that touch removed
  // containers and restores the resolver and the text totals. Slices taken
  // before stay readable. REQUIRES: cp not ahead of the arena (fatal).
  void rollback_to(const ArenaCheckpoint& cp);
  // No text and no values (registered containers do not count).
  bool is_empty() const;

  // Whether two handles share one arena.
  friend bool operator==(const SharedArena& a, const SharedArena& b) { return a.inner_ == b.inner_; }

 private:
  struct Inner {
    mutable std::mutex text_lock;
    StrArena text;
    mutable RuvoRwLock registry_lock;
    ContainerRegistry registry;
    mutable std::mutex values_lock;
    std::vector<RuvoValue> values;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace vael::crdt
