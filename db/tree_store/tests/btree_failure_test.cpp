// Trees over failing and damaged files: a failed backend call poisons the
// cached file and the write transaction; damaged pages are corruption errors
// (never a crash, never a read outside the page) under AddressSanitizer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/tree_store/tests/tree_fixture.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::FaultyBackend;
using testing::S;

// Fills a tree through a backend whose calls can be made to fail and whose bytes can be altered
// directly, then checks which error each tree operation returns. The test and the backend share
// one state object: the test sets the failure switch or edits bytes there, while the tree works
// above a page cache. Filling therefore ends with a commit and an emptied cache, and every later
// edit of the bytes is followed by emptying the cache again, or reads could be served from the
// older copy in memory.
std::string key_of(int i) { return fmt::format("key{:05}", i); }
std::string value_of(int i) { return std::string(200 + i % 50, char('a' + i % 26)); }

struct FaultyTree {
  std::shared_ptr<FaultyBackend::Shared> shared = std::make_shared<FaultyBackend::Shared>();
  testing::TreeFixture f;
  explicit FaultyTree(TreeTypes types = TreeTypes::bytes_table())
      : f(testing::make_page_manager(std::make_unique<FaultyBackend>(shared)), types) {}
  void fill(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(f.tree.insert(B(key_of(i)), B(value_of(i))));
    f.reclaim(f.commit());
    f.pm->storage().invalidate_cache_all();
  }
};

TEST(BtreePoisoning, FirstIoFailureStopsEveryBackendCall) {
  FaultyTree t;
  t.fill(400);
  std::string a = key_of(3), b = key_of(390);
  auto got = t.f.tree.get(B(a));  // caches the root and a's leaf
  ASSERT_TRUE(got && *got);
  t.shared->fail_after = 0;
  auto fail = t.f.tree.get(B(b));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind(), StorageError::Kind::Io);
  // The count is taken after the failure and the fault is then switched off, so the equality at
  // the end shows that the refusals come from above the backend and that no call reached it.
  int64_t calls = t.shared->calls;
  t.shared->fail_after = -1;

  auto cached = t.f.tree.get(B(a));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(S((*cached)->value()), value_of(3));
  auto uncached = t.f.tree.get(B(b));
  ASSERT_FALSE(uncached);
  EXPECT_EQ(uncached.error().message(), "Previous I/O error occurred. Please close and re-open the database.");

  // An insertion that needs the file fails and poisons the transaction ...
  auto ins = t.f.tree.insert(B(b), B("new"));
  ASSERT_FALSE(ins);
  EXPECT_EQ(ins.error().kind(), StorageError::Kind::PreviousIo);
  // ... so one that could be served from memory fails the same way.
  auto later = t.f.tree.insert(B(a), B("new"));
  ASSERT_FALSE(later);
  // Key a sits in a cached leaf and could still be read above, so an equal error here means the
  // transaction hands back the one it stored.
  EXPECT_EQ(later.error(), ins.error());
  EXPECT_FALSE(t.f.tree.remove(B(a)));
  EXPECT_EQ(t.shared->calls, calls);
}

TEST(BtreePoisoning, FailedRemovalPoisonsToo) {
  FaultyTree t;
  t.fill(400);
  t.shared->fail_after = 0;
  EXPECT_FALSE(t.f.tree.remove(B(key_of(200))));
  t.shared->fail_after = -1;
  auto again = t.f.tree.insert(B("zzz"), B("v"));
  ASSERT_FALSE(again);
  // The kind is Io, not PreviousIo: the removal met the backend failure itself, and the
  // transaction repeats that first error instead of asking the file again.
  EXPECT_EQ(again.error().kind(), StorageError::Kind::Io);
}

// Offset of a leaf page in the backend bytes, found through the tree.
std::vector<PageAddress> leaves_of(testing::TreeFixture& f) {
  std::vector<PageAddress> out;
  PagePath path;
  (void)visit_tree_pages(*f.pm, f.tree.root()->root, f.tree.types(), path, [&](const PagePath& p) {
    // The last element of the path is the page being visited. A page that can't be read is passed
    // over and the walk goes on.
    auto page = f.pm->get_page(p.back(), PageHint::None);
    if (page && page->mem()[0] == kLeafPage) out.push_back(p.back());
    return std::expected<void, StorageError>{};
  });
  return out;
}

