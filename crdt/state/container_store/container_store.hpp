#pragma once

// The table of every container's state in one document, indexed by the
// registry index of its ContainerIdx, over a state store: a key-value store
// mapping each container's binary ContainerID to its stored entry. Opening
// a note imports the state store whole (decode_state_store) and gives
// containers wrappers only when they are used; saving writes back only the
// wrappers that changed (flush_and_encode) before the store is exported.
//
// No lock of its own: it lives inside the document state, under that
// state's lock. Leaf locks inside, never two at once: the arena registry,
// the state store's mutex, the removable-roots mutex.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/error.hpp"
#include "crdt/kv_store/kv_store.hpp"
#include "crdt/state/container_store/container_wrapper.hpp"
#include "crdt/state/state_doc.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

// Roots dropped from the state store at a flush while their value is known
// and empty; shared with the document's configuration.
struct RemovableRoots {
  std::mutex mutex;
  std::unordered_set<ContainerID, ContainerIDHash> ids;
};
using SharedRemovableRoots = std::shared_ptr<RemovableRoots>;

// Whether an imported state store has every entry checked as it is loaded.
enum class LoadCheck : bool { Off, On };

class ContainerStore {
 public:
  explicit ContainerStore(SharedArena arena,
                          SharedRemovableRoots removable_roots = std::make_shared<RemovableRoots>());
  ContainerStore(ContainerStore&&) noexcept = default;
  ContainerStore& operator=(ContainerStore&&) noexcept = default;

  // Puts `w` in idx's slot (growing the table); the wrapper it replaces.
  std::optional<ContainerWrapper> insert_wrapper(ContainerIdx idx, ContainerWrapper w);
  // The wrapper of idx, loaded from the state store when it is not in
  // memory; null when the container has no state. Never creates one.
  // REQUIRES: idx registered (fatal otherwise).
  ContainerWrapper* get_wrapper_mut(ContainerIdx idx);
  // Registers id and makes sure it has a wrapper: the one in memory, a lazy
  // one from the state store, or an empty state.
  ContainerIdx get_or_create_wrapper(const ContainerID& id);
  void get_or_create_wrapper(ContainerIdx idx);
  // The decoded state, created or decoded as needed; the wrapper is marked
  // not flushed. Valid until the store changes.
  ContainerState& get_or_create_state_mut(ContainerIdx idx);
  // Whether the container has a state, in memory or in the state store.
  bool contains(const ContainerID& id);

  // The value, decoding only the value part of a stored entry.
  std::optional<RuvoValue> with_value(ContainerIdx idx);
  // One present key of a map container; none without a state or value.
  std::optional<RuvoValue> with_map_state(ContainerIdx idx, std::string_view key);
  // The Unicode length of a text: outer none when the container has no
  // state, inner none when a stored entry's value is not a text.
  std::optional<std::optional<std::uint64_t>> with_text_state(ContainerIdx idx);

  // Gives every entry of the state store a wrapper; wrappers already in
  // memory (which may carry edits) are kept.
  void load_all_from_kv();
  // Imports an exported state store into this store, whose state store must
  // be empty (fatal otherwise), and answers the frontiers of its "fr" entry.
  // With the check on, every entry is decoded once and dropped again, so a
  // damaged one fails here; on any failure the state store is left empty
  // and another import can follow.
  [[nodiscard]] std::expected<std::optional<Frontiers>, CrdtError> decode_state_store(SharedBytes bytes,
                                                                                     LoadCheck check = LoadCheck::On);
  // Lays several exported stores over each other in order (a shallow
  // root's, then the latest state's) into the state store, which must be
  // empty (fatal otherwise), takes "fr" out, and gives every entry a lazy
  // wrapper at once, registering each container and the parent its header
  // names. Checked like decode_state_store; on failure nothing is
  // registered and the state store is left empty.
  [[nodiscard]] std::expected<void, CrdtError> load_state_stores(std::span<const SharedBytes> parts,
                                                                 LoadCheck check = LoadCheck::On);
  // Writes every wrapper that is not flushed into the state store; a root
  // listed as removable whose value is known and empty is removed instead.
  void flush_and_encode();
  // Every wrapper's whole state as a diff, in table order (states decoded
  // and marked not flushed).
  std::vector<std::pair<ContainerIdx, Diff>> full_state_diffs(const StateDoc& doc);
  // The ids, in list order, of those containers that have a state.
  // REQUIRES: every index registered (fatal otherwise).
  std::vector<ContainerID> load_containers_by_idx(std::span<const ContainerIdx> idxs);

  const SharedKvStore& kv() const { return kv_; }
  const SharedArena& arena() const { return arena_; }
  const SharedRemovableRoots& removable_roots() const { return removable_roots_; }
  bool all_loaded() const { return all_loaded_; }
  // Wrappers held in memory (tests and benchmarks).
  std::size_t wrapper_count() const;
  // The containers that have a wrapper, in table order.
  std::vector<ContainerIdx> wrapped_containers() const;
  // The wrapper in memory at idx, without loading (tests).
  ContainerWrapper* peek_wrapper(ContainerIdx idx);

 private:
  // A slot's wrapper when its kind agrees with idx's.
  ContainerWrapper* present(ContainerIdx idx);
  ContainerID id_of(ContainerIdx idx) const;
  // Empties the state store after a failed import.
  CrdtError reset_kv(CrdtError e);
  // Imports `bytes` over the state store and takes "fr" out of it.
  [[nodiscard]] std::expected<std::optional<Frontiers>, CrdtError> import_part(SharedBytes bytes);
  [[nodiscard]] std::expected<void, CrdtError> check_entries(LoadCheck check);
  // A lazy wrapper from the state store's entry, if it has one.
  std::optional<ContainerWrapper> load_from_kv(ContainerIdx idx);
  void create_empty(ContainerIdx idx);
  // Answers f(wrapper) for a container with a state, keeping a wrapper
  // loaded for it only when f left something decoded or cached in it.
  template <class F>
  auto with_loaded(ContainerIdx idx, F&& f) -> std::optional<decltype(f(std::declval<ContainerWrapper&>()))>;

  SharedArena arena_;
  std::vector<std::optional<ContainerWrapper>> wrappers_;  // by registry index
  SharedKvStore kv_;                                       // the state store
  SharedRemovableRoots removable_roots_;
  bool all_loaded_ = true;  // every entry of kv_ has its wrapper in memory
};

}  // namespace vael::crdt
