/*
 * Moves a document's container states from one version to another and answers questions about
 * them. An incoming diff first has its raw entries checked without changes, then is applied depth
 * by depth, while child containers it brings into view are queued for the next depth. When
 * recording is on, the resolved entries go on to the event recorder. A local op changes a single
 * state and records nothing here. The liveness query climbs the arena's parent links and confirms
 * each of them in the parent's state.
 */
#include "crdt/state/doc_state/doc_state.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "crdt/common/debug_fmt.hpp"
#include "crdt/common/mergeable.hpp"
#include "crdt/state/container_store/kv_locked.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

constexpr const char* kTarget = "ruvo_internal::state";

CrdtError unknown_error(std::string text) { return CrdtError::with_text(CrdtError::Kind::Unknown, std::move(text)); }

// Retains and deletes of a rich-text or movable-list diff against the
// length `n` it starts from; inserts grow it.
struct SeqLenCheck {
  const char* what;
  // p is the position reached in the sequence as edited so far, and n is its length at that point.
  // Starting with n = 5, retain 2 and insert 3 give p = 5 and n = 8. A delete of 3 then passes and
  // leaves n = 5, while a delete of 4 is refused because 5 + 4 > 8.
  std::uint64_t p = 0, n = 0;
  std::expected<void, CrdtError> retain(std::uint64_t k) {
    p += k;
    if (p > n) return std::unexpected(unknown_error(fmt::format("{} diff retains {} items but state only has {}", what, p, n)));
    return {};
  }
  void insert(std::uint64_t k) {
    p += k;
    n += k;
  }
  std::expected<void, CrdtError> del(std::uint64_t k) {
    if (p + k > n)
      return std::unexpected(unknown_error(fmt::format("{} diff deletes {} at {} but state only has {}", what, k, p, n)));
    // The position stays put: whatever followed the deleted run now starts at p.
    n -= k;
    return {};
  }
};

std::expected<void, CrdtError> check_movable_list(const MovableListState& s, const MovableListInnerDelta& d) {
  SeqLenCheck c{"movable list", 0, s.op_len()};
  for (const auto& item : d.list.items()) {
    std::expected<void, CrdtError> r;
    if (const auto* k = std::get_if<MovableListSeqItem::Retain>(&item.v)) r = c.retain(k->retain);
    else if (const auto* i = std::get_if<MovableListSeqItem::Insert>(&item.v)) c.insert(i->ids.size());
    else r = c.del(std::get<MovableListSeqItem::Delete>(item.v).del);
    if (!r) return r;
  }
  // An element the state already holds may come with only one half changed; a new one has nothing
  // earlier to fall back on, so it needs both.
  for (const auto& [key, delta] : d.elements) {
    IdLp id{key.peer, key.lamport};
    if (!s.element(id) && (!delta.pos || !delta.value_id))
      return std::unexpected(unknown_error(
          fmt::format("movable list diff brings element {} without a position or a value id", id.to_string())));
  }
  return {};
}

// Whether a raw diff applies to `s` without an error, changing nothing.
std::expected<void, CrdtError> check_raw(ContainerState& s, const RawDiff& diff, DiffRoute route) {
  switch (s.tag()) {
    case ContainerState::Tag::List: return s.as<ListState>()->check_diff(diff);
    case ContainerState::Tag::Richtext:
      if (const auto* r = diff.as_richtext()) return s.as<RichtextContainerState>()->check_diff(*r);
      return {};
    case ContainerState::Tag::MovableList:
      if (const auto* m = diff.as_movable_list()) return check_movable_list(*s.as<MovableListState>(), *m);
      return {};
    case ContainerState::Tag::Tree: return s.as<TreeState>()->check_diff(diff, route);
    default: return {};
  }
}

