/*
 * Guards a document's container registry, text and inserted values with three separate locks, so
 * that work on one does not block the others. Local ops pass through convert_raw_op, which moves
 * owned text and values into the arenas and leaves ranges and slices in the finished op. Child
 * containers named by an op are then found by the visitor and registered under the op's container.
 * Checkpoint and rollback cut the registry, values and text back to recorded lengths. The values
 * lock may be held while the registry lock is taken, so code holding the registry lock must not
 * ask for the values lock.
 */
#include "crdt/arena/shared_arena.hpp"

#include <utility>

#include "crdt/common/mergeable.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

constexpr std::string_view kArenaTarget = "vael_crdt::arena";

using Origin = ContainerRegistry::Origin;

}  // namespace

SharedArena::SharedArena() : inner_(std::make_shared<Inner>()) {}

// ---- registry ---------------------------------------------------------------

ContainerIdx SharedArena::register_container(const ContainerID& id) {
  // A write lock even when the id is already known, because the lookup and the insert have to be
  // one step.
  auto lock = inner_->registry_lock.write();
  return inner_->registry.register_container(id);
}

std::expected<ContainerIdx, CrdtError> SharedArena::try_register_container(const ContainerID& id) {
  auto lock = inner_->registry_lock.write();
  return inner_->registry.try_register_container(id);
}

std::optional<ContainerID> SharedArena::get_container_id(ContainerIdx idx) const {
  auto lock = inner_->registry_lock.read();
  const ContainerID* id = inner_->registry.get_container_id(idx);
  if (!id) return std::nullopt;
  // Copied before the read lock is released: the pointer leads into the registry's vector, which a
  // later registration may reallocate.
  return *id;
}

std::optional<ContainerIdx> SharedArena::id_to_idx(const ContainerID& id) const {
  auto lock = inner_->registry_lock.read();
  return inner_->registry.id_to_idx(id);
}

// Works in three steps: look for a recorded link under the read lock, find the parent with no lock
// held, then register and record it under the write lock. A found parent is recorded, so later
// calls end at the first step.
std::optional<ContainerIdx> SharedArena::get_parent(ContainerIdx idx) {
  ContainerID id;
  Origin origin;
  SharedParentResolver resolver;
  {
    auto lock = inner_->registry_lock.read();
    const ContainerRegistry& reg = inner_->registry;
    const ContainerID* found = reg.get_container_id(idx);
    if (!found) vael::fatal("arena: parent of a container that was never registered");
    origin = reg.origin(idx);
    if (origin == Origin::PlainRoot) return std::nullopt;
    // A recorded link may itself hold none, meaning a top container. That is a final answer too,
    // and the resolver is not asked.
    if (auto link = reg.recorded_parent(idx)) return *link;
    id = *found;
    // The id and the shared pointer are copied out so that both stay valid after the lock is
    // dropped, even if another thread installs a different resolver.
    resolver = reg.parent_resolver();
  }
  // No lock while the resolver runs: it reads the stored states.
  std::optional<ContainerID> parent;
  if (origin == Origin::MergeableRoot) {
    // Its link went with a rollback; the name still says it.
    if (auto m = mergeable_parent_container_id(id)) parent = std::move(m->parent);
  } else if (resolver) {
    parent = (*resolver)(id);
  }
  if (parent) {
    auto lock = inner_->registry_lock.write();
    ContainerRegistry& reg = inner_->registry;
    // A full registry gives an error here, not a fatal stop; the call then ends in the log line
    // below and returns none.
    if (auto p = reg.try_register_container(*parent)) {
      // Another thread may have recorded a link meanwhile; it wins.
      if (auto link = reg.recorded_parent(idx)) return *link;
      reg.set_parent(idx, *p);
      return *p;
    }
  }
  VAEL_DEBUG(kArenaTarget, "InternalError: Parent is not registered", {"container", id.to_string()});
  return std::nullopt;
}

void SharedArena::set_parent(ContainerIdx child, ContainerIdx parent) {
  auto lock = inner_->registry_lock.write();
  inner_->registry.set_parent(child, parent);
}

