/*
 * Prints container handles in two layers. The inner form depends on the kind and on whether an id
 * is passed, and the outer one wraps it in the name of the kind's variant. A null id is what marks
 * a handle as detached.
 */
#include "crdt/delta/container_handle.hpp"

#include "crdt/common/debug_fmt.hpp"

#include <limits>

namespace vael::crdt {

bool debug_fmt_handle(Formatter& f, ContainerType kind, const ContainerID* attached_id) {
  using K = ContainerType::Kind;
  auto named = [&](std::string_view name) {
    std::string out(name);
    out += attached_id ? " " + attached_id->to_string() : std::string(" Detached");
    return f.write(out);
  };
  switch (kind.kind()) {
    case K::Map: return named("MapHandler");
    case K::List: return named("ListHandler");
    case K::Tree: return named("TreeHandler");
    case K::Counter: return named("CounterHandler");
    case K::Text:
      // Text differs from the other kinds: it shows the id's debug form in parentheses and says
      // Unattached, not Detached.
      return f.write(attached_id ? "TextHandler(" + to_debug(*attached_id) + ")" : std::string("TextHandler(Unattached)"));
    case K::MovableList: {
      // A detached movable list still names an id: the placeholder every
      // detached one carries.
      const ContainerID placeholder =
          ContainerID::normal(std::numeric_limits<PeerID>::max(), 0, ContainerType(K::MovableList));
      return f.write("MovableListHandler " + (attached_id ? *attached_id : placeholder).to_string());
    }
    case K::Unknown: break;
  }
  return f.write("UnknownHandler");
}

bool debug_fmt_handle(Formatter& f, const Handler& h) {
  // A detached handle also holds an id, but passing null keeps it out of the output.
  return debug_fmt_handle(f, h.kind(), h.is_attached() ? &h.id() : nullptr);
}

bool debug_fmt(Formatter& f, const Handler& h) {
  using K = ContainerType::Kind;
  // Indexed by the numeric value of Kind, so the names must follow the enum's order. The assertion
  // below checks their number, not their order.
  static constexpr std::string_view kVariant[] = {"Text", "Map", "List", "MovableList", "Tree", "Counter", "Unknown"};
  static_assert(std::size(kVariant) == std::size_t(K::Unknown) + 1);
  return DebugTuple(f, kVariant[std::size_t(h.kind().kind())])
      .field([&](Formatter& g) { return debug_fmt_handle(g, h); })
      .finish();
}

}  // namespace vael::crdt
