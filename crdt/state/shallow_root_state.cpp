/*
 * Peeks before the get-or-create call, so looking up an absent container returns null and creates
 * nothing.
 */
#include "crdt/state/shallow_root_state.hpp"

namespace vael::crdt {

ContainerState* root_container_state(const ShallowRootState& root, ContainerIdx idx) {
  if (!root.store) return nullptr;
  root.store->load_all_from_kv();
  if (!root.store->peek_wrapper(idx)) return nullptr;
  return &root.store->get_or_create_state_mut(idx);
}

}  // namespace vael::crdt
