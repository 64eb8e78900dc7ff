// The container registry: ContainerIdx words, lookup-or-insert, mergeable
// children, parent links and depths, the parent resolver, rollback of the
// registry and the mends for peer-made parent cycles and deep chains.

#include <gtest/gtest.h>

#include <atomic>

#include "crdt/arena/container_registry.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/mergeable.hpp"

namespace vael::crdt {
namespace {

using Kind = ContainerType::Kind;

ContainerID root(const char* name, ContainerType kind = Kind::Map) { return ContainerID::root(name, kind); }
ContainerID normal(Counter c, ContainerType kind = Kind::Map) { return ContainerID::normal(7, c, kind); }

TEST(ContainerIdx, WordsAndDebugForms) {
  struct Case {
    ContainerID id;
    int registered;  // 1 = first
    std::uint32_t word;
    const char* debug;
  };
  const Case cases[] = {
      {root("m"), 1, 0x00000000, "ContainerIdx(Map 0)"},
      {root("t", Kind::Text), 3, 0x10000002, "ContainerIdx(Text 2)"},
      {root("u", ContainerType::unknown(7)), 1, 0xB8000000, "ContainerIdx(Unknown(7) 0)"},
      {normal(1, Kind::Counter), 2, 0x28000001, "ContainerIdx(Counter 1)"},
      {normal(1, ContainerType::unknown(23)), 1, 0xB8000000, "ContainerIdx(Unknown(7) 0)"},
  };
  for (const Case& c : cases) {
    SharedArena arena;
    for (int i = 1; i < c.registered; ++i) arena.register_container(normal(1000 + i));
    const ContainerIdx idx = arena.register_container(c.id);
    EXPECT_EQ(idx.to_u32(), c.word) << c.debug;
    EXPECT_EQ(to_debug(idx), c.debug);
  }
}

TEST(ContainerIdx, KindCodesDecode) {
  struct Case {
    std::uint32_t code;
    ContainerType kind;
  };
  const Case cases[] = {
      {0, Kind::Map},    {1, Kind::List},     {2, Kind::Text},
      {3, Kind::Tree},   {4, Kind::MovableList}, {5, Kind::Counter},
      {6, ContainerType::unknown(6)},   {15, ContainerType::unknown(15)},
      {16 + 7, ContainerType::unknown(7)}, {16 + 15, ContainerType::unknown(15)},
      // Folded codes under 6 come back as the smallest code above 15 that folds onto them.
      {16 + 2, ContainerType::unknown(18)},
  };
  for (const Case& c : cases) {
    const ContainerIdx idx = ContainerIdx::from_raw((c.code << 27) | 5);
    EXPECT_EQ(idx.get_type(), c.kind) << c.code;
    EXPECT_EQ(idx.to_index(), 5u);
    EXPECT_EQ(idx.is_unknown(), c.code >= 6) << c.code;
  }
  // Every unknown kind keeps bit 31, so it never reads as a known kind.
  for (int k = 6; k < 128; ++k) {
    auto idx = ContainerIdx::from_index_and_type(1, ContainerType::unknown(std::uint8_t(k)));
    EXPECT_TRUE(idx.to_u32() & 0x80000000u) << k;
    EXPECT_EQ(idx.get_type().unknown_code() % 16, k % 16) << k;
  }
  EXPECT_FALSE(ContainerIdx::try_from_index_and_type(ContainerIdx::kMaxIndex + 1, Kind::Map));
  EXPECT_EQ(ContainerIdx::try_from_index_and_type(ContainerIdx::kMaxIndex, Kind::Map)->to_index(),
            ContainerIdx::kMaxIndex);
}

TEST(ContainerRegistry, RegisteringTwiceAddsNothing) {
  ContainerRegistry reg;
  const auto a = reg.register_container(root("meta"));
  const auto b = reg.register_container(normal(3, Kind::List));
  EXPECT_EQ(reg.register_container(root("meta")), a);
  EXPECT_EQ(reg.register_container(normal(3, Kind::List)), b);
  EXPECT_EQ(reg.len(), 2u);
  EXPECT_EQ(reg.roots().size(), 1u);
  EXPECT_EQ(*reg.get_container_id(b), normal(3, Kind::List));
  EXPECT_EQ(reg.id_to_idx(root("meta")), a);
  EXPECT_EQ(reg.get_container_id(ContainerIdx::from_index_and_type(2, Kind::Map)), nullptr);
  // The kind bits do not take part in the lookup.
  EXPECT_EQ(*reg.get_container_id(ContainerIdx::from_raw(b.to_index())), normal(3, Kind::List));
}

TEST(ContainerRegistry, MergeableChildRegistersItsParentAfterIt) {
  ContainerRegistry reg;
  const ContainerID parent = root("cats");
  const ContainerID child = mergeable_child_container_id(parent, "a", Kind::Map);
  const ContainerID grandchild = mergeable_child_container_id(child, "b", Kind::Text);

  const auto g = reg.register_container(grandchild);
  ASSERT_EQ(reg.len(), 3u);
  const auto c = *reg.id_to_idx(child);
  const auto p = *reg.id_to_idx(parent);
  EXPECT_EQ(g.to_index(), 0u);
  EXPECT_EQ(c.to_index(), 1u);
  EXPECT_EQ(p.to_index(), 2u);
  EXPECT_EQ(reg.recorded_parent(g), std::optional<ContainerIdx>(c));
  EXPECT_EQ(reg.recorded_parent(c), std::optional<ContainerIdx>(p));
  EXPECT_EQ(reg.get_depth(p), 1);
  EXPECT_EQ(reg.get_depth(c), 2);
  EXPECT_EQ(reg.get_depth(g), 3);
  EXPECT_EQ(reg.roots(), (std::vector{g, c, p}));
  EXPECT_EQ(reg.plain_roots(), (std::vector{p}));

  // A mergeable child of a registered normal map gets its link and no depth
  // until the map has one.
  const auto m = reg.register_container(normal(9));
  const auto mc = reg.register_container(mergeable_child_container_id(normal(9), "k", Kind::List));
  EXPECT_EQ(reg.recorded_parent(mc), std::optional<ContainerIdx>(m));
  EXPECT_EQ(reg.get_depth(mc), std::nullopt);
  reg.set_parent(m, p);
  EXPECT_EQ(reg.get_depth(mc), 3);
}

TEST(ContainerRegistry, DepthsFollowLinks) {
  ContainerRegistry reg;
  const auto r = reg.register_container(root("meta"));
  const auto a = reg.register_container(normal(1));
  const auto b = reg.register_container(normal(2));
  EXPECT_EQ(reg.get_depth(a), std::nullopt);
  reg.set_parent(b, a);  // a's depth is not known yet
  EXPECT_EQ(reg.get_depth(b), std::nullopt);
  reg.set_parent(a, r);
  EXPECT_EQ(reg.get_depth(a), 2);
  EXPECT_EQ(reg.get_depth(b), 3);
  reg.set_parent(b, std::nullopt);
  EXPECT_EQ(reg.get_depth(b), 1);
  EXPECT_EQ(reg.get_depth(ContainerIdx::from_index_and_type(99, Kind::Map)), std::nullopt);
}

TEST(ContainerRegistry, ResolverAnswersDepths) {
  ContainerRegistry reg;
  const auto leaf = reg.register_container(normal(2));
  // Stored states say: 2 lives in 1, 1 lives in the root "doc".
  reg.set_parent_resolver(std::make_shared<const ParentResolver>([](const ContainerID& id) -> std::optional<ContainerID> {
    if (id == normal(2)) return normal(1);
    if (id == normal(1)) return root("doc");
    return std::nullopt;
  }));
  EXPECT_EQ(reg.get_depth(leaf), 3);
  EXPECT_EQ(reg.len(), 3u);  // 1 and "doc" registered on the way
  EXPECT_EQ(reg.get_depth(*reg.id_to_idx(normal(1))), 2);
  // The resolver path records no link for the container itself.
  EXPECT_EQ(reg.recorded_parent(leaf), std::nullopt);
  const auto orphan = reg.register_container(normal(5));
  EXPECT_EQ(reg.get_depth(orphan), std::nullopt);
}

TEST(ContainerRegistry, ParentCycleHasNoDepth) {
  ContainerRegistry reg;
  const auto a = reg.register_container(normal(1));
  const auto b = reg.register_container(normal(2));
  reg.set_parent(a, b);
  reg.set_parent(b, a);
  EXPECT_EQ(reg.get_depth(a), std::nullopt);
  EXPECT_EQ(reg.get_depth(b), std::nullopt);

  // The same cycle told by the resolver.
  ContainerRegistry told;
  const auto c = told.register_container(normal(1));
  told.set_parent_resolver(std::make_shared<const ParentResolver>(
      [](const ContainerID& id) -> std::optional<ContainerID> { return id == normal(1) ? normal(2) : normal(1); }));
  EXPECT_EQ(told.get_depth(c), std::nullopt);
  EXPECT_EQ(told.len(), 2u);
}

TEST(ContainerRegistry, DeepChainSaturatesWithoutRecursion) {
  constexpr int kDepth = 70000;
  ContainerRegistry reg;
  const auto top = reg.register_container(root("doc"));
  std::vector<ContainerIdx> chain;
  for (int i = 0; i < kDepth; ++i) chain.push_back(reg.register_container(normal(i)));
  // Linked bottom-up, so no depth is known until the walk.
  for (int i = kDepth - 1; i > 0; --i) reg.set_parent(chain[i], chain[i - 1]);
  reg.set_parent(chain[0], top);
  EXPECT_EQ(reg.get_depth(chain.back()), 65535);
  EXPECT_EQ(reg.get_depth(chain[65533]), 65535);
  EXPECT_EQ(reg.get_depth(chain[65532]), 65534);
  // A child linked below a saturated parent stays saturated.
  const auto below = reg.register_container(normal(kDepth));
  reg.set_parent(below, chain.back());
  EXPECT_EQ(reg.get_depth(below), 65535);
}

TEST(ContainerRegistry, CapacityIsNeverExceeded) {
  ContainerRegistry reg(3);
  reg.register_container(root("a"));
  const ContainerID deep =
      mergeable_child_container_id(mergeable_child_container_id(root("b"), "x", Kind::Map), "y", Kind::Map);
  // Three new containers do not fit into two free slots: nothing is registered.
  auto failed = reg.try_register_container(deep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CrdtError::Kind::DecodeDataCorruptionError);
  EXPECT_EQ(reg.len(), 1u);
  EXPECT_TRUE(reg.try_register_container(root("b")));
  EXPECT_TRUE(reg.try_register_container(root("c")));
  EXPECT_FALSE(reg.try_register_container(root("d")));
  EXPECT_TRUE(reg.try_register_container(root("c")));  // known ids need no room
  EXPECT_DEATH(reg.register_container(root("d")), "more containers than a document can hold");
}

TEST(SharedArenaParents, PlainRootsAndDetachedContainers) {
  SharedArena arena;
  auto calls = std::make_shared<std::atomic<int>>(0);
  arena.set_parent_resolver(std::make_shared<const ParentResolver>([calls](const ContainerID& id) -> std::optional<ContainerID> {
    ++*calls;
    if (id == normal(1)) return root("doc");
    return std::nullopt;
  }));
  const auto r = arena.register_container(root("meta"));
  EXPECT_EQ(arena.get_parent(r), std::nullopt);
  EXPECT_EQ(*calls, 0);

  const auto a = arena.register_container(normal(1));
  const auto doc = arena.get_parent(a);
  ASSERT_TRUE(doc);
  EXPECT_EQ(arena.get_container_id(*doc), root("doc"));
  EXPECT_EQ(arena.get_parent(a), doc);  // now recorded
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(arena.get_depth(a), 2);

  // Neither the registry nor the resolver knows: detached, not fatal.
  const auto lost = arena.register_container(normal(2));
  EXPECT_EQ(arena.get_parent(lost), std::nullopt);
  arena.set_parent_resolver(nullptr);
  EXPECT_EQ(arena.get_parent(lost), std::nullopt);
  EXPECT_DEATH(arena.get_parent(ContainerIdx::from_index_and_type(50, Kind::Map)), "never registered");
}

TEST(SharedArenaParents, MergeableChildFindsItsParentByName) {
  SharedArena arena;
  const auto cp = arena.checkpoint();
  const ContainerID child = mergeable_child_container_id(root("cats"), "a", Kind::List);
  const auto c = arena.register_container(child);
  const auto p = arena.id_to_idx(root("cats"));
  EXPECT_EQ(arena.get_parent(c), p);
  arena.rollback_to(cp);
  EXPECT_EQ(arena.registry_len(), 0u);
  // Registered again after a rollback, then its link is dropped by another
  // rollback that removes a newer parent: the name still names the parent.
  const auto c2 = arena.register_container(child);
  const auto keep = arena.checkpoint();
  const auto other = arena.register_container(normal(4));
  arena.set_parent(c2, other);
  arena.rollback_to(keep);
  EXPECT_EQ(arena.get_parent(c2), arena.id_to_idx(root("cats")));
  EXPECT_EQ(arena.get_depth(c2), 2);
}

TEST(ContainerRegistry, RollbackDropsLinksToRemovedContainers) {
  ContainerRegistry reg;
  const auto r = reg.register_container(root("meta"));
  const auto a = reg.register_container(normal(1));
  const auto b = reg.register_container(normal(2));
  reg.set_parent(a, std::nullopt);
  reg.set_parent(b, r);
  EXPECT_EQ(reg.get_depth(b), 2);
  const auto cp = reg.checkpoint();

  const auto n = reg.register_container(normal(3));
  reg.set_parent(n, a);
  reg.set_parent(b, n);  // an old container moved under a new one
  EXPECT_EQ(reg.get_depth(b), 3);
  reg.register_container(mergeable_child_container_id(root("x"), "k", Kind::Map));
  reg.rollback_to(cp);

  EXPECT_EQ(reg.len(), 3u);
  EXPECT_EQ(reg.id_to_idx(normal(3)), std::nullopt);
  EXPECT_EQ(reg.id_to_idx(root("x")), std::nullopt);
  EXPECT_EQ(reg.roots(), (std::vector{r}));
  EXPECT_EQ(reg.plain_roots(), (std::vector{r}));
  EXPECT_EQ(reg.recorded_parent(b), std::nullopt);  // its link named a removed container
  EXPECT_EQ(reg.recorded_parent(a), std::optional<std::optional<ContainerIdx>>(std::optional<ContainerIdx>()));
  // b's cached depth came through the removed container.
  EXPECT_EQ(reg.get_depth(b), std::nullopt);
  EXPECT_EQ(reg.get_depth(a), 1);
  // New registrations reuse the removed indices.
  EXPECT_EQ(reg.register_container(normal(8)).to_index(), 3u);
}

TEST(ContainerRegistry, RollbackRestoresTheResolver) {
  ContainerRegistry reg;
  const auto a = reg.register_container(normal(1));
  auto good = std::make_shared<const ParentResolver>(
      [](const ContainerID&) -> std::optional<ContainerID> { return root("good"); });
  reg.set_parent_resolver(good);
  const auto cp = reg.checkpoint();
  // A rejected snapshot installs its own store's resolver, then fails.
  reg.set_parent_resolver(std::make_shared<const ParentResolver>(
      [](const ContainerID&) -> std::optional<ContainerID> { return normal(66); }));
  EXPECT_EQ(reg.get_depth(a), std::nullopt);  // 66 names itself: no end
  reg.rollback_to(cp);
  EXPECT_EQ(reg.parent_resolver(), good);
  EXPECT_EQ(reg.get_depth(a), 2);
  EXPECT_EQ(reg.id_to_idx(normal(66)), std::nullopt);
  EXPECT_DEATH(reg.rollback_to({5, 0, 0, nullptr}), "ahead of the registry");
}

}  // namespace
}  // namespace vael::crdt
