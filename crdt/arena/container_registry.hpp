#pragma once

// The document's container registry: ContainerID <-> ContainerIdx, each
// container's recorded parent link and its cached depth (1 for a root,
// parent + 1 below, 0 while not determined; saturating at 65535).
//
// Not thread-safe on its own: the shared arena keeps it behind its registry
// lock, and callers already holding that lock (snapshot decoding) reach it
// through SharedArena::with_registry_mut.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/op/container_idx.hpp"

namespace vael::crdt {

// Finds the parent of a container the registry has no link for (the
// container store's stored states answer it). It runs with the registry
// lock held and must not use the arena.
using ParentResolver = std::function<std::optional<ContainerID>(const ContainerID&)>;
using SharedParentResolver = std::shared_ptr<const ParentResolver>;

struct RegistryCheckpoint {
  std::uint32_t len = 0;
  std::uint32_t roots_len = 0;
  std::uint32_t plain_roots_len = 0;
  SharedParentResolver resolver;
};

class ContainerRegistry {
 public:
  static constexpr std::uint16_t kMaxDepth = 65535;

  // At most `capacity` containers (2^27 in a document; tests use less).
  explicit ContainerRegistry(std::uint32_t capacity = ContainerIdx::kMaxIndex + 1) : capacity_(capacity) {}

  // Lookup-or-insert. A mergeable child's root also registers its parent
  // (right after it, so at a higher index) and records the link. Fatal past
  // the capacity.
  ContainerIdx register_container(const ContainerID& id);
  // The same for outside data: past the capacity it is
  // DecodeDataCorruptionError and nothing is registered.
  [[nodiscard]] std::expected<ContainerIdx, CrdtError> try_register_container(const ContainerID& id);

  // Records child -> parent (replacing an older link); the child's depth is
  // the parent's + 1 when that is known, else undetermined. No parent: the
  // child is a top container of depth 1. REQUIRES: both registered (fatal).
  void set_parent(ContainerIdx child, std::optional<ContainerIdx> parent);
  void set_parent_resolver(SharedParentResolver resolver) { resolver_ = std::move(resolver); }
  const SharedParentResolver& parent_resolver() const { return resolver_; }

  // None when the index is beyond the registry (the kind bits are ignored).
  const ContainerID* get_container_id(ContainerIdx idx) const;
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  // The handle of registry index `index`. REQUIRES: index < len().
  ContainerIdx idx_at(std::uint32_t index) const;

  // What a registered container is, by its id.
  enum class Origin : std::uint8_t { Normal, PlainRoot, MergeableRoot };
  Origin origin(ContainerIdx idx) const { return origin_.at(idx.to_index()); }
  // The recorded link: none when not recorded, a none inside when the
  // container has no parent.
  std::optional<std::optional<ContainerIdx>> recorded_parent(ContainerIdx idx) const;

  // The depth, walking recorded links and the resolver iteratively and
  // caching what it finds; none when it cannot be established (no link and
  // no answer, a parent cycle, an index beyond the registry).
  std::optional<std::uint16_t> get_depth(ContainerIdx idx);

  std::uint32_t len() const { return std::uint32_t(ids_.size()); }
  const std::vector<ContainerIdx>& roots() const { return roots_; }
  const std::vector<ContainerIdx>& plain_roots() const { return plain_roots_; }

  RegistryCheckpoint checkpoint() const;
  // Drops what was registered after `cp`, the links that touch it, and puts
  // the resolver of `cp` back. REQUIRES: cp.len <= len() (fatal otherwise).
  void rollback_to(const RegistryCheckpoint& cp);

 private:
  ContainerIdx append(const ContainerID& id, Origin origin);
  void link(std::uint32_t child, ContainerIdx parent);

  std::vector<ContainerID> ids_;                    // entry i: the container of registry index i
  std::vector<Origin> origin_;                      // entry i: what ids_[i] is
  std::vector<std::uint16_t> depth_;                // entry i: cached depth, 0 = not determined
  std::vector<ContainerIdx> roots_;                 // root ids, mergeable ones included, in order
  std::vector<ContainerIdx> plain_roots_;           // root ids that are not mergeable children
  std::unordered_map<ContainerID, ContainerIdx> to_idx_;  // reverse of ids_
  std::unordered_map<std::uint32_t, std::optional<ContainerIdx>> parents_;  // child index -> recorded link
  SharedParentResolver resolver_;                   // null: none installed
  std::uint32_t capacity_;                          // most containers it may hold
};

}  // namespace vael::crdt
