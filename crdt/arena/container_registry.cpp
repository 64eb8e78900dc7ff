#include "crdt/arena/container_registry.hpp"

#include <algorithm>
#include <utility>

#include "crdt/common/mergeable.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

std::uint16_t depth_below(std::uint16_t parent) {
  return parent == ContainerRegistry::kMaxDepth ? parent : std::uint16_t(parent + 1);
}

std::unexpected<CrdtError> corruption() {
  return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
}

}  // namespace

ContainerIdx ContainerRegistry::append(const ContainerID& id, Origin origin) {
  const auto index = std::uint32_t(ids_.size());
  const ContainerIdx idx = ContainerIdx::from_index_and_type(index, id.kind());
  ids_.push_back(id);
  origin_.push_back(origin);
  to_idx_.emplace(id, idx);
  switch (origin) {
    case Origin::Normal: depth_.push_back(0); break;
    case Origin::PlainRoot:
      roots_.push_back(idx);
      plain_roots_.push_back(idx);
      parents_[index] = std::nullopt;
      depth_.push_back(1);
      break;
    case Origin::MergeableRoot:
      roots_.push_back(idx);
      depth_.push_back(0);
      break;
  }
  return idx;
}

void ContainerRegistry::link(std::uint32_t child, ContainerIdx parent) {
  parents_[child] = parent;
  const std::uint16_t p = depth_[parent.to_index()];
  depth_[child] = p == 0 ? 0 : depth_below(p);
}

std::expected<ContainerIdx, CrdtError> ContainerRegistry::try_register_container(const ContainerID& id) {
  if (auto found = id_to_idx(id)) return *found;
  // The new containers, child first: a mergeable root brings its parent,
  // which may be a mergeable root in turn. Names shrink along the chain, so
  // it ends; it is walked here without recursion.
  struct Pending {
    ContainerID id;
    Origin origin;
  };
  std::vector<Pending> chain;
  std::optional<ContainerIdx> known_top;  // the registered parent that ends the chain
  ContainerID cur = id;
  for (;;) {
    std::optional<MergeableParent> parent;
    if (cur.is_root()) parent = mergeable_parent_container_id(cur);
    chain.push_back({cur, cur.is_normal() ? Origin::Normal : parent ? Origin::MergeableRoot : Origin::PlainRoot});
    if (!parent) break;
    if (auto found = id_to_idx(parent->parent)) {
      known_top = found;
      break;
    }
    cur = std::move(parent->parent);
  }
  // Past 2^27 containers an index would spill into the kind bits.
  if (std::uint64_t(ids_.size()) + chain.size() > capacity_) return corruption();

  std::vector<ContainerIdx> added;
  added.reserve(chain.size());
  for (const Pending& p : chain) added.push_back(append(p.id, p.origin));
  // Links from the top down, so each child sees its parent's depth.
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (chain[i].origin != Origin::MergeableRoot) continue;
    link(added[i].to_index(), i + 1 < chain.size() ? added[i + 1] : *known_top);
  }
  return added.front();
}

ContainerIdx ContainerRegistry::register_container(const ContainerID& id) {
  auto idx = try_register_container(id);
  if (!idx) vael::fatal("container registry: more containers than a document can hold");
  return *idx;
}

void ContainerRegistry::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  const std::uint32_t c = child.to_index();
  if (c >= ids_.size() || (parent && parent->to_index() >= ids_.size()))
    vael::fatal("container registry: parent link of a container that was never registered");
  if (parent) {
    link(c, idx_at(parent->to_index()));
  } else {
    parents_[c] = std::nullopt;
    depth_[c] = 1;
  }
}

const ContainerID* ContainerRegistry::get_container_id(ContainerIdx idx) const {
  if (idx.to_index() >= ids_.size()) return nullptr;
  return &ids_[idx.to_index()];
}

std::optional<ContainerIdx> ContainerRegistry::id_to_idx(const ContainerID& id) const {
  auto it = to_idx_.find(id);
  if (it == to_idx_.end()) return std::nullopt;
  return it->second;
}

ContainerIdx ContainerRegistry::idx_at(std::uint32_t index) const {
  if (index >= ids_.size()) vael::fatal("container registry: index beyond the registry");
  return ContainerIdx::from_index_and_type(index, ids_[index].kind());
}

std::optional<std::optional<ContainerIdx>> ContainerRegistry::recorded_parent(ContainerIdx idx) const {
  auto it = parents_.find(idx.to_index());
  if (it == parents_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> ContainerRegistry::get_depth(ContainerIdx idx) {
  if (idx.to_index() >= ids_.size()) return std::nullopt;
  // Containers whose depth waits on the walk, child first. The walk visits
  // distinct containers unless the links form a cycle, so it takes at most
  // as many steps as there are containers.
  std::vector<std::uint32_t> pending;
  std::uint32_t cur = idx.to_index();
  std::uint16_t depth = 0;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > ids_.size()) return std::nullopt;
    if (depth_[cur] != 0) {
      depth = depth_[cur];
      break;
    }
    if (auto it = parents_.find(cur); it != parents_.end()) {
      if (!it->second) {
        depth = depth_[cur] = 1;
        break;
      }
      pending.push_back(cur);
      cur = it->second->to_index();
      continue;
    }
    if (origin_[cur] == Origin::PlainRoot) {
      depth = depth_[cur] = 1;
      break;
    }
    if (!resolver_) return std::nullopt;
    std::optional<ContainerID> parent = (*resolver_)(ids_[cur]);
    if (!parent) return std::nullopt;
    std::uint32_t p;
    if (auto found = id_to_idx(*parent)) {
      p = found->to_index();
      if (origin_[p] == Origin::PlainRoot) {
        parents_.try_emplace(p, std::nullopt);
        if (depth_[p] == 0) depth_[p] = 1;
      }
    } else {
      // The answer comes from a stored file: a full registry leaves the
      // depth undetermined rather than stopping the program.
      auto added = try_register_container(*parent);
      if (!added) return std::nullopt;
      p = added->to_index();
    }
    pending.push_back(cur);
    cur = p;
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) depth = depth_[*it] = depth_below(depth);
  return depth;
}

RegistryCheckpoint ContainerRegistry::checkpoint() const {
  return {len(), std::uint32_t(roots_.size()), std::uint32_t(plain_roots_.size()), resolver_};
}

void ContainerRegistry::rollback_to(const RegistryCheckpoint& cp) {
  if (cp.len > ids_.size()) vael::fatal("container registry: rollback to a checkpoint ahead of the registry");
  for (std::size_t i = cp.len; i < ids_.size(); ++i) to_idx_.erase(ids_[i]);
  ids_.resize(cp.len);
  origin_.resize(cp.len);
  depth_.resize(cp.len);
  roots_.resize(std::min<std::size_t>(roots_.size(), cp.roots_len));
  plain_roots_.resize(std::min<std::size_t>(plain_roots_.size(), cp.plain_roots_len));
  bool old_link_dropped = false;
  std::erase_if(parents_, [&](const auto& entry) {
    if (entry.first >= cp.len) return true;
    if (entry.second && entry.second->to_index() >= cp.len) {
      old_link_dropped = true;
      return true;
    }
    return false;
  });
  const bool resolver_changed = resolver_ != cp.resolver;
  resolver_ = cp.resolver;
  // Cached depths may have come through a dropped link or the replaced
  // resolver: let them be computed again.
  if (old_link_dropped || resolver_changed) {
    for (std::size_t i = 0; i < depth_.size(); ++i)
      if (origin_[i] != Origin::PlainRoot) depth_[i] = 0;
  }
}

}  // namespace vael::crdt
