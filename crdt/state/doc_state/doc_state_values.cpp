// Deep values and reachability: two walks over the container graph with
// an explicit stack, each container expanded once.

#include <unordered_map>

#include "crdt/common/mergeable.hpp"
#include "crdt/state/doc_state/doc_state.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

// Matched against ContainerIdx::kind_code() in for_each_child and in substitute. The value of a
// tree is a list like that of a plain list, so only this code tells node maps from ordinary
// elements.
constexpr std::uint32_t kTreeKindCode = 3;

// Reached when a container's own value is a bare container id; for_each_child has no child to
// report for that and ends the process.
[[noreturn]] void value_is_container() { vael::fatal("internal error: entered unreachable code"); }

// The result refers into `node` and lives only as long as that map. An entry that is missing or
// holds no container id is fatal, so callers need no check.
const ContainerID& node_meta(const ValueMap& node) {
  auto it = node.find("meta");
  if (it == node.end() || !it->second.as_container()) vael::fatal("a tree node value without its \"meta\" container");
  return *it->second.as_container();
}

const RuvoListValue& node_children(const ValueMap& node) {
  auto it = node.find("children");
  if (it == node.end() || !it->second.as_list()) vael::fatal("a tree node value without its \"children\" list");
  return *it->second.as_list();
}

const ValueMap& node_map(const RuvoValue& v) {
  if (!v.as_map()) vael::fatal("a tree node value that is not a map");
  return v.as_map()->get();
}

// Calls on(child id) for every child container the value of a container
// refers to: list elements, map entries and mergeable children, the
// metadata map of every tree node.
template <class F>
void for_each_child(ContainerIdx idx, const std::optional<ContainerID>& own_id, const RuvoValue& v, F&& on) {
  if (const RuvoListValue* l = v.as_list()) {
    if (idx.kind_code() == kTreeKindCode) {
      std::vector<const RuvoValue*> nodes;
      for (const RuvoValue& n : l->get()) nodes.push_back(&n);
      // Nodes nest through their "children" lists, so their depth is kept in this vector and not
      // on the call stack. The pointers lead into `v`, which must stay unchanged until the walk
      // ends.
      while (!nodes.empty()) {
        const ValueMap& node = node_map(*nodes.back());
        nodes.pop_back();
        on(node_meta(node));
        for (const RuvoValue& c : node_children(node).get()) nodes.push_back(&c);
      }
      return;
    }
    for (const RuvoValue& e : l->get())
      if (const ContainerID* c = e.as_container()) on(*c);
  } else if (const RuvoMapValue* m = v.as_map()) {
    for (const auto& [k, e] : m->get())
      if (const ContainerID* c = e.as_container()) on(*c);
    // A mergeable child stands in the map as a marker, not as a container id, so the loop above
    // passes it by. Its id is derived from the parent's id; without `own_id` such children are not
    // reported.
    if (own_id)
      for (const auto& [k, child] : map_mergeable_children(v, *own_id)) on(child);
  } else if (v.as_container()) {
    value_is_container();
  }
}

}  // namespace

// Keeps just the entries whose value check_mergeable_marker accepts for this parent and key, and
// builds the child's id from parent, key and the marked kind. A value that is no map gives an
// empty list.
std::vector<std::pair<InternalString, ContainerID>> map_mergeable_children(const RuvoValue& map,
                                                                           const ContainerID& parent) {
  std::vector<std::pair<InternalString, ContainerID>> out;
  const RuvoMapValue* m = map.as_map();
  if (!m) return out;
  for (const auto& [key, value] : m->get())
    if (std::optional<ContainerType> kind = check_mergeable_marker(parent, key, value))
      out.emplace_back(InternalString(key), mergeable_child_container_id(parent, key, *kind));
  return out;
}

