/*
 * Gives detached handles their starting state, turns any handle into its deep value and vets plain
 * values before they are stored. Deep reads start at get_deep_value: an attached handle is
 * answered by the document core through its arena index, a detached one from its own local state.
 * Detached reads recurse, since a child handle found in a map, list or tree node goes back through
 * get_deep_value and takes its own lock. The two value checks use explicit stacks, so a deeply
 * nested input cannot exhaust the call stack.
 */
#include "crdt/document/handler.hpp"

#include <deque>
#include <limits>

#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

using K = ContainerType::Kind;

DetachedState::Local empty_local(ContainerType kind) {
  switch (kind.kind()) {
    case K::Text: return RichtextState();
    case K::Map: return DetachedMap();
    case K::List:
    case K::MovableList: return DetachedList();
    case K::Tree: return DetachedTree();
    case K::Counter: return 0.0;
    case K::Unknown: break;
  }
  return std::monostate();
}

// The handle's lock stays held while the values of its children are computed, so locks nest from
// parent to child. The alternative read from the variant must match the handle's kind, or local_as
// is fatal.
RuvoValue detached_deep_value(const Handler& h, DetachedState& st) {
  auto g = st.local.lock();
  switch (h.kind().kind()) {
    case K::Text: return RuvoValue::from_string(local_as<RichtextState>(*g).to_string());
    case K::Map: {
      ValueMap out;
      for (const auto& [k, v] : local_as<DetachedMap>(*g)) out.emplace(k, value_from_handler_value(v));
      return RuvoValue::from_map(std::move(out));
    }
    case K::List:
    case K::MovableList: {
      const DetachedList& items = local_as<DetachedList>(*g);
      std::vector<RuvoValue> out;
      out.reserve(items.size());
      for (const HandlerOrValue& v : items) out.push_back(value_from_handler_value(v));
      return RuvoValue::from_list(std::move(out));
    }
    case K::Tree: {
      const DetachedTree& tree = local_as<DetachedTree>(*g);
      struct Pending {
        std::int64_t index;
        TreeID id;
        std::optional<TreeID> parent;
      };
      // Nodes come out breadth first, each with its position among its siblings. With roots A and
      // B and a child C under A, the list is A (index 0), B (index 1), C (index 0).
      std::deque<Pending> queue;
      auto enqueue_children = [&](const std::optional<TreeID>& parent) {
        auto it = tree.children.find(parent);
        // A leaf may have no entry in the children table, which counts as no children.
        if (it == tree.children.end()) return;
        for (std::size_t i = 0; i < it->second.size(); ++i) queue.push_back({std::int64_t(i), it->second[i], parent});
      };
      enqueue_children(std::nullopt);
      std::vector<RuvoValue> out;
      while (!queue.empty()) {
        Pending p = queue.front();
        queue.pop_front();
        auto node = tree.nodes.find(p.id);
        if (node == tree.nodes.end()) vael::fatal("detached tree: a child the node table does not hold");
        ValueMap m;
        m.emplace("id", RuvoValue::from_string(p.id.to_string()));
        m.emplace("parent", p.parent ? RuvoValue::from_string(p.parent->to_string()) : RuvoValue::null());
        m.emplace("meta", get_deep_value(node->second));
        m.emplace("index", RuvoValue::from_i64(p.index));
        out.push_back(RuvoValue::from_map(std::move(m)));
        enqueue_children(p.id);
      }
      return RuvoValue::from_list(std::move(out));
    }
    case K::Counter: return RuvoValue::from_double(local_as<double>(*g));
    case K::Unknown: break;
  }
  return RuvoValue::null();
}

}  // namespace

DetachedState::DetachedState(ContainerType kind) : local("mutex", empty_local(kind)) {}

// The id depends on the kind alone, so two detached maps carry equal ids and cannot be told apart
// by them.
ContainerID detached_container_id(ContainerType kind) {
  return ContainerID::normal(std::numeric_limits<PeerID>::max(), 0, kind);
}

Handler new_detached_handler(ContainerType kind) {
  return Handler::detached(kind, detached_container_id(kind), std::make_shared<DetachedState>(kind));
}

void fatal_local_kind() { vael::fatal("a detached handle whose local state is of another kind"); }

DetachedState& detached_state(const Handler& h) {
  const std::shared_ptr<DetachedState>* l = h.local();
  if (!l || !*l) vael::fatal("a detached handle without its local state");
  return **l;
}

// The raw pointer does not keep the document alive; use it only while the handle or another owner
// holds the shared record.
DocInner* attached_doc(const Handler& h) {
  const std::shared_ptr<DocInner>* d = h.doc();
  return d ? d->get() : nullptr;
}

std::expected<void, CrdtError> check_no_container_value(const RuvoValue& v) {
  // The stack holds pointers into v, so v must stay unchanged during the walk.
  std::vector<const RuvoValue*> stack{&v};
  while (!stack.empty()) {
    const RuvoValue* cur = stack.back();
    stack.pop_back();
    switch (cur->kind()) {
      case RuvoValue::Kind::Container:
        return std::unexpected(CrdtError::arg_err(
            "Cannot use a RuvoValue::Container as a regular value. To create a child container, use "
            "insert_container/set_container, or ensure_mergeable_* on maps for mergeable children"));
      case RuvoValue::Kind::List:
        for (const RuvoValue& x : cur->as_list()->get()) stack.push_back(&x);
        break;
      case RuvoValue::Kind::Map:
        for (const auto& [k, x] : cur->as_map()->get()) stack.push_back(&x);
        break;
      default: break;
    }
  }
  return {};
}

std::expected<void, CrdtError> check_value_depth(const RuvoValue& v) {
  std::vector<std::pair<const RuvoValue*, int>> stack{{&v, 0}};  // a value, the lists and maps around it
  while (!stack.empty()) {
    // Scalars are skipped at whatever depth they sit; only lists and maps count, empty ones
    // included. For [[1]] the outer list has 0 around it, the inner list 1, and the number is
    // ignored, which makes two levels.
    const auto [cur, around] = stack.back();
    stack.pop_back();
    const bool nested = cur->kind() == RuvoValue::Kind::List || cur->kind() == RuvoValue::Kind::Map;
    if (!nested) continue;
    // The outermost container has 0 around it, so one with kMaxDepth around it would be level
    // kMaxDepth + 1.
    if (around >= RuvoValue::kMaxDepth)
      return std::unexpected(CrdtError::arg_err("Cannot store a value whose lists and maps nest more than " +
                                                std::to_string(RuvoValue::kMaxDepth) + " levels deep"));
    if (const auto* l = cur->as_list())
      for (const RuvoValue& x : l->get()) stack.emplace_back(&x, around + 1);
    else
      for (const auto& [k, x] : cur->as_map()->get()) stack.emplace_back(&x, around + 1);
  }
  return {};
}

RuvoValue get_deep_value(const Handler& h) {
  // Tested before the attached and detached routes part, so an unknown kind reads as null on both.
  if (h.kind().kind() == K::Unknown) return RuvoValue::null();
  if (DocInner* doc = attached_doc(h)) {
    DocCore& core = *doc->core;
    switch (h.kind().kind()) {
      case K::Text:
      case K::Counter: return core.get_value(h.idx());
      default: return core.get_deep_value(h.idx());
    }
  }
  return detached_deep_value(h, detached_state(h));
}

RuvoValue value_from_handler_value(const HandlerOrValue& v) {
  if (const Handler* h = v.as_handler()) return get_deep_value(*h);
  return *v.as_value();
}

}  // namespace vael::crdt
