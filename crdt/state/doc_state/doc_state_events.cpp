// The event recorder: consecutive changes of one origin and cause form a
// batch; closing it composes each container's diffs into one event.

#include <algorithm>
#include <unordered_map>

#include "crdt/state/doc_state/doc_state.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

constexpr const char* kTarget = "ruvo_internal::state";

void log_path_failure(PathFailure f, const ContainerID& id) {
  switch (f) {
    case PathFailure::MissingInParent: VAEL_WARN(kTarget, "Missing in parent's children"); break;
    case PathFailure::ParentDeleted:
      VAEL_DEBUG(kTarget, "Missing parent - container is deleted", {"id", "\"" + id.to_string() + "\""});
      break;
    case PathFailure::MergeableInactive:
      VAEL_DEBUG(kTarget, "Missing parent - mergeable container is inactive", {"id", "\"" + id.to_string() + "\""});
      break;
  }
}

// The later slot folded into the earlier one. Only resolved diffs are
// recorded; a pair the composition refuses keeps the earlier diff.
DiffSlot compose_slots(DiffSlot first, DiffSlot second) {
  // These pointers stay null for empty or raw slots, in which case the earlier slot is returned
  // unchanged and the later one is dropped.
  Diff* a = std::get_if<Diff>(&first.v);
  Diff* b = std::get_if<Diff>(&second.v);
  if (!a || !b) return first;
  auto r = std::move(*a).compose(std::move(*b));
  // On refusal the error value is the earlier diff handed back. It has to be taken from there,
  // because the one in the slot was moved into compose.
  return DiffSlot::resolved(r ? std::move(*r) : std::move(r.error()));
}

// Orders events whose paths are equally long. A normal container with counter 0 gets 1 and so
// sorts after anything that is not normal, which gets 0. The peer plays no part, so equal counters
// keep their first-seen order.
std::int64_t creation_key(const ContainerID& id) {
  if (const auto* n = id.as_normal()) return std::int64_t(std::int32_t(n->counter + 1));
  return 0;
}

}  // namespace

void DocState::set_recording_for_tests(bool on) {
  recording_ = on;
  // The start version is present exactly while recording is on; reset keeps to the same rule.
  batch_start_version_ = on ? std::optional<Frontiers>(frontiers_) : std::nullopt;
}

void DocState::record_diff(StateDiff diff) {
  if (!recording_ || diff.entries.empty()) return;
  if (!recorded_diffs_.empty() && recorded_diffs_.back().cause != diff.cause)
    vael::fatal("should call pre_txn before record_diff");
  recorded_diffs_.push_back(std::move(diff));
}

void DocState::start_event_batch(InternalString origin, BatchCause cause) {
  if (!recording_ || recorded_diffs_.empty()) return;
  const StateDiff& last = recorded_diffs_.back();
  // Two imports in a row with one origin share a batch and end up as one event; an import followed
  // by a checkout gives two.
  if (last.origin.as_str() != origin.as_str() || last.cause != cause) close_event_batch();
}

void DocState::close_event_batch() {
  if (recorded_diffs_.empty()) return;
  std::vector<StateDiff> diffs = std::move(recorded_diffs_);
  recorded_diffs_.clear();
  if (!batch_start_version_) vael::fatal("closing an event batch without its start version");
  Frontiers from = std::move(*batch_start_version_);
  // The end of this batch is the start of the next, so successive events join without a gap. The
  // old start must be moved out first.
  batch_start_version_ = diffs.back().new_version;
  DocEvent ev{diffs.front().origin, diffs.front().cause, std::move(from), diffs.back().new_version, {}};

  struct Acc {
    DiffSlot slot;
    ContainerPath path;
  };
  std::unordered_map<ContainerIdx, Acc> by_container;
  std::vector<ContainerIdx> order;  // first-seen order keeps the result stable
  for (StateDiff& d : diffs) {
    for (ContainerDiffEntry& e : d.entries) {
      if (auto it = by_container.find(e.idx); it != by_container.end()) {
        // The path found for the container's first diff is kept, and only the diffs are folded, in
        // recording order.
        it->second.slot = compose_slots(std::move(it->second.slot), std::move(e.diff));
        continue;
      }
      // The path describes where the container sits now, at closing time, not when the diff was
      // recorded. A container that can no longer be reached is logged and left out of the event.
      auto path = resolve_container_path(e.idx);
      if (!path) {
        std::optional<ContainerID> id = arena_.get_container_id(e.idx);
        if (!id) vael::fatal("close_event_batch: a container index without a container id");
        log_path_failure(path.error(), *id);
        continue;
      }
      by_container.emplace(e.idx, Acc{std::move(e.diff), std::move(*path)});
      order.push_back(e.idx);
    }
  }
  diffs.clear();

  for (ContainerIdx idx : order) {
    Acc& a = by_container.at(idx);
    std::optional<ContainerID> id = arena_.get_container_id(idx);
    if (!id) vael::fatal("close_event_batch: a container index without a container id");
    Diff* d = std::get_if<Diff>(&a.slot.v);
    if (!d) vael::fatal("close_event_batch: a recorded diff that is not resolved");
    // Read before id is moved into the event below.
    bool unknown = id->kind().kind() == ContainerType::Kind::Unknown;
    ev.container_events.push_back(ContainerEvent{std::move(*id), idx, std::move(a.path), unknown, std::move(*d)});
  }
  std::stable_sort(ev.container_events.begin(), ev.container_events.end(),
                   [](const ContainerEvent& a, const ContainerEvent& b) {
                     // A parent's path is one step shorter than its child's, so the parent's event
                     // comes first.
                     if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
                     return creation_key(a.target) < creation_key(b.target);
                   });
  pending_events_.push_back(std::move(ev));
}

std::vector<DocEvent> DocState::take_events() {
  if (!recording_) return {};
  // Moves the open batch into the pending events, so the caller receives the latest changes too.
  close_event_batch();
  std::vector<DocEvent> out = std::move(pending_events_);
  pending_events_.clear();
  return out;
}

}  // namespace vael::crdt
