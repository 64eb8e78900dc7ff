/*
 * Converts state values into list events: containers become attached handles, and inserts, retains
 * and deletes are appended to a delta rope.
 */
#include "crdt/state/state_doc.hpp"

namespace vael::crdt {

HandlerOrValue StateDoc::event_value(const RuvoValue& v) const {
  if (const ContainerID* id = v.as_container()) {
    // Registration comes first because the handle needs the arena index.
    ContainerIdx idx = arena.register_container(*id);
    return Handler::attached(*id, idx, doc);
  }
  return v;
}

void push_list_event_values(ListDeltaRope& rope, const StateDoc& doc, const std::vector<RuvoValue>& values,
                            bool from_move) {
  using Elem = ListDeltaKind::Elem;
  // Values are cut into runs that fit one rope item, so with a cap of 8, 20 values are pushed as
  // 8, 8 and 4.
  for (std::size_t i = 0; i < values.size(); i += kListDeltaCap) {
    ListDeltaValue run;
    for (std::size_t k = i; k < values.size() && k < i + kListDeltaCap; ++k) run.values.push_back(doc.event_value(values[k]));
    rope.push(Elem{Elem::Replace{std::move(run), ListDeltaMeta{from_move}, 0}});
  }
}

void push_list_event_retain(ListDeltaRope& rope, std::int64_t n) {
  using Elem = ListDeltaKind::Elem;
  // Zero or negative lengths add no item, so callers need not filter them.
  if (n > 0) rope.push(Elem{Elem::Retain{n, {}}});
}

void push_list_event_delete(ListDeltaRope& rope, std::int64_t n) {
  if (n > 0) rope.push(ListDeltaKind::delete_only(n));
}

}  // namespace vael::crdt