void SharedArena::set_parent_resolver(SharedParentResolver resolver) {
  auto lock = inner_->registry_lock.write();
  inner_->registry.set_parent_resolver(std::move(resolver));
}

std::optional<std::uint16_t> SharedArena::get_depth(ContainerIdx idx) {
  // A write lock for what looks like a read: the walk caches depths and may register parents the
  // resolver names. The resolver runs with this lock held, unlike in get_parent, so it must not
  // call back into the arena.
  auto lock = inner_->registry_lock.write();
  return inner_->registry.get_depth(idx);
}

std::uint32_t SharedArena::registry_len() const {
  auto lock = inner_->registry_lock.read();
  return inner_->registry.len();
}

std::vector<ContainerIdx> SharedArena::roots() const {
  auto lock = inner_->registry_lock.read();
  return inner_->registry.roots();
}

// ---- text -------------------------------------------------------------------

StrAllocation SharedArena::alloc_str(std::string_view text) {
  std::lock_guard lock(inner_->text_lock);
  return inner_->text.alloc(text);
}

BytesSlice SharedArena::slice_text_by_unicode(std::uint32_t start, std::uint32_t end) const {
  std::lock_guard lock(inner_->text_lock);
  return inner_->text.slice_by_unicode(start, end);
}

StrIndexEntry SharedArena::text_len() const {
  std::lock_guard lock(inner_->text_lock);
  return inner_->text.len();
}

std::vector<StrIndexEntry> SharedArena::text_index() const {
  std::lock_guard lock(inner_->text_lock);
  return inner_->text.index();
}

// ---- values -----------------------------------------------------------------

SliceRange SharedArena::alloc_values(std::vector<RuvoValue> values) {
  std::lock_guard lock(inner_->values_lock);
  auto& arena = inner_->values;
  // A start of 0x7FFFFFFF marks an unknown range; the arena stays below it.
  if (std::uint64_t(arena.size()) + values.size() >= SliceRange::kUnknownStart)
    vael::fatal("arena: value arena is full");
  const auto start = std::uint32_t(arena.size());
  arena.reserve(arena.size() + values.size());
  for (RuvoValue& v : values) arena.push_back(std::move(v));
  return {start, std::uint32_t(arena.size())};
}

std::vector<RuvoValue> SharedArena::get_values(std::uint32_t start, std::uint32_t end) const {
  std::lock_guard lock(inner_->values_lock);
  const auto& arena = inner_->values;
  // Start equal to end is allowed, even at the arena's end, and gives an empty vector.
  if (start > end || end > arena.size()) vael::fatal("arena: value range beyond the value arena");
  return {arena.begin() + start, arena.begin() + end};
}

std::optional<RuvoValue> SharedArena::get_value(std::uint32_t index) const {
  std::lock_guard lock(inner_->values_lock);
  if (index >= inner_->values.size()) return std::nullopt;
  return inner_->values[index];
}

std::uint32_t SharedArena::values_len() const {
  std::lock_guard lock(inner_->values_lock);
  return std::uint32_t(inner_->values.size());
}

// ---- ops --------------------------------------------------------------------

Op SharedArena::convert_raw_op(RawOp raw) {
  auto content = std::visit(
      [&](auto& c) -> OpContent {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RawListInsert>) {
          return ListOp(ListOp::Insert{alloc_values(std::move(c.values)), c.pos});
        } else if constexpr (std::is_same_v<T, RawTextInsert>) {
          StrAllocation a = alloc_str(c.text);
          // The length is counted in characters, not bytes: a single two-byte UTF-8 character must
          // come with unicode_len 1. A wrong count would make the op cover a different span than
          // its text.
          if (a.unicode_len() != c.unicode_len) vael::fatal("arena: a text insert's length is not its character count");
          // The arena has its own copy by now, so the buffer is released here and not when the raw
          // op dies.
          std::string().swap(c.text);
          return ListOp(ListOp::InsertText{std::move(a.slice), a.unicode_start, c.unicode_len, c.pos});
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const TreeOp>>) {
          if (!c) vael::fatal("arena: a tree op without its content");
          return OpContent(std::move(c));
        } else {
          return OpContent(std::move(c));
        }
      },
      raw.content);
  return Op{raw.counter, raw.container, std::move(content)};
}

