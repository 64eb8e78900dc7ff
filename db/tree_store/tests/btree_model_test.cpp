// The B-tree against std::map: random inserts, replacements and removals
// with keys of 0-300 bytes and values of 0-10 KB, point lookups and ranges
// with every kind of end, walked from both ends. After every step the
// checksums verify and all leaves sit at one depth; older commits stay
// readable while later transactions rewrite the tree.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <algorithm>

#include "db/tree_store/tests/tree_fixture.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::S;
using Model = std::map<std::string, std::string, std::less<>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Drives a tree and a std::map with the same operations and compares return values, lengths and
// contents. The keys, values, bounds and choices of operation come from a seeded generator that is
// passed along by reference, so adding or removing one draw changes everything that follows it.
// One helper turns a tree range into a list of pairs and another derives the expected list from
// the map. Checksums are deferred while pages are being changed, so each verification is preceded
// by finalising them and setting the returned root.
std::string random_key(std::mt19937& rng) {
  static const char alphabet[] = "abcz";
  size_t len = rng() % 8 == 0 ? rng() % 301 : rng() % 12;
  std::string k(len, 'a');
  for (auto& c : k) c = alphabet[rng() % 4];
  return k;
}

std::string random_value(std::mt19937& rng) {
  size_t len;
  // One value in ten is 4,000 to 10,240 bytes long, one in ten is empty and the rest stay below
  // 600 bytes, so one tree mixes crowded leaves with leaves that hold a single large entry.
  switch (rng() % 10) {
    case 0: len = 4000 + rng() % 6241; break;  // up to 10 KB, often above a page
    case 1: len = 0; break;
    default: len = rng() % 600;
  }
  std::string v(len, '\0');
  uint8_t seed = uint8_t(rng());
  // Each byte depends on its position, so a value read from the wrong offset or only partly copied
  // compares unequal. The step of 7 is odd, so the pattern repeats only after 256 bytes.
  for (size_t i = 0; i < len; ++i) v[i] = char(seed + i * 7);
  return v;
}

// Drains the iterator into ascending order. With mixed set, each step picks an end at random,
// which tests that the two ends meet without skipping or repeating an entry.
std::vector<std::pair<std::string, std::string>> collect(RangeIter it, std::mt19937& rng, bool mixed) {
  std::vector<std::pair<std::string, std::string>> front, back;
  while (true) {
    bool from_back = mixed && rng() % 2 == 0;
    auto e = from_back ? it.next_back() : it.next();
    EXPECT_TRUE(e.has_value());
    // An error and the end of the range both stop the loop; the expectation above has already
    // reported the error.
    if (!e || !*e) break;
    (from_back ? back : front).push_back({S((*e)->key()), S((*e)->value())});
  }
  // Entries taken from the back arrive in descending order. For a, b, c, d taken as a, d, c, b,
  // the front holds a, b and the back holds d, c, which is appended reversed.
  front.insert(front.end(), back.rbegin(), back.rend());
  return front;
}

RangeBound random_bound(std::mt19937& rng, const std::string& key) {
  switch (rng() % 3) {
    case 0: return RangeBound::unbounded();
    case 1: return RangeBound::included(B(key));
    default: return RangeBound::excluded(B(key));
  }
}

// Tests every entry against both ends instead of seeking in the map, so a lower end above the
// upper one simply gives an empty list. std::string compares its chars as unsigned bytes, the
// order the tree uses for byte keys.
std::vector<std::pair<std::string, std::string>> model_range(const Model& m, const RangeBound& lo,
                                                             const RangeBound& hi) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : m) {
    std::string lk(lo.key.begin(), lo.key.end()), hk(hi.key.begin(), hi.key.end());
    if (lo.kind == RangeBound::Kind::Included && k < lk) continue;
    if (lo.kind == RangeBound::Kind::Excluded && k <= lk) continue;
    if (hi.kind == RangeBound::Kind::Included && k > hk) continue;
    if (hi.kind == RangeBound::Kind::Excluded && k >= hk) continue;
    out.push_back({k, v});
  }
  return out;
}

void check_snapshot(testing::TreeFixture& f, const std::optional<TreeRoot>& root, const Model& model,
                    std::mt19937& rng) {
  // Opens a separate read-only handle at the old root over the same page manager, so later changes
  // to the working tree must have left those pages alone.
  auto snap = Btree::make(root, PageHint::Clean, f.pm, f.tree.types());
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap->verify_checksums(), true);
  auto it = snap->range(RangeBound::unbounded(), RangeBound::unbounded());
  ASSERT_TRUE(it);
  auto all = collect(std::move(*it), rng, false);
  EXPECT_EQ(all, Pairs(model.begin(), model.end()));
}

