// Where a container sits in its parent, and its path from a root.

#include <algorithm>

#include "crdt/common/mergeable.hpp"
#include "crdt/state/doc_state/doc_state.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

// Looks the child up in the parent's current state, so a child that was deleted or overwritten
// gives nullopt even if the arena still links it to this parent.
std::optional<PathIndex> DocState::get_child_index(ContainerIdx parent, const ContainerID& child) {
  if (std::optional<MergeableParent> m = mergeable_parent_container_id(child)) {
    // A mergeable child lives under its key in a map as a marker value.
    if (parent.kind_code() != 0) return std::nullopt;
    std::optional<ContainerID> parent_id = arena_.get_container_id(parent);
    // The child's id names its parent; the same key in another map is no match.
    if (!parent_id || !(*parent_id == m->parent)) return std::nullopt;
    std::optional<RuvoValue> v = store_.with_map_state(parent, m->key);
    if (!v) return std::nullopt;
    std::optional<ContainerType> marked = check_mergeable_marker(*parent_id, m->key, *v);
    // The kind must agree as well: if the key now carries a marker for a list, a text child under
    // that key is not there.
    if (!marked || !(*marked == m->kind)) return std::nullopt;
    return PathIndex::map_key(InternalString(m->key));
  }

  ContainerWrapper* w = store_.get_wrapper_mut(parent);
  if (!w) return std::nullopt;
  if (!w->is_decoded())
    if (auto d = w->decode_state(parent); !d) vael::fatal("a stored container state does not decode: " + d.error().message());
  w->set_flushed(false);
  ContainerState& s = *w->state();
  switch (s.tag()) {
    case ContainerState::Tag::List:
      if (auto i = s.as<ListState>()->child_index(child)) return PathIndex::list_position(*i);
      return std::nullopt;
    case ContainerState::Tag::MovableList: {
      const MovableListState& l = *s.as<MovableListState>();
      // This lookup yields only a candidate. The element must still exist, still hold this very
      // child as its value and have a visible index before a position is returned.
      std::optional<IdLp> elem = l.child_element(child);
      if (!elem) return std::nullopt;
      const MovableListElement* e = l.element(*elem);
      if (!e) return std::nullopt;
      const ContainerID* held = e->value.as_container();
      if (!held || !(*held == child)) return std::nullopt;
      if (auto i = l.visible_index_of(*elem)) return PathIndex::list_position(*i);
      return std::nullopt;
    }
    case ContainerState::Tag::Map:
      if (auto k = s.as<MapState>()->child_key(child)) return PathIndex::map_key(std::move(*k));
      return std::nullopt;
    case ContainerState::Tag::Tree:
      // Bounded by the node count: a node under a deleted or cyclic chain
      // has no index.
      if (auto t = s.as<TreeState>()->get_child_index(child)) return PathIndex::tree_node(*t);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::expected<ContainerPath, PathFailure> DocState::resolve_container_path(ContainerIdx idx) {
  // Filled from the container upwards and reversed once the root is reached. For a list under key
  // "k" of root map "a", the list's pair goes in first and the root's second, so the result starts
  // with the root and has length 2.
  ContainerPath path;
  ContainerIdx cur = idx;
  // A chain longer than the registry is a cycle in stored links.
  for (std::uint32_t steps = 0, bound = arena_.registry_len(); steps <= bound; ++steps) {
    std::optional<ContainerID> id = arena_.get_container_id(cur);
    if (!id) vael::fatal("resolve_container_path: a container index without a container id");
    std::optional<ContainerIdx> parent = arena_.get_parent(cur);
    if (parent) {
      std::optional<PathIndex> at = get_child_index(*parent, *id);
      if (!at) return std::unexpected(PathFailure::MissingInParent);
      path.emplace_back(std::move(*id), std::move(*at));
      cur = *parent;
      continue;
    }
    // Without a parent only a plain root completes the path; the two other forms report why the
    // chain broke off.
    if (id->is_normal()) return std::unexpected(PathFailure::ParentDeleted);
    if (is_mergeable_root_name(*id)) return std::unexpected(PathFailure::MergeableInactive);
    // The name is taken out first because the next line moves id into the path.
    InternalString name = id->as_root()->name;
    path.emplace_back(std::move(*id), PathIndex::map_key(std::move(name)));
    std::reverse(path.begin(), path.end());
    return path;
  }
  // The loop allows one round more than there are registered containers, so running out of rounds
  // means that some container was visited twice.
  return std::unexpected(PathFailure::MissingInParent);
}

}  // namespace vael::crdt
