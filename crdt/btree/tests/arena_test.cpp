/*
 * Exercises the arena through the handles it gives out. A handle pairs a slot with a generation,
 * so a handle kept after a removal stops resolving once its slot is filled again. The cases cover
 * reuse order, generation wrap, unknown slots and paired mutable access.
 */
#include <gtest/gtest.h>

#include <string>

#include "crdt/btree/arena.hpp"

namespace vael::crdt {
namespace {

TEST(Arena, SlotReuseAndGenerations) {
  Arena<std::string> a;
  Index first = a.insert("a");
  EXPECT_EQ(first, (Index{0, 1}));
  EXPECT_EQ(a.remove(first), "a");
  Index second = a.insert("b");
  EXPECT_EQ(second, (Index{0, 2}));
  EXPECT_EQ(a.get(first), nullptr);
  EXPECT_FALSE(a.remove(first).has_value());
  EXPECT_EQ(*a.get(second), "b");
  EXPECT_EQ(a.len(), 1u);
}

TEST(Arena, LastFreedIsReusedFirst) {
  Arena<int> a;
  std::vector<Index> h;
  for (int i = 0; i < 6; ++i) h.push_back(a.insert(i));
  a.remove(h[3]);
  a.remove(h[5]);
  // Freed slots come back as a stack: 5, then 3, and only then a new slot, 6.
  EXPECT_EQ(a.insert(50).slot, 5u);
  EXPECT_EQ(a.insert(30).slot, 3u);
  EXPECT_EQ(a.insert(60).slot, 6u);
}

TEST(Arena, GenerationWrapsToOne) {
  Arena<int> a;
  Index i = a.insert(1);
  a.remove(i);
  a.set_vacant_generation_for_test(0, 4294967295u);
  // The vacant generation is the largest u32; its successor skips 0 and becomes 1.
  EXPECT_EQ(a.insert(2), (Index{0, 1}));
}

TEST(Arena, OutOfRangeAndGet2) {
  Arena<int> a;
  EXPECT_FALSE(a.remove(Index{7, 1}).has_value());
  EXPECT_EQ(a.len(), 0u);
  Index x = a.insert(1), y = a.insert(2);
  auto [px, py] = a.get2_mut(x, y);
  ASSERT_TRUE(px && py);
  std::swap(*px, *py);
  EXPECT_EQ(*a.get(x), 2);
  auto [p1, p2] = a.get2_mut(x, Index{x.slot, x.generation + 1});
  EXPECT_NE(p1, nullptr);
  // A stale handle nulls its own pointer only.
  EXPECT_EQ(p2, nullptr);
  EXPECT_DEATH(a.get2_mut(x, x), "two identical indices");
}

TEST(Arena, IndexForm) {
  EXPECT_EQ(to_debug(Index{4, 2}), "Index { slot: 4, generation: Generation(2) }");
}

}  // namespace
}  // namespace vael::crdt