struct Damage {
  const char* name;
  // Receives the page's bytes inside the backend and the full page length, not a cached copy.
  void (*apply)(uint8_t* page, size_t len);
  const char* expected;  // substring of the error text
};

TEST(BtreeDamage, DamagedPagesAreErrors) {
  const Damage cases[] = {
      {"unknown type", [](uint8_t* p, size_t) { p[0] = 7; }, "unknown page type 7"},
      {"zero pairs", [](uint8_t* p, size_t) { store_le16(p + 2, 0); }, "Number of pairs is zero"},
      {"huge count", [](uint8_t* p, size_t) { store_le16(p + 2, 65535); }, "corrupted"},
      {"key offset past page", [](uint8_t* p, size_t) { store_le32(p + 4, 1u << 30); }, "Couldn't find offset for key 0"},
      {"value offset past page",
       [](uint8_t* p, size_t) {
         size_t n = load_le16(p + 2);
         // The value end offsets follow the n key end offsets, so the last one lies at 4 + 4n +
         // 4(n - 1). With two pairs that is byte 16.
         store_le32(p + 4 + 4 * n + 4 * (n - 1), 0xFFFFFFF0u);
       },
       "Couldn't find offset for pair"},
      {"non-UTF-8 key",
       [](uint8_t* p, size_t) {
         size_t n = load_le16(p + 2);
         // Key bytes start after the header and both offset tables, at 4 + 8n, which is byte 20
         // for two pairs. The byte 0xFF occurs nowhere in valid UTF-8.
         p[4 + 8 * n] = 0xFF;  // first byte of key 0
       },
       "not valid UTF-8"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // Text keys are needed for the UTF-8 case; the other cases would apply to byte keys too.
    FaultyTree t(TreeTypes::str_table());
    t.fill(300);
    auto leaves = leaves_of(t.f);
    // With at least three leaves, the second has intact neighbours on both sides, so lookups and
    // the range walk pass good pages before they reach the damage.
    ASSERT_GE(leaves.size(), 3u);
    PageAddress victim = leaves[1];
    auto [off, len] = t.f.pm->address_range(victim);
    d.apply(t.shared->mem.bytes().data() + off, len);
    t.f.pm->storage().invalidate_cache_all();
    // The first key of the damaged leaf.
    std::string first;
    // The keys are zero-padded, so counting up visits them in tree order and the first lookup to
    // fail is the lowest key that leads to the damaged leaf.
    for (int i = 0; i < 300; ++i) {
      std::string k = key_of(i);
      if (auto r = t.f.tree.get(B(k)); !r) {
        first = k;
        EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
        EXPECT_NE(r.error().message().find(d.expected), std::string::npos) << r.error().message();
        EXPECT_TRUE(r.error().noticed_at().file.ends_with("db/tree_store/btree_base.cpp"))
            << r.error().noticed_at().text();
        break;
      }
    }
    ASSERT_FALSE(first.empty());
    // Damage is an answer here, not an error: the call succeeds and returns false.
    EXPECT_EQ(*t.f.tree.verify_checksums(), false);
    auto it = t.f.tree.range(RangeBound::unbounded(), RangeBound::unbounded());
    ASSERT_TRUE(it);
    bool failed = false;
    // The limit lies above the 300 entries, so the loop ends even if a damaged page made the
    // iterator repeat itself.
    for (int i = 0; i < 400; ++i) {
      auto e = it->next();
      if (!e) {
        failed = true;
        EXPECT_EQ(e.error().kind(), StorageError::Kind::Corrupted);
        break;
      }
      if (!*e) break;
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(t.f.tree.remove(B(first)));
  }
}

TEST(BtreeDamage, RandomByteFlipsNeverCrash) {
  std::mt19937 rng(5);
  FaultyTree t;
  t.fill(300);
  // Each round starts again from this copy, so damage never adds up across rounds.
  std::vector<uint8_t> pristine = t.shared->mem.bytes();
  auto root = t.f.tree.root();
  auto leaves = leaves_of(t.f);
  std::vector<PageAddress> pages = leaves;
  pages.push_back(root->root);
  for (int round = 0; round < 150; ++round) {
    t.shared->mem.bytes() = pristine;
    PageAddress victim = pages[rng() % pages.size()];
    auto [off, len] = t.f.pm->address_range(victim);
    // The limit is drawn anew on each pass, so a page gets between one and four flips: the first
    // always happens and a fifth never can. Two flips may hit the same bit and cancel out, which
    // is one reason why no particular result is expected below.
    for (int k = 0; k < 1 + int(rng() % 4); ++k) {
      // Half of the flips land in the first 64 bytes, where the type, the pair count and the first
      // offsets or checksums are, since a change there misleads a reader more than one in a value.
      size_t at = off + (rng() % 2 == 0 ? rng() % 64 : rng() % len);
      t.shared->mem.bytes()[at] ^= uint8_t(1u << (rng() % 8));
    }
    t.f.pm->storage().invalidate_cache_all();
    // A damaged root is refused already when the tree is opened.
    auto made = Btree::make(root, PageHint::Clean, t.f.pm, TreeTypes::bytes_table());
    if (!made) {
      EXPECT_EQ(made.error().kind(), StorageError::Kind::Corrupted);
      continue;
    }
    Btree& b = *made;
    // Results are dropped on purpose: a value and an error are both acceptable, and the test asks
    // only that each call returns without touching memory outside the page.
    for (int i = 0; i < 300; i += 37) (void)b.get(B(key_of(i)));
    (void)b.verify_checksums();
    (void)b.last();
    // Walks from the back, the direction that the damage test above does not take.
    if (auto it = b.range(RangeBound::included(B(key_of(50))), RangeBound::unbounded())) {
      for (int i = 0; i < 400; ++i) {
        auto e = it->next_back();
        if (!e || !*e) break;
      }
    }
  }
}

TEST(BtreeDamage, CyclicTreeIsBounded) {
  FaultyTree t;
  t.fill(300);
  // Point the root's first child back at the root itself.
  PageAddress root = t.f.tree.root()->root;
  auto [off, len] = t.f.pm->address_range(root);
  uint8_t* p = t.shared->mem.bytes().data() + off;
  ASSERT_EQ(p[0], kBranchPage);
  size_t n = load_le16(p + 2);
  // The children follow an 8-byte header and n + 1 checksums of 16 bytes, so the first is at 8 +
  // 16(n + 1) = 24 + 16n. With one key that is byte 40.
  store_le64(p + 24 + 16 * n, root.to_u64());
  t.f.pm->storage().invalidate_cache_all();
  auto r = t.f.tree.get(B(key_of(0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(*t.f.tree.verify_checksums(), false);
  auto it = t.f.tree.range(RangeBound::unbounded(), RangeBound::unbounded());
  // An unbounded range has to descend to the leftmost leaf first, which leads through the altered
  // child, so creating the iterator already fails.
  EXPECT_FALSE(it);
  // Every walk meets the loop at the page check, and says so.
  auto removed = t.f.tree.remove(B(key_of(0)));
  // A walk that wrongly succeeded becomes an empty entry, so the loop below can name it instead of
  // reading an error that is not there.
  const std::pair<const char*, std::optional<StorageError>> walks[] = {
      {"get", r ? std::nullopt : std::optional(r.error())},
      {"range", it ? std::nullopt : std::optional(it.error())},
      {"remove", removed ? std::nullopt : std::optional(removed.error())},
  };
  for (const auto& [name, error] : walks) {
    ASSERT_TRUE(error) << name;
    EXPECT_NE(error->message().find("corrupted. Its checksum differs from the one its parent holds"), std::string::npos)
        << name << ": " << error->message();
    EXPECT_TRUE(error->noticed_at().file.ends_with("db/tree_store/btree_base.cpp")) << name << ": "
                                                                                    << error->noticed_at().text();
    EXPECT_GT(error->noticed_at().line, 0u) << name;
  }
}

}  // namespace
}  // namespace vael::db
