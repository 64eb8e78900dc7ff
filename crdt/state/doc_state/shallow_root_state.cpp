/*
 * Reads the container states of a shallow root, either one container at a time or as a walk over
 * the entries of its maps. Both ways load the store's key-value entries before they look for
 * wrappers, and the walk fetches each map's state through root_container_state.
 */
#include "crdt/state/doc_state/shallow_root_state.hpp"

#include "crdt/state/container_state.hpp"
#include "crdt/state/map_state.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

ContainerState* root_container_state(const ShallowRootState& root, ContainerIdx idx) {
  if (!root.store) return nullptr;
  root.store->load_all_from_kv();
  // Asked first because get_or_create_state_mut would create a state for a container the root does
  // not hold.
  if (!root.store->peek_wrapper(idx)) return nullptr;
  return &root.store->get_or_create_state_mut(idx);
}

RootMapEntries root_map_entries(SharedShallowRootState root) {
  return [root = std::move(root)](const RootMapVisitor& visit) {
    if (!root->store) return;
    root->store->load_all_from_kv();
    for (const ContainerIdx idx : root->store->wrapped_containers()) {
      if (idx.kind_code() != ContainerIdx::kind_code_of(ContainerType::Kind::Map)) continue;
      const ContainerState* state = root_container_state(*root, idx);
      const MapState* map = state ? state->as<MapState>() : nullptr;
      if (!map) vael::fatal("HistoryCache: a map container's root state is no map state");
      map->for_each([&](const InternalString& key, const MapValue& v) { visit({idx, key, v.value, v.lamp, v.peer}); });
    }
  };
}

}  // namespace vael::crdt
