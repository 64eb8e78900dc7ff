#pragma once

// Subscriber sets: how a document tells interested code about its changes,
// after the fact and with none of the document's own locks held.
//
// A set keeps, per key, a slot that is idle (holding the key's subscribers)
// or delivering (its subscribers taken out by one thread). A delivery moves
// the subscribers out, calls them with no lock held, and puts them back,
// merging whoever registered meanwhile and dropping whoever left. So a
// callback may use the document again: a second delivery to the key it is
// being called for is refused (retain_call) or queued (the queued set, the
// event hub) and sent by the same thread once the current pass is over.
// Another thread delivering to a busy key waits in 10 ms steps.
//
// Locks: the set's lock and a queue's lock ("mutex" each) are never held
// together, and never across a callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/ruvo_mutex.hpp"
#include "crdt/op/container_idx.hpp"
#include "crdt/state/doc_state/doc_state.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

class OpLog;

using SubscriberId = std::uint64_t;

// The key of the sets that have a single one (the document as a whole).
struct WholeDoc {
  friend constexpr auto operator<=>(WholeDoc, WholeDoc) = default;
};

// A registration. Dropping it (or unsubscribe) ends it: the subscriber is
// switched off at once and removed now, or when the delivery running for
// its key ends. detach() keeps the subscriber for the set's life.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> remove) : remove_(std::move(remove)) {}
  Subscription(Subscription&& o) noexcept : remove_(std::exchange(o.remove_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      unsubscribe();
      remove_ = std::exchange(o.remove_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { unsubscribe(); }

  void unsubscribe() {
    if (auto f = std::exchange(remove_, nullptr)) f();
  }
  void detach() { remove_ = nullptr; }

 private:
  std::function<void()> remove_;
};

// The calling thread is already delivering to the key.
struct AlreadyEmitting {};

namespace subscription_detail {
inline void sleep_10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
}  // namespace subscription_detail

template <class Key, class Callback>
class SubscriberSet {
  struct Subscriber {
    std::shared_ptr<std::atomic<bool>> enabled;
    Callback callback;
  };
  using Subscribers = std::map<SubscriberId, Subscriber>;
  struct Slot {
    std::optional<std::thread::id> delivering;  // set while a delivery has the subscribers out
    Subscribers subscribers;  // idle: the key's subscribers; delivering: those registered meanwhile
  };
  struct Inner {
    std::map<Key, Slot> subscribers;
    std::set<std::pair<Key, SubscriberId>> pending_removals;  // deferred until their key's pass ends
    SubscriberId next_id = 0;
  };
  using Shared = std::shared_ptr<RuvoMutex<Inner>>;

 public:
  // What a delivery attempt met, for the callers that wait or queue.
  enum class Outcome : std::uint8_t { NoSlot, Delivered, EmittingHere };

  SubscriberSet() : inner_(std::make_shared<RuvoMutex<Inner>>("mutex")) {}
  // Copies share the set.

  // Registers `callback` for `key`; ids grow, so calls go in registration
  // order. A key being delivered takes the newcomer when its pass ends.
  // With `enabled` false the subscriber is kept but skipped until the
  // returned flag is set.
  std::pair<Subscription, std::shared_ptr<std::atomic<bool>>> insert(Key key, Callback callback, bool enabled = true) {
    auto flag = std::make_shared<std::atomic<bool>>(enabled);
    SubscriberId id;
    {
      auto g = inner_->lock();
      id = g->next_id++;
      g->subscribers[key].subscribers.emplace(id, Subscriber{flag, std::move(callback)});
    }
    std::weak_ptr<RuvoMutex<Inner>> weak = inner_;
    Subscription sub([weak, key, id, flag] {
      flag->store(false);
      auto inner = weak.lock();
      if (!inner) return;
      auto g = inner->lock();
      auto it = g->subscribers.find(key);
      if (it == g->subscribers.end()) return;
      if (it->second.delivering && !it->second.subscribers.contains(id))
        g->pending_removals.emplace(key, id);
      else
        it->second.subscribers.erase(id);
    });
    return {std::move(sub), flag};
  }

  // Calls every enabled subscriber of `key` once, in id order, through
  // invoker(callback) -> keep?; drops those it answers false for. A key
  // without a slot is a success with no calls. Waits while another thread
  // delivers to the key.
  template <class Invoker>
  std::expected<void, AlreadyEmitting> retain_call(const Key& key, Invoker&& invoker) {
    if (try_deliver(key, invoker) == Outcome::EmittingHere) return std::unexpected(AlreadyEmitting{});
    return {};
  }

  // One attempt: waits out other threads, then delivers unless this thread
  // is the one delivering to the key.
  template <class Invoker>
  Outcome try_deliver(const Key& key, Invoker& invoker) {
    Subscribers taken;
    for (;;) {
      {
        auto g = inner_->lock();
        auto it = g->subscribers.find(key);
        if (it == g->subscribers.end()) return Outcome::NoSlot;
        Slot& slot = it->second;
        if (!slot.delivering) {
          taken = std::exchange(slot.subscribers, {});
          slot.delivering = std::this_thread::get_id();
          break;
        }
        if (*slot.delivering == std::this_thread::get_id()) return Outcome::EmittingHere;
      }
      subscription_detail::sleep_10ms();
    }
    for (auto it = taken.begin(); it != taken.end();) {
      if (!it->second.enabled->load()) {
        ++it;
        continue;
      }
      if (invoker(it->second.callback))
        ++it;
      else
        it = taken.erase(it);
    }
    auto g = inner_->lock();
    auto node = g->subscribers.extract(key);
    if (node.empty() || !node.mapped().delivering || *node.mapped().delivering != std::this_thread::get_id())
      vael::fatal("subscriber set: the delivering slot changed hands during its delivery");
    taken.merge(node.mapped().subscribers);
    for (auto it = g->pending_removals.lower_bound({key, 0}); it != g->pending_removals.end() && it->first == key;) {
      taken.erase(it->second);
      it = g->pending_removals.erase(it);
    }
    node.mapped().delivering.reset();
    node.mapped().subscribers = std::move(taken);
    g->subscribers.insert(std::move(node));
    return Outcome::Delivered;
  }

  // True only while this thread delivers to `key`.
  bool is_emitting_on_this_thread(const Key& key) const {
    auto g = inner_->lock();
    auto it = g->subscribers.find(key);
    return it != g->subscribers.end() && it->second.delivering == std::this_thread::get_id();
  }
  bool has_slot(const Key& key) const {
    auto g = inner_->lock();
    return g->subscribers.contains(key);
  }
  // Keys that have ever had a subscriber.
  std::size_t key_count() const {
    auto g = inner_->lock();
    return g->subscribers.size();
  }
  // Subscribers of an idle key (tests).
  std::size_t subscriber_count(const Key& key) const {
    auto g = inner_->lock();
    auto it = g->subscribers.find(key);
    return it == g->subscribers.end() ? 0 : it->second.subscribers.size();
  }

 private:
  Shared inner_;
};

// A set whose deliveries queue instead of failing: a payload emitted for a
// key this thread is delivering to waits, and the running emit sends it
// after the pass. Callbacks answer whether they stay subscribed.
template <class Key, class Payload>
class QueuedSubscriberSet {
 public:
  using Callback = std::function<bool(const Payload&)>;

  QueuedSubscriberSet() : queue_(std::make_shared<RuvoMutex<std::map<Key, std::vector<Payload>>>>("mutex")) {}

  std::pair<Subscription, std::shared_ptr<std::atomic<bool>>> insert(Key key, Callback callback, bool enabled = true) {
    return set_.insert(std::move(key), std::move(callback), enabled);
  }

  // Delivers `payload` to the key's subscribers, then whatever was queued
  // for the key meanwhile, the latest queued first.
  void emit(const Key& key, Payload payload) {
    // The usual single payload needs no allocation.
    std::optional<Payload> first(std::move(payload));
    std::vector<Payload> more;
    for (;;) {
      std::optional<Payload> p;
      if (!more.empty()) {
        p.emplace(std::move(more.back()));
        more.pop_back();
      } else if (first) {
        p = std::exchange(first, std::nullopt);
      } else {
        return;
      }
      auto invoker = [&](Callback& cb) { return cb(*p); };
      if (set_.try_deliver(key, invoker) == SubscriberSet<Key, Callback>::Outcome::EmittingHere) {
        auto q = queue_->lock();
        (*q)[key].push_back(std::move(*p));
        continue;
      }
      std::vector<Payload> queued;
      {
        auto q = queue_->lock();
        if (auto node = q->extract(key); !node.empty()) queued = std::move(node.mapped());
      }
      for (Payload& x : queued) more.push_back(std::move(x));
    }
  }

  SubscriberSet<Key, Callback>& set() { return set_; }
  const SubscriberSet<Key, Callback>& set() const { return set_; }
  // Payloads waiting for the key (tests).
  std::size_t queued_count(const Key& key) const {
    auto q = queue_->lock();
    auto it = q->find(key);
    return it == q->end() ? 0 : it->second.size();
  }

 private:
  SubscriberSet<Key, Callback> set_;
  std::shared_ptr<RuvoMutex<std::map<Key, std::vector<Payload>>>> queue_;
};

// ---- document events ----

// Who a document-event subscriber listens to: the whole document (Root),
// or one container and everything below it. Root orders first.
struct SubscriptionTarget {
  std::optional<ContainerIdx> container;  // none: Root
  static SubscriptionTarget root() { return {}; }
  static SubscriptionTarget of(ContainerIdx idx) { return {idx}; }
  friend bool operator==(const SubscriptionTarget&, const SubscriptionTarget&) = default;
  friend auto operator<=>(const SubscriptionTarget& a, const SubscriptionTarget& b) {
    if (a.container.has_value() != b.container.has_value()) return b.container.has_value() <=> a.container.has_value();
    if (!a.container) return std::strong_ordering::equal;
    return a.container->to_u32() <=> b.container->to_u32();
  }
};

// What one document-event callback sees of a batch: for a container
// subscriber its own id and the events of it and of everything below it;
// for a root subscriber no target and every event. Valid during the call.
struct DocEventView {
  std::optional<ContainerID> target;
  std::vector<const ContainerEvent*> container_events;
  const DocEvent& event;
};

using DocEventCallback = std::shared_ptr<std::function<void(const DocEventView&)>>;

// Routes the document's event batches to the subscribers of the changed
// containers, of their ancestors and of the root.
class DocEventHub {
 public:
  explicit DocEventHub(SharedArena arena) : arena_(std::move(arena)) {}
  DocEventHub(const DocEventHub&) = delete;
  DocEventHub& operator=(const DocEventHub&) = delete;

  Subscription subscribe_root(std::function<void(const DocEventView&)> cb);
  // REQUIRES: idx registered in the hub's arena.
  Subscription subscribe(ContainerIdx idx, std::function<void(const DocEventView&)> cb);

  // Delivers `batch` now (true), or queues it (false) when this thread is
  // inside a callback of a key the batch affects.
  bool deliver(DocEvent batch);
  // Delivers `batch`, then every batch queued meanwhile, oldest first.
  void emit(DocEvent batch);

  SubscriberSet<SubscriptionTarget, DocEventCallback>& set() { return set_; }

 private:
  SubscriberSet<SubscriptionTarget, DocEventCallback> set_;
  RuvoMutex<std::deque<DocEvent>> queue_{"mutex"};
  SharedArena arena_;
};

// ---- the document's other notification sets ----

using LocalUpdateSubscriberSet = QueuedSubscriberSet<WholeDoc, std::vector<std::uint8_t>>;
// Payload: the id of the first op the document will create under its new
// peer id (the next counter the op log knows for that peer, 0 when none).
using PeerIdSubscriberSet = QueuedSubscriberSet<WholeDoc, ID>;

// What every committed transaction runs afterwards, with no document lock
// held: the finished event batches go to the hub, and the committed span
// (when not empty) goes as a mode-4 blob to the local-update subscribers,
// encoded only when somebody has subscribed. The document's hook holds the
// hub strongly and the local-update set weakly, and calls this.
void deliver_after_commit(DocEventHub& hub, const std::weak_ptr<LocalUpdateSubscriberSet>& local_updates,
                          RuvoMutex<DocState>& state, RuvoMutex<OpLog>& oplog, IdSpan span);

}  // namespace vael::crdt