TEST(BtreeModel, RandomOperationsAgainstMap) {
  std::mt19937 rng(20261215);
  testing::TreeFixture f;
  Model model;
  // Keys are never taken out again and may appear more than once, so a draw from the pool can name
  // a removed key as well as a present one.
  std::vector<std::string> pool;
  std::optional<TreeRoot> snapshot_root;
  Model snapshot_model;

  const int steps = 3000;
  size_t max_size = 0, max_depth = 0;
  for (int step = 0; step < steps; ++step) {
    uint32_t op = rng() % 100;
    // About two draws in three reuse a pool key, which makes replacements and successful removals
    // frequent; the others are new random keys.
    std::string key = (!pool.empty() && rng() % 3 != 0) ? pool[rng() % pool.size()] : random_key(rng);
    // Out of 100 draws, 55 insert, 35 remove, 5 commit and 5 only read, so the tree grows on
    // balance.
    if (op < 55) {
      std::string value = random_value(rng);
      auto old = f.tree.insert(B(key), B(value));
      ASSERT_TRUE(old) << old.error().message();
      auto it = model.find(key);
      ASSERT_EQ(old->has_value(), it != model.end()) << step;
      if (it != model.end()) {
        EXPECT_EQ(S((*old)->value()), it->second);
      }
      model[key] = value;
      pool.push_back(key);
    } else if (op < 90) {
      auto removed = f.tree.remove(B(key));
      ASSERT_TRUE(removed) << removed.error().message();
      auto it = model.find(key);
      ASSERT_EQ(removed->has_value(), it != model.end()) << step;
      if (it != model.end()) {
        EXPECT_EQ(S((*removed)->value()), it->second);
        model.erase(it);
      }
    } else if (op < 95) {
      auto released = f.commit();
      // The old snapshot has to be checked before the released pages are reclaimed, because its
      // pages may be among them. After that, the newly committed root takes its place.
      if (snapshot_root) check_snapshot(f, snapshot_root, snapshot_model, rng);
      f.reclaim(released);
      snapshot_root = f.tree.root();
      snapshot_model = model;
    } else {
      // Lookups of present and absent keys.
      for (int i = 0; i < 5; ++i) {
        std::string k = (!pool.empty() && i % 2 == 0) ? pool[rng() % pool.size()] : random_key(rng);
        auto got = f.tree.get(B(k));
        ASSERT_TRUE(got);
        auto it = model.find(k);
        ASSERT_EQ(got->has_value(), it != model.end());
        if (it != model.end()) {
          EXPECT_EQ(S((*got)->value()), it->second);
        }
      }
      // The two ends are drawn independently, so the lower may lie above the upper; the tree must
      // then give an empty range, as the map does.
      RangeBound lo = random_bound(rng, random_key(rng)), hi = random_bound(rng, random_key(rng));
      auto it = f.tree.range(lo, hi);
      ASSERT_TRUE(it);
      EXPECT_EQ(collect(std::move(*it), rng, true), model_range(model, lo, hi)) << step;
    }
    ASSERT_EQ(f.tree.root() ? f.tree.root()->length : 0, model.size());
    auto fin = f.tree.finalize_dirty_checksums();
    ASSERT_TRUE(fin);
    // The finalised root carries the real checksum in place of the deferred one, so it has to be
    // set before the tree is verified.
    f.tree.set_root(*fin);
    ASSERT_EQ(*f.tree.verify_checksums(), true) << step;
    f.expect_even_leaves();
    max_size = std::max(max_size, model.size());
    if (f.tree.root()) {
      size_t depth = 0;
      PagePath path;
      (void)visit_tree_pages(*f.pm, f.tree.root()->root, f.tree.types(), path, [&](const PagePath& p) {
        // A path holds the pages from the root down to the visited one, so the longest path is the
        // height of the tree.
        depth = std::max(depth, p.size());
        return std::expected<void, StorageError>{};
      });
      max_depth = std::max(max_depth, depth);
    }
  }
  // The run must have built a tree of some height to mean anything.
  EXPECT_GE(max_depth, 3u);
  EXPECT_GE(max_size, 150u);
  std::printf("model: up to %zu entries, depth %zu\n", max_size, max_depth);
  auto it = f.tree.range(RangeBound::unbounded(), RangeBound::unbounded());
  EXPECT_EQ(collect(std::move(*it), rng, false),
            Pairs(model.begin(), model.end()));

  // Drain: every page of the tree goes back.
  for (auto& [k, v] : Model(model)) ASSERT_TRUE(f.tree.remove(B(k)));
  EXPECT_FALSE(f.tree.root());
}

}  // namespace
}  // namespace vael::db