// The child containers a resolved diff brings into view.
void collect_children(const Diff& d, SharedArena& arena, std::unordered_set<ContainerIdx>& out) {
  if (const ListDeltaRope* l = d.as_list()) {
    auto it = l->iter();
    while (const auto* e = it.next()) {
      const auto* r = std::get_if<ListDeltaRope::Elem::Replace>(&e->v);
      // A replace marked as a move carries a value that was already in the list, so its child is
      // not newly brought into view.
      if (!r || r->attr.from_move) continue;
      for (const auto& v : r->value.values)
        if (const Handler* h = v.as_handler()) out.insert(arena.register_container(h->id()));
        else if (const ContainerID* c = v.as_value()->as_container()) out.insert(arena.register_container(*c));
    }
  } else if (const ResolvedMapDelta* m = d.as_map()) {
    for (const auto& [k, v] : m->updated) {
      if (!v.value) continue;
      if (const Handler* h = v.value->as_handler()) out.insert(arena.register_container(h->id()));
      else if (const ContainerID* c = v.value->as_value()->as_container()) out.insert(arena.register_container(*c));
    }
  } else if (const TreeDiff* t = d.as_tree()) {
    // Only creating a node brings in a child, namely the node's metadata map; the other tree
    // actions are passed over.
    for (const auto& item : t->diff)
      if (std::holds_alternative<TreeDiffAction::Create>(item.action.v))
        out.insert(arena.register_container(tree_node_meta_id(item.target)));
  }
}

// Tells whether an entry has anything to report. The order of the tests matters: the last std::get
// throws unless the slot holds a resolved diff, so empty and raw slots must be ruled out first.
bool keep_entry(const DiffSlot& slot) {
  if (slot.is_empty_slot()) return false;
  if (const RawDiff* r = std::get_if<RawDiff>(&slot.v)) return !r->is_empty();
  return !std::get<Diff>(slot.v).is_empty();
}

}  // namespace

DocState::DocState(SharedArena arena, std::weak_ptr<DocInner> doc, SharedRemovableRoots removable_roots)
    : arena_(arena), store_(arena, std::move(removable_roots)), doc_(std::move(doc)) {}

// Works entry by entry against the states as they stand, so the order need not be sorted yet. A
// container without a wrapper is checked against a fresh empty state, and nothing is created in
// the store for it.
std::expected<void, CrdtError> DocState::check_raw_entries(
    const std::vector<ContainerDiffEntry>& entries, const std::vector<std::pair<std::uint16_t, std::size_t>>& order) {
  for (auto [depth, i] : order) {
    if (depth == 0) continue;  // skipped when applying
    const ContainerDiffEntry& e = entries[i];
    const RawDiff* raw = std::get_if<RawDiff>(&e.diff.v);
    // Map and counter diffs fit any state of their kind.
    if (!raw || raw->kind() == RawDiff::Kind::Map || raw->kind() == RawDiff::Kind::Counter) continue;
    ContainerWrapper* w = store_.get_wrapper_mut(e.idx);
    std::expected<void, CrdtError> r;
    if (!w) {
      ContainerState empty = ContainerState::new_empty(e.idx);
      r = check_raw(empty, *raw, e.route);
    } else {
      // Stored bytes that do not decode refuse the whole diff.
      if (auto d = w->decode_state(e.idx); !d) return d;
      r = check_raw(*w->state(), *raw, e.route);
    }
    if (!r) return r;
  }
  return {};
}

// The map's value is true for a deleted container, so this erases the alive answers, which a
// change may have made stale, and keeps the deleted ones.
void DocState::drop_alive_cache_entries() {
  std::erase_if(dead_containers_cache_, [](const auto& kv) { return !kv.second; });
}

