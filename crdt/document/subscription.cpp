/*
 * Sends finished event batches to document subscribers and, after a commit, the committed ops to
 * local-update subscribers. A batch is first sorted by subscribed container, walking up from each
 * changed one through its parents; containers are called first and the root last. Whether this
 * thread is already inside an affected callback is settled before the first call, so a batch is
 * queued whole or delivered whole. State and op log locks are released before subscribers run.
 */
#include "crdt/document/subscription.hpp"

#include <unordered_map>

#include "crdt/encoding/blob_header.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {

Subscription DocEventHub::subscribe_root(std::function<void(const DocEventView&)> cb) {
  return set_.insert(SubscriptionTarget::root(), std::make_shared<std::function<void(const DocEventView&)>>(std::move(cb)))
      .first;
}

Subscription DocEventHub::subscribe(ContainerIdx idx, std::function<void(const DocEventView&)> cb) {
  return set_.insert(SubscriptionTarget::of(idx), std::make_shared<std::function<void(const DocEventView&)>>(std::move(cb)))
      .first;
}

bool DocEventHub::deliver(DocEvent batch) {
  // Per subscribed container, the events of it and of everything below it.
  std::unordered_map<ContainerIdx, std::vector<const ContainerEvent*>> targets;
  // Keeps the calls in first-seen order, since iterating the hash map would give no fixed one.
  // With a child and its parent both subscribed, an event on the child calls the child's
  // subscribers first.
  std::vector<ContainerIdx> order;
  for (const ContainerEvent& ev : batch.container_events) {
    std::optional<ContainerIdx> c = ev.target_idx;
    while (c) {
      if (set_.has_slot(SubscriptionTarget::of(*c))) {
        auto [it, fresh] = targets.try_emplace(*c);
        if (fresh) order.push_back(*c);
        it->second.push_back(&ev);
      }
      c = arena_.get_parent(*c);
    }
  }

  // The root is checked for every batch because every batch ends with a root delivery.
  bool reentrant = set_.is_emitting_on_this_thread(SubscriptionTarget::root());
  for (std::size_t i = 0; !reentrant && i < order.size(); ++i)
    reentrant = set_.is_emitting_on_this_thread(SubscriptionTarget::of(order[i]));
  if (reentrant) {
    auto q = queue_.lock();
    q->push_back(std::move(batch));
    return false;
  }

  for (ContainerIdx c : order) {
    std::optional<ContainerID> id = arena_.get_container_id(c);
    if (!id) vael::fatal("event hub: a subscribed container the arena cannot name");
    // Each container is in order once, so its event list can be moved out. The pointers lead into
    // batch, which must outlive the calls.
    DocEventView view{std::move(id), std::move(targets.at(c)), batch};
    auto invoke = [&](const DocEventCallback& cb) {
      (*cb)(view);
      return true;
    };
    if (!set_.retain_call(SubscriptionTarget::of(c), invoke)) vael::fatal("event hub: a key delivered re-entrantly");
  }
  DocEventView all{std::nullopt, {}, batch};
  all.container_events.reserve(batch.container_events.size());
  for (const ContainerEvent& ev : batch.container_events) all.container_events.push_back(&ev);
  auto invoke = [&](const DocEventCallback& cb) {
    (*cb)(all);
    return true;
  };
  if (!set_.retain_call(SubscriptionTarget::root(), invoke)) vael::fatal("event hub: the root delivered re-entrantly");
  return true;
}

void DocEventHub::emit(DocEvent batch) {
  if (!deliver(std::move(batch))) return;  // the outer delivery on this thread sends it
  for (;;) {
    std::optional<DocEvent> next;
    {
      // The lock covers only the pop: deliver may take it again to queue a batch.
      auto q = queue_.lock();
      if (q->empty()) return;
      next.emplace(std::move(q->front()));
      q->pop_front();
    }
    deliver(std::move(*next));
  }
}

void deliver_after_commit(DocEventHub& hub, const std::weak_ptr<LocalUpdateSubscriberSet>& local_updates,
                          RuvoMutex<DocState>& state, RuvoMutex<OpLog>& oplog, IdSpan span) {
  std::vector<DocEvent> events;
  {
    auto s = state.lock();
    if (s->recording()) events = s->take_events();
  }
  for (DocEvent& ev : events) hub.emit(std::move(ev));
  if (span.counter.start == span.counter.end) return;

  auto set = local_updates.lock();
  // Checked after the events went out, so a subscriber added by an event callback still gets this
  // commit's blob.
  if (!set || set->set().key_count() == 0) return;
  std::vector<std::uint8_t> blob;
  {
    auto log = oplog.lock();
    auto r = encode_blob_with_header(EncodeMode::FastUpdates, [&](std::vector<std::uint8_t>& out) {
      log->encode_updates_in_spans(std::span<const IdSpan>(&span, 1), out);
      return std::expected<void, ExportError>{};
    });
    if (!r) vael::fatal("after commit: encoding the local update failed: " + r.error().message());
    blob = std::move(*r);
  }
  set->emit(WholeDoc{}, std::move(blob));
}

}  // namespace vael::crdt
