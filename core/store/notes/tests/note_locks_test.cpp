#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <optional>
#include <thread>

#include "core/store/notes/tests/store_fixture.hpp"
#include "platform/rt/runtime.hpp"

namespace vael::core {
namespace {

using namespace testing;
using NoteLockTest = StoreFixture;

// Each cycle loads the note, appends one character to its body and saves it,
// holding the note's lock throughout. Every document carries the same device
// peer id, so without the lock two documents of the note would mint the same
// operation ids for different characters, and one save would drop the other's.
TEST_F(NoteLockTest, LoadAppendSaveCyclesFromThreadsAndTasksLoseNothing) {
  constexpr std::uint64_t kDevicePeer = 0x51;
  NoteId id;
  {
    auto first = NoteDoc::create("shared").value();
    id = first.id();
    auto guard = store.lock_note(id);
    ASSERT_TRUE(store.save_note(first, guard).has_value());
  }
  constexpr int kCycles = 250;
  auto cycle = [&](char c, const NoteGuard& guard) {
    auto note = store.load_note(id).value().value();
    note.set_device_peer(kDevicePeer);
    ASSERT_TRUE(note.set_body(note.body() + c).has_value());
    if (auto r = store.save_note(note, guard); !r) ADD_FAILURE() << r.error().message();
  };
  auto thread_body = [&](char c) {
    for (int i = 0; i < kCycles; ++i) cycle(c, store.lock_note(id));
  };
  rt::Runtime runtime(2);
  auto task_body = [&](char c) {
    return runtime.spawn([&, c]() -> asio::awaitable<void> {
      for (int i = 0; i < kCycles; ++i) {
        auto guard = co_await store.lock_note_async(id);
        cycle(c, guard);
      }
    });
  };
  auto task_a = task_body('c');
  auto task_b = task_body('d');
  std::thread thread_a(thread_body, 'a'), thread_b(thread_body, 'b');
  thread_a.join();
  thread_b.join();
  EXPECT_TRUE(task_a.wait_blocking().has_value());
  EXPECT_TRUE(task_b.wait_blocking().has_value());

  auto body = store.load_note(id).value()->body();
  ASSERT_EQ(body.size(), 4u * kCycles);
  for (char c : {'a', 'b', 'c', 'd'}) EXPECT_EQ(std::count(body.begin(), body.end(), c), kCycles) << c;
  EXPECT_EQ(store.locks().live_entries(), 0u);
}

TEST_F(NoteLockTest, LocksOfDifferentNotesAreIndependentAndFreedWhenUnused) {
  auto a = store.lock_note(id_of(1));
  {
    auto b = store.lock_note(id_of(2));  // does not wait on a
    EXPECT_EQ(store.locks().live_entries(), 2u);
  }
  EXPECT_EQ(store.locks().live_entries(), 1u);
  EXPECT_TRUE(a.holds(store.locks(), id_of(1)));
  EXPECT_FALSE(a.holds(store.locks(), id_of(2)));
}

// A task takes a free lock at once: nothing queued before it runs in
// between (on a run time of one thread). A held lock is waited for and
// handed over when let go.
TEST_F(NoteLockTest, AFreeLockIsTakenAtOnceAndAHeldOneWaitedFor) {
  rt::Runtime runtime(1);
  bool ran_between = true, got_after_release = false;
  std::optional<NoteGuard> held;
  auto t = runtime.spawn([&]() -> asio::awaitable<void> {
    bool queued_ran = false;
    asio::post(co_await asio::this_coro::executor, [&] { queued_ran = true; });
    {
      auto guard = co_await store.lock_note_async(id_of(1));
      ran_between = queued_ran;
    }
    held.emplace(store.lock_note(id_of(2)));  // free: a blocking take does not wait
    asio::post(co_await asio::this_coro::executor, [&] { held.reset(); });
    auto second = co_await store.lock_note_async(id_of(2));
    got_after_release = !held.has_value() && second.holds(store.locks(), id_of(2));
  });
  ASSERT_TRUE(t.wait_blocking().has_value());
  EXPECT_FALSE(ran_between) << "a free lock costs no trip through the queue";
  EXPECT_TRUE(got_after_release);
  EXPECT_EQ(store.locks().live_entries(), 0u);
}

TEST_F(NoteLockTest, WritingWithoutTheNotesLockIsFatal) {
  TestNote note(id_of(1), 1);
  auto other = store.lock_note(id_of(2));
  EXPECT_DEATH((void)store.save_note(note, other), "note store write without the lock of its note");
}

}  // namespace
}  // namespace vael::core