std::expected<void, CrdtError> DocState::apply_diff(StateDiff diff, DiffRoute route) {
  if (in_txn_)
    return std::unexpected(
        CrdtError::with_text(CrdtError::Kind::TransactionError, "apply_diff should not be called in a transaction"));
  const bool is_recording = recording_;
  std::vector<ContainerDiffEntry> entries = std::move(diff.entries);
  // Parents first; an undetermined depth sorts first and is skipped below.
  std::vector<std::pair<std::uint16_t, std::size_t>> order;  // (depth or 0, entry)
  order.reserve(entries.size());
  // Zero is free to mean an undetermined depth because roots already count as 1.
  for (std::size_t i = 0; i < entries.size(); ++i) order.push_back({arena_.get_depth(entries[i].idx).value_or(0), i});
  if (auto ok = check_raw_entries(entries, order); !ok) return ok;

  // A checkout can go back to a version where a deleted container still stood, so the deleted
  // answers must go as well.
  if (route == DiffRoute::Checkout) dead_containers_cache_.clear();
  else drop_alive_cache_entries();
  // Has to run before the states change, because closing the previous batch resolves its paths in
  // the current states. It also has to precede record_diff, which is fatal when the cause differs
  // from the open batch's.
  start_event_batch(diff.origin, diff.cause);
  if (order.size() > 1)
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  StateDoc doc = state_doc();
  std::vector<ContainerDiffEntry> out;
  // revive_now holds the children due at the depth being handled; revive_next collects those found
  // by that depth's entries, for the depth below.
  std::unordered_set<ContainerIdx> revive_now, revive_next;
  std::uint32_t last_depth = 0;
  // Finishes one depth. Containers still in revive_now got no entry of their own, so their whole
  // state is sent instead, and the children found in it join the set for the next depth. With
  // entries at depths 1 and 3 the step runs once before the first and twice between them, so a
  // child revived at depth 2 is still sent.
  auto layer_step = [&] {
    std::unordered_set<ContainerIdx> current = std::move(revive_now);
    revive_now = std::move(revive_next);
    // The standard does not promise that a moved-from set is empty.
    revive_next.clear();
    for (ContainerIdx idx : current) {
      ContainerState& s = store_.get_or_create_state_mut(idx);
      if (s.is_state_empty()) continue;
      Diff whole = s.full_diff(doc);
      collect_children(whole, arena_, revive_now);
      out.push_back(ContainerDiffEntry{idx, true, DiffRoute::Checkout, DiffSlot::resolved(std::move(whole))});
    }
  };

  for (auto [depth, i] : order) {
    ContainerDiffEntry& e = entries[i];
    if (depth == 0) {
      std::optional<ContainerID> id = arena_.get_container_id(e.idx);
      VAEL_WARN(kTarget, to_debug(id) +
                             " is not in arena. It could be a dangling container that was deleted before the "
                             "shallow start version.");
      continue;
    }
    while (depth > last_depth) {
      layer_step();
      ++last_depth;
    }
    // An empty slot stands for the container's whole current state. It is filled in only while
    // recording; otherwise it stays empty and keep_entry drops it.
    if (e.diff.is_empty_slot()) {
      if (is_recording) {
        ContainerState& s = store_.get_or_create_state_mut(e.idx);
        Diff whole = s.full_diff(doc);
        collect_children(whole, arena_, revive_next);
        e.diff = DiffSlot::resolved(std::move(whole));
      }
    } else if (RawDiff* raw = std::get_if<RawDiff>(&e.diff.v)) {
      // A determined depth means the index is registered with its id.
      ContainerState& s = store_.get_or_create_state_mut(e.idx);
      std::optional<Diff> resolved;
      // Without recording the resolved form has no reader here, so the state changes and the slot
      // stays raw.
      if (!is_recording) {
        if (auto r = s.apply_diff(*raw, doc, e.route); !r) return std::unexpected(r.error());
      } else if (e.brought_back || revive_now.contains(e.idx)) {
        // For a container that comes back into view the change alone would not be enough, so the
        // raw diff is applied first and the whole resulting state is sent. A container already in
        // view takes the branch below, which sends just the converted change.
        if (auto r = s.apply_diff(*raw, doc, e.route); !r) return std::unexpected(r.error());
        resolved = s.full_diff(doc);
      } else {
        auto r = s.apply_diff_and_convert(*raw, doc, e.route);
        if (!r) return std::unexpected(r.error());
        resolved = std::move(*r);
      }
      if (resolved) {
        collect_children(*resolved, arena_, revive_next);
        e.diff = DiffSlot::resolved(std::move(*resolved));
      }
    } else {
      vael::fatal("apply_diff: an entry arrived already resolved");
    }
    // The entry has covered this container; if it stayed in the set, layer_step would send it a
    // second time.
    revive_now.erase(e.idx);
    if (keep_entry(e.diff)) out.push_back(std::move(e));
  }
  while (!revive_now.empty() || !revive_next.empty()) layer_step();

  diff.entries = std::move(out);
  frontiers_ = diff.new_version;
  if (recording_) record_diff(std::move(diff));
  return {};
}

std::expected<void, CrdtError> DocState::apply_local_op(const Op& op, IdFull id) {
  // Child containers the op brings along are registered first, so the arena knows them when the
  // state takes the op.
  arena_.register_child_containers(op);
  ContainerState& s = store_.get_or_create_state_mut(op.container);
  // Marked before the op is applied, so the container stays in the set even when the op fails.
  if (in_txn_) changed_idx_in_txn_.insert(op.container);
  auto removed = s.apply_local_op(op, id, state_doc());
  if (!removed) return std::unexpected(removed.error());
  // If the op removed something, containers below it may be cut off, so cached alive answers no
  // longer hold.
  if (!removed->empty()) drop_alive_cache_entries();
  return {};
}