// Expands containers depth first: a frame is finished once its kids are done or open, then
// substitute puts their values in place of their ids. The root's finished value is returned, the
// others go to `done` for the frames above.
RuvoValue DocState::get_deep_value_of(ContainerIdx root) {
  struct Frame {
    ContainerIdx idx;
    std::optional<ContainerID> id;
    RuvoValue value;
    std::vector<ContainerID> kids;
    std::size_t next = 0;
  };
  // Finished values by id. A container referred to twice is expanded for the first reference, and
  // the second takes the stored value.
  std::unordered_map<ContainerID, RuvoValue, ContainerIDHash> done;
  std::unordered_set<ContainerID, ContainerIDHash> open;  // on the current ancestor path

  auto make_frame = [&](ContainerIdx idx, std::optional<ContainerID> id) {
    Frame f{idx, std::move(id), RuvoValue::null(), {}, 0};
    std::optional<RuvoValue> v = store_.with_value(idx);
    // A container without a stored value, such as one that was registered but not written, counts
    // as the empty value of its kind.
    f.value = v ? std::move(*v) : idx.get_type().default_value();
    for_each_child(idx, f.id, f.value, [&](const ContainerID& c) { f.kids.push_back(c); });
    return f;
  };
  // A child's deep value; an open ancestor stays its id.
  auto resolved = [&](const ContainerID& c) {
    auto it = done.find(c);
    return it == done.end() ? RuvoValue::from_container(c) : it->second;
  };
  auto substitute = [&](Frame& f) -> RuvoValue {
    // With nothing to replace, the value is passed on untouched; make_mut is not called, so data
    // shared with the store stays shared.
    if (f.kids.empty()) return std::move(f.value);
    RuvoValue out = std::move(f.value);
    if (RuvoListValue* l = out.as_list()) {
      std::vector<RuvoValue>& items = l->make_mut();
      if (f.idx.kind_code() == kTreeKindCode) {
        std::vector<RuvoValue*> nodes;
        for (RuvoValue& n : items) nodes.push_back(&n);
        while (!nodes.empty()) {
          RuvoValue* n = nodes.back();
          nodes.pop_back();
          if (!n->as_map()) vael::fatal("a tree node value that is not a map");
          // make_mut comes before pointers to the children are taken, so they lead into the data
          // being written. The at() calls below rely on for_each_child having found "meta" and
          // "children" in each node.
          ValueMap& node = n->as_map()->make_mut();
          RuvoValue& meta = node.at("meta");
          meta = resolved(*meta.as_container());
          RuvoValue& children = node.at("children");
          for (RuvoValue& c : children.as_list()->make_mut()) nodes.push_back(&c);
        }
      } else {
        for (RuvoValue& e : items)
          if (const ContainerID* c = e.as_container()) e = resolved(*c);
      }
    } else if (RuvoMapValue* m = out.as_map()) {
      std::vector<std::pair<InternalString, ContainerID>> mergeable;
      // Collected while the markers are still in the map. The last loop then overwrites each
      // marker under its own key with the child's value.
      if (f.id) mergeable = map_mergeable_children(out, *f.id);
      ValueMap& entries = m->make_mut();
      for (auto& [k, e] : entries)
        if (const ContainerID* c = e.as_container()) e = resolved(*c);
      for (const auto& [k, child] : mergeable) entries[std::string(k.as_str())] = resolved(child);
    }
    return out;
  };

  std::vector<Frame> stack;
  stack.push_back(make_frame(root, arena_.get_container_id(root)));
  if (stack.back().id) open.insert(*stack.back().id);
  while (true) {
    // `f` refers into `stack` and may dangle after the push_back below, so that branch continues
    // at once and the reference is taken anew.
    Frame& f = stack.back();
    if (f.next < f.kids.size()) {
      ContainerID c = f.kids[f.next++];
      // Skips repeats and cycles. With a holding b and b holding a, a is still open when b's kids
      // are looked at, so b keeps a's id and the walk ends.
      if (done.contains(c) || open.contains(c)) continue;
      ContainerIdx ci = arena_.register_container(c);
      open.insert(c);
      stack.push_back(make_frame(ci, std::move(c)));
      continue;
    }
    RuvoValue v = substitute(f);
    if (stack.size() == 1) return v;
    // Frames above the first are made with an id, so `f.id` is set here. Both uses of `f` must
    // come before pop_back destroys the frame.
    open.erase(*f.id);
    done.emplace(*f.id, std::move(v));
    stack.pop_back();
  }
}

// Starts from the arena's roots and follows values only, so a container that is stored but no
// longer referred to stays out of the result.
std::unordered_set<ContainerID, ContainerIDHash> DocState::collect_reachable_containers() {
  store_.load_all_from_kv();
  std::vector<ContainerID> work;
  for (ContainerIdx r : arena_.roots())
    if (auto id = arena_.get_container_id(r)) work.push_back(std::move(*id));
  std::unordered_set<ContainerID, ContainerIDHash> seen;
  while (!work.empty()) {
    ContainerID c = std::move(work.back());
    work.pop_back();
    // The same id can be pushed twice before it is first taken off; the failed insert drops the
    // later copy and also ends cycles.
    if (!seen.insert(c).second) continue;
    ContainerIdx idx = arena_.register_container(c);
    std::optional<RuvoValue> v = store_.with_value(idx);
    // A referenced container without a value still counts as reachable, since it entered `seen`
    // above; it just has no children to follow.
    if (!v) continue;
    for_each_child(idx, std::optional<ContainerID>(c), *v, [&](const ContainerID& child) {
      if (!seen.contains(child)) work.push_back(child);
    });
  }
  return seen;
}

}  // namespace vael::crdt