namespace vael::db {
namespace {

// Many small entries make a tree of several branch levels; removing them in
// random order, across commits, walks every merge and collapse path.
TEST(BtreeModel, GrowAndShrinkManySmallEntries) {
  std::mt19937 rng(99);
  testing::TreeFixture f;
  std::map<std::string, std::string> model;
  std::vector<std::string> keys;
  for (int i = 0; i < 6000; ++i) {
    std::string k = fmt::format("{:08x}", uint32_t(rng()));
    // One key in five gets a tail of up to 199 bytes, so branch pages hold separators of very
    // different lengths.
    if (rng() % 5 == 0) k += std::string(rng() % 200, 'k');
    std::string v(rng() % 60, char('a' + i % 26));
    ASSERT_TRUE(f.tree.insert(testing::B(k), testing::B(v)));
    // Must run before the map is updated. A key listed twice would be removed twice, and the
    // second removal would find nothing.
    if (!model.count(k)) keys.push_back(k);
    model[k] = v;
    // Commits after every 1,500 insertions, the last time after the final one, so the removals
    // start on a fully committed tree.
    if (i % 1500 == 1499) f.reclaim(f.commit());
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto r = f.tree.remove(testing::B(keys[i]));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(testing::S((*r)->value()), model[keys[i]]);
    model.erase(keys[i]);
    // Finalising and verifying the whole tree is costly, so it is done on every 97th removal, the
    // first included.
    if (i % 97 == 0) {
      auto fin = f.tree.finalize_dirty_checksums();
      ASSERT_TRUE(fin);
      f.tree.set_root(*fin);
      ASSERT_TRUE(*f.tree.verify_checksums());
      f.expect_even_leaves();
      ASSERT_EQ(f.tree.root() ? f.tree.root()->length : 0, model.size());
    }
    if (i % 1000 == 999) f.reclaim(f.commit());
  }
  EXPECT_FALSE(f.tree.root());
  f.reclaim(f.commit());
  // Everything released: only the tracker page stays allocated.
  size_t used = f.pm->with_allocators([](RegionAllocators& a) {
    size_t n = 0;
    for (auto& r : a.regions()) n += r.count_allocated_pages();
    return n;
  });
  EXPECT_EQ(used, 1u);
}

// Byte keys sort as unsigned bytes, then by length: keys that differ only
// in a byte above 0x7f, past the eighth byte, or in length alone, found
// through branches and leaves alike.
TEST(BtreeModel, ByteKeyOrderAgainstMap) {
  // Keys that contain a zero byte are built with an explicit length, since a plain literal would
  // end at the first zero.
  const std::vector<std::string> edges = {
      "", std::string(1, '\0'), "\x7f", "\x80", "\xff", std::string(2, '\0'), "abcdefg", "abcdefg\xff",
      "abcdefgh", std::string("abcdefgh\0", 9), "abcdefgh\x80", "abcdefgi", "abcdefgh01234567",
      "abcdefgh0123456\x7f", "abcdefgh0123456\x80", "abcdefgh0123456\xff", "abcdefgh01234567\x01",
      "\x80\x80\x80\x80\x80\x80\x80\x80", "\x7f\xff\xff\xff\xff\xff\xff\xff\xff"};
  testing::TreeFixture f;
  Model model;
  // Fillers between and around the edges make a tree of several levels.
  for (int i = 0; i < 600; ++i) {
    // The three-digit number makes every filler unique, and as a suffix it places each one shortly
    // after its edge key.
    std::string k = edges[size_t(i) % edges.size()] + fmt::format("{:03}", i);
    model[k] = std::string(150, char('a' + i % 26));
  }
  for (size_t i = 0; i < edges.size(); ++i) model[edges[i]] = fmt::format("edge {}", i);
  for (const auto& [k, v] : model) ASSERT_TRUE(f.tree.insert(B(k), B(v)));
  f.commit();
  auto snap = Btree::make(f.tree.root(), PageHint::Clean, f.pm, f.tree.types());
  ASSERT_TRUE(snap);
  auto root_page = f.pm->get_page(f.tree.root()->root, PageHint::Clean);
  ASSERT_TRUE(root_page);
  // Without a branch at the root, the lookups below would test the search inside a leaf alone.
  ASSERT_EQ(root_page->mem()[0], kBranchPage);
  std::mt19937 rng(7);
  auto it = snap->range(RangeBound::unbounded(), RangeBound::unbounded());
  ASSERT_TRUE(it);
  EXPECT_EQ(collect(std::move(*it), rng, false), Pairs(model.begin(), model.end()));
  // The same handle is asked twice, so the second pass can meet branch pages that it remembered
  // during the first.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [k, v] : model) {
      auto g = snap->get(B(k));
      ASSERT_TRUE(g && *g) << k;
      EXPECT_EQ(S((*g)->value()), v);
      // A key just past each one is absent, wherever it falls.
      auto absent = snap->get(B(k + std::string(1, '\xfe')));
      ASSERT_TRUE(absent);
      // The expectation comes from the map, so it would still hold if a key ending in 0xFE were
      // added to the edges.
      EXPECT_EQ(model.count(k + std::string(1, '\xfe')) == 1, absent->has_value()) << k;
    }
}

}  // namespace
}  // namespace vael::db