void DocState::reset() {
  frontiers_ = Frontiers();
  // The dropped store's resolver would keep answering from its states.
  arena_.set_parent_resolver(nullptr);
  // The new store takes over the old one's removable roots, so these survive the reset.
  store_ = ContainerStore(arena_, store_.removable_roots());
  in_txn_ = false;
  changed_idx_in_txn_.clear();
  recorded_diffs_.clear();
  pending_events_.clear();
  // Matches the frontiers cleared above. While recording, a start version must be present, because
  // close_event_batch is fatal without one.
  batch_start_version_ = recording_ ? std::optional<Frontiers>(Frontiers()) : std::nullopt;
  dead_containers_cache_.clear();
  shallow_root_.reset();
}

bool DocState::is_empty() {
  if (in_txn_ || shallow_root_ || !arena_.is_empty() || !is_empty_locked(store_.kv())) return false;
  // Being registered does not count as content by itself: a container matters here only if it has
  // a wrapper with undecoded bytes or a non-empty state.
  const std::uint32_t n = arena_.registry_len();
  for (std::uint32_t i = 0; i < n; ++i) {
    ContainerIdx idx = arena_.with_registry([&](const ContainerRegistry& r) { return r.idx_at(i); });
    ContainerWrapper* w = store_.peek_wrapper(idx);
    if (!w) continue;
    // Stored bytes are not decoded here: they count as content.
    if (!w->is_decoded() || !w->state()->is_state_empty()) return false;
  }
  return true;
}

bool DocState::has_container(const ContainerID& id) {
  if (id.is_normal()) {
    // A depth the arena can determine is enough, even when the store has no entry for the
    // container.
    if (auto idx = arena_.id_to_idx(id); idx && arena_.get_depth(*idx)) return true;
    return store_.contains(id);
  }
  // A plain root exists by its name alone, so it is reported without a lookup.
  if (!is_mergeable_root_name(id)) return true;
  return store_.contains(id) || is_container_alive(id);
}

bool DocState::is_container_alive(const ContainerID& id) {
  if (id.is_root() && !is_mergeable_root_name(id)) return true;
  std::optional<ContainerIdx> start = arena_.id_to_idx(id);
  if (!start) {
    // This cannot recurse without end: has_container calls back into this method only for ids that
    // are not normal.
    if (id.is_normal() && !has_container(id)) return false;
    start = arena_.register_container(id);
  }
  ContainerIdx cur = *start;
  // A parent chain longer than the registry is a cycle: detached.
  for (std::uint32_t steps = 0, bound = arena_.registry_len(); steps <= bound; ++steps) {
    std::optional<ContainerID> cur_id = arena_.get_container_id(cur);
    if (!cur_id) vael::fatal("is_container_alive: a container index without a container id");
    std::optional<ContainerIdx> parent = arena_.get_parent(cur);
    // The top of the chain decides: only a plain root counts as alive, while a normal or mergeable
    // container without a parent is detached.
    if (!parent) return cur_id->is_root() && !is_mergeable_root_name(*cur_id);
    // The arena's parent link alone proves nothing; the parent's current state must still hold the
    // child.
    if (!contains_child(*parent, *cur_id)) return false;
    cur = *parent;
  }
  return false;
}

std::optional<std::uint64_t> DocState::text_len(ContainerIdx idx, TextLenUnit unit) {
  switch (unit) {
    case TextLenUnit::Utf8:
    case TextLenUnit::Utf16: {
      ContainerWrapper* w = store_.get_wrapper_mut(idx);
      if (!w) return std::nullopt;
      return unit == TextLenUnit::Utf8 ? w->text_len_utf8(idx) : w->text_len_utf16(idx);
    }
    case TextLenUnit::Unicode:
    case TextLenUnit::UnicodeAlt: {
      auto n = store_.with_text_state(idx);
      if (!n) return std::nullopt;
      return *n;
    }
    case TextLenUnit::Entity: {
      // Unlike the UTF-8 and UTF-16 units, which answer nullopt when there is no wrapper, this one
      // creates a missing state.
      ContainerState& s = store_.get_or_create_state_mut(idx);
      auto* t = s.as<RichtextContainerState>();
      if (!t) vael::fatal("text_len: the container's state is not a text");
      return t->state().len(PosType::Entity);
    }
  }
  // Reached only by a value outside the five enumerators, since each case returns or is fatal.
  return std::nullopt;
}

}  // namespace vael::crdt