void SharedArena::visit_op_child_containers(const OpContent& content,
                                            const std::function<void(const ContainerID&)>& visit) const {
  if (const MapSet* m = content.as_map()) {
    if (m->value)
      if (const ContainerID* id = m->value->as_container()) visit(*id);
    return;
  }
  if (const TreeOp* t = content.as_tree()) {
    // A created node brings a map container with the node's own peer and counter: target counter 7
    // of peer 3 yields the normal map id (3, 7). Other tree ops name no child.
    if (t->kind == TreeOp::Kind::Create)
      visit(ContainerID::normal(t->target.peer, t->target.counter, ContainerType::Kind::Map));
    return;
  }
  const ListOp* l = content.as_list();
  if (!l) return;
  if (const auto* set = l->get_if<ListOp::Set>()) {
    if (const ContainerID* id = set->value.as_container()) visit(*id);
    return;
  }
  const auto* ins = l->get_if<ListOp::Insert>();
  // An unknown range has no indexes into the value arena, so there is nothing to visit.
  if (!ins || ins->slice.is_unknown()) return;
  // Held across the visits below, so the visitor must not call arena methods that take the values
  // lock.
  std::lock_guard lock(inner_->values_lock);
  const auto& arena = inner_->values;
  if (ins->slice.start > ins->slice.end || ins->slice.end > arena.size())
    vael::fatal("arena: a list insert beyond the value arena");
  for (std::uint32_t i = ins->slice.start; i < ins->slice.end; ++i)
    if (const ContainerID* id = arena[i].as_container()) visit(*id);
}

std::expected<void, CrdtError> SharedArena::try_register_child_containers(const Op& op) {
  std::optional<CrdtError> failed;
  visit_op_child_containers(op.content, [&](const ContainerID& child) {
    // The visitor cannot stop the walk, so children after the first failure are skipped here.
    // Those before it stay registered and linked; undoing them takes a rollback.
    if (failed) return;
    auto lock = inner_->registry_lock.write();
    auto idx = inner_->registry.try_register_container(child);
    if (!idx) {
      failed = idx.error();
      return;
    }
    // The op's own container must already be registered, otherwise set_parent is fatal.
    inner_->registry.set_parent(*idx, op.container);
  });
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

void SharedArena::register_child_containers(const Op& op) {
  if (!try_register_child_containers(op)) vael::fatal("container registry: more than 2^27 containers");
}

// ---- checkpoints ------------------------------------------------------------

ArenaCheckpoint SharedArena::checkpoint() const {
  ArenaCheckpoint cp;
  {
    auto lock = inner_->registry_lock.read();
    cp.registry = inner_->registry.checkpoint();
  }
  {
    std::lock_guard lock(inner_->values_lock);
    cp.values_len = std::uint32_t(inner_->values.size());
  }
  std::lock_guard lock(inner_->text_lock);
  cp.text = inner_->text.checkpoint();
  return cp;
}

void SharedArena::rollback_to(const ArenaCheckpoint& cp) {
  {
    auto lock = inner_->registry_lock.write();
    inner_->registry.rollback_to(cp.registry);
  }
  {
    std::lock_guard lock(inner_->values_lock);
    if (cp.values_len > inner_->values.size()) vael::fatal("arena: rollback to a checkpoint ahead of the value arena");
    // Ranges handed out after the checkpoint become void: cut back to 10, a range {10, 13} lies
    // beyond the arena until new values fill those places, and then names those.
    inner_->values.resize(cp.values_len);
  }
  std::lock_guard lock(inner_->text_lock);
  inner_->text.rollback_to(cp.text);
}

// Looks at text and values only; registered containers do not count.
bool SharedArena::is_empty() const {
  {
    std::lock_guard lock(inner_->text_lock);
    if (!inner_->text.is_empty()) return false;
  }
  std::lock_guard lock(inner_->values_lock);
  return inner_->values.empty();
}

}  // namespace vael::crdt
