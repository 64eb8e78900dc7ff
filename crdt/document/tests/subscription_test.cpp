// Subscriber sets delivered to from callbacks and from other threads:
// re-entrant deliveries wait their turn on the same thread, other threads
// wait in 10 ms steps, and removals land when their key's pass ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crdt/document/subscription.hpp"

namespace vael::crdt {
namespace {

using Set = QueuedSubscriberSet<WholeDoc, int>;

TEST(QueuedSubscriberSet, CallbacksInRegistrationOrderSkippingDisabledDroppingFalse) {
  Set set;
  std::vector<std::string> calls;
  auto [a, fa] = set.insert({}, [&](const int& p) { calls.push_back("a" + std::to_string(p)); return true; });
  auto [b, fb] = set.insert({}, [&](const int& p) { calls.push_back("b" + std::to_string(p)); return false; });
  auto [c, fc] = set.insert({}, [&](const int& p) { calls.push_back("c" + std::to_string(p)); return true; }, false);
  set.emit({}, 1);
  fc->store(true);
  set.emit({}, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a2", "c2"}));
  EXPECT_EQ(set.set().subscriber_count({}), 2u);

  a.unsubscribe();
  c.unsubscribe();
  set.emit({}, 3);
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(set.set().key_count(), 1u);  // the slot stays, empty
}

TEST(QueuedSubscriberSet, PayloadsEmittedFromACallbackQueueAndArriveLatestFirst) {
  Set set;
  std::vector<int> seen;
  auto [s, f] = set.insert({}, [&](const int& p) {
    seen.push_back(p);
    if (p == 1) {
      set.emit({}, 2);
      set.emit({}, 3);
      EXPECT_EQ(set.queued_count({}), 2u);
    }
    return true;
  });
  set.emit({}, 1);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(set.queued_count({}), 0u);
}

TEST(QueuedSubscriberSet, RemovalsAndArrivalsDuringAPassLandWhenItEnds) {
  Set set;
  std::vector<std::string> calls;
  Subscription late;
  Subscription* self = nullptr;
  auto [a, fa] = set.insert({}, [&](const int& p) {
    calls.push_back("a" + std::to_string(p));
    if (p == 1) {
      late = set.insert({}, [&](const int& q) { calls.push_back("late" + std::to_string(q)); return true; }).first;
      self->unsubscribe();
    }
    return true;
  });
  auto [b, fb] = set.insert({}, [&](const int& p) { calls.push_back("b" + std::to_string(p)); return true; });
  self = &b;
  set.emit({}, 1);  // b is switched off at once, the newcomer waits for the pass to end
  set.emit({}, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2", "late2"}));
  EXPECT_EQ(set.set().subscriber_count({}), 2u);
}

TEST(SubscriberSet, RetainCallRefusesTheDeliveringThreadAndOtherKeysKeepTheirRemovals) {
  SubscriberSet<int, std::function<void()>> set;
  auto [k1, f1] = set.insert(1, [] {});
  auto [k2, f2] = set.insert(2, [] {});
  bool refused = false;
  auto outer = [&](std::function<void()>&) {
    refused = !set.retain_call(1, [](std::function<void()>&) { return true; }).has_value();
    EXPECT_TRUE(set.is_emitting_on_this_thread(1));
    EXPECT_FALSE(set.is_emitting_on_this_thread(2));
    return true;
  };
  ASSERT_TRUE(set.retain_call(1, outer).has_value());
  EXPECT_TRUE(refused);
  EXPECT_FALSE(set.is_emitting_on_this_thread(1));
  EXPECT_TRUE(set.retain_call(3, [](std::function<void()>&) { return true; }).has_value());  // no slot

  // A removal of key 2 deferred during key 2's pass survives key 1's pass.
  auto [k2b, f2b] = set.insert(2, [] {});
  auto remove_in_pass = [&](std::function<void()>&) {
    k2.unsubscribe();
    EXPECT_TRUE(set.retain_call(1, [](std::function<void()>&) { return true; }).has_value());
    return true;
  };
  bool first = true;
  ASSERT_TRUE(set.retain_call(2, [&](std::function<void()>& cb) { return first ? (first = false, remove_in_pass(cb)) : true; })
                  .has_value());
  EXPECT_EQ(set.subscriber_count(2), 1u);
}

TEST(QueuedSubscriberSet, ASecondThreadWaitsInTenMillisecondSteps) {
  Set set;
  std::atomic<int> phase{0};
  std::vector<int> seen;
  auto [s, f] = set.insert({}, [&](const int& p) {
    seen.push_back(p);
    if (p == 1) {
      phase = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(35));
    }
    return true;
  });
  std::thread a([&] { set.emit({}, 1); });
  while (phase.load() == 0) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  set.emit({}, 2);  // waits for a's pass
  const auto waited = std::chrono::steady_clock::now() - start;
  a.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_GE(waited, std::chrono::milliseconds(20));
}

// A hub over text T in map M in root map R: an event of T reaches T, M, R
// and Root; a batch emitted from a callback of an affected key waits.
TEST(DocEventHub, EventsReachEveryAncestorAndRootAndReentrantBatchesQueue) {
  SharedArena arena;
  const ContainerIdx r = arena.register_container(ContainerID::root(InternalString("r"), ContainerType::Kind::Map));
  const ContainerIdx m = arena.register_container(ContainerID::normal(1, 0, ContainerType::Kind::Map));
  const ContainerIdx t = arena.register_container(ContainerID::normal(1, 1, ContainerType::Kind::Text));
  const ContainerIdx other = arena.register_container(ContainerID::root(InternalString("o"), ContainerType::Kind::Map));
  arena.set_parent(m, r);
  arena.set_parent(t, m);
  DocEventHub hub(arena);

  auto batch = [&](std::string origin) {
    DocEvent ev;
    ev.origin = InternalString(origin);
    ev.container_events.push_back(ContainerEvent{*arena.get_container_id(t), t, {}, false, Diff{}});
    return ev;
  };
  std::vector<std::string> log;
  auto note = [&](std::string who) {
    return [&, who](const DocEventView& v) {
      log.push_back(who + ":" + std::string(v.event.origin.as_str()) + ":" + std::to_string(v.container_events.size()) +
                    (v.target ? ":" + v.target->to_string() : ""));
      if (who == "text" && v.event.origin.as_str() == "first") hub.emit(batch("second"));
    };
  };
  std::vector<Subscription> subs;
  subs.push_back(hub.subscribe(t, note("text")));
  subs.push_back(hub.subscribe(m, note("map")));
  subs.push_back(hub.subscribe(r, note("root-map")));
  subs.push_back(hub.subscribe(other, note("other")));
  subs.push_back(hub.subscribe_root(note("root")));

  hub.emit(batch("first"));
  // Containers are served in no fixed order; check each batch's set.
  ASSERT_EQ(log.size(), 8u);
  std::vector<std::string> first(log.begin(), log.begin() + 4), second(log.begin() + 4, log.end());
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, (std::vector<std::string>{"map:first:1:cid:0@1:Map", "root-map:first:1:cid:root-r:Map", "root:first:1",
                                             "text:first:1:cid:1@1:Text"}));
  EXPECT_EQ(second[0], "map:second:1:cid:0@1:Map");
  EXPECT_EQ(log[3], "root:first:1");  // the root last, before the queued batch
}

}  // namespace
}  // namespace vael::crdt
