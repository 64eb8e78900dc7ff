#pragma once

// What a container state needs of its document while it applies a diff or
// reports itself: the shared arena (value table, container registry) and a
// strong reference to the document for the child handles it hands out.
// The caller upgrades its weak document reference before the call; a
// vanished document is its broken invariant, not the state's.

#include <memory>
#include <vector>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/delta/delta_rope.hpp"
#include "crdt/delta/handler_or_value.hpp"

namespace vael::crdt {

struct StateDoc {
  mutable SharedArena arena;  // a handle; registering children does not change the state
  std::shared_ptr<DocInner> doc;  // null where states are used without a document

  // A container value as an attached handle (its id registered in the
  // arena); any other value as itself.
  HandlerOrValue event_value(const RuvoValue& v) const;
};

// Appends inserts of `values` to a list event delta, at most 8 per item,
// folding into the last item while it has room and the same mark.
void push_list_event_values(ListDeltaRope& rope, const StateDoc& doc, const std::vector<RuvoValue>& values,
                            bool from_move = false);
void push_list_event_retain(ListDeltaRope& rope, std::int64_t n);
void push_list_event_delete(ListDeltaRope& rope, std::int64_t n);

}  // namespace vael::crdt
