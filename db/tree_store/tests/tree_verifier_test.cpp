// The verification in file order against the page walk it stands in for:
// on sound, damaged and unreadable files it gives the walk's answer, and
// when that is true its pages in the walk's order, on one thread or more;
// pages still waiting in the write buffer are read from there, never from
// the file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <set>

#include "db/tree_store/tests/tree_fixture.hpp"
#include "db/tree_store/tree_verifier.hpp"

namespace vael::db {
namespace {

using testing::B;

// A memory file whose reads fail while they touch one of `bad` (byte offsets).
// Its reads only look, so they may run at once.
class PatchyBackend : public MemoryBackend {
 public:
  std::set<uint64_t> bad;
  bool reads_concurrently() const override { return true; }
  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    auto it = bad.lower_bound(offset);
    if (it != bad.end() && *it < offset + len) return std::unexpected(IoError::from_errno(EIO));
    return MemoryBackend::read(offset, len);
  }
};

// A page manager over a copy of `image` with `header`, its caches empty.
std::shared_ptr<PageManager> view_of(const std::vector<uint8_t>& image, const FileHeader& header,
                                     const std::set<uint64_t>& bad = {}) {
  auto backend = std::make_unique<PatchyBackend>();
  backend->bytes() = image;
  backend->bad = bad;
  auto file = std::make_unique<CachedFile>(std::move(backend), header.page_size, 1 << 26, 1 << 26);
  return std::make_shared<PageManager>(std::move(file), header, RegionAllocators::new_for_layout(header.layout()),
                                       false);
}

std::vector<PageAddress> walk_order(const PageManager& pm, const TreeRoot& root, const TreeTypes& types) {
  std::vector<PageAddress> out;
  PagePath path;
  auto r = visit_tree_pages(pm, root.root, types, path, [&](const PagePath& p) {
    out.push_back(p.back());
    return std::expected<void, StorageError>{};
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

std::string answer(const std::expected<bool, StorageError>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().message();
}

// Every page of the tree in walk order, with its byte range.
std::vector<std::pair<uint64_t, uint64_t>> page_ranges(const PageManager& pm, const TreeRoot& root,
                                                       const TreeTypes& types) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (PageAddress a : walk_order(pm, root, types)) out.push_back(pm.address_range(a));
  return out;
}

// Points every child of every branch at the branch's first child and fixes
// the checksums bottom-up: a sound-looking tree whose walk visits pages many
// times over. Returns the root page's new checksum.
PageChecksum alias_children(std::vector<uint8_t>& image, const PageManager& pm, PageAddress a, const TreeTypes& t) {
  auto [off, len] = pm.address_range(a);
  MutBytes page(image.data() + off, len);
  if (page[0] == kBranchPage) {
    BranchReader b(page, t.key_width);
    PageAddress first = b.child_page(0);
    PageChecksum c = alias_children(image, pm, first, t);
    for (size_t i = 0; i < b.count_children(); ++i) BranchEditor::write_child(page, i, first, c);
  }
  return xxh3_128(page_content(page, t));
}

struct Case {
  const char* name;
  int flips;       // bytes flipped, each in a random page of the tree
  int zeroed;      // pages zeroed
  int unreadable;  // pages whose reads fail
  bool aliased;    // every branch's children replaced by its first
};

// Random trees (pages of several sizes, some larger than one read run) and
// random damage: the answer and, when true, the page order are the walk's.
TEST(TreeVerifier, GivesTheWalksAnswerOnDamagedAndUnreadableFiles) {
  const Case cases[] = {
      {"sound", 0, 0, 0, false},          {"one flipped byte", 1, 0, 0, false},
      {"three flipped bytes", 3, 0, 0, false}, {"zeroed page", 0, 1, 0, false},
      {"unreadable page", 0, 0, 1, false}, {"damage and an unreadable page", 1, 0, 1, false},
      {"two of each", 2, 0, 2, false},    {"shared children", 0, 0, 0, true},
      {"shared children, flipped", 1, 0, 0, true},
  };
  std::mt19937 rng(41);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE(fmt::format("{} #{}", c.name, trial));
      TreeTypes types = trial % 2 ? TreeTypes::str_table() : TreeTypes::bytes_table();
      auto backend = std::make_unique<MemoryBackend>();
      MemoryBackend* mem = backend.get();
      testing::TreeFixture f(testing::make_page_manager(std::move(backend)), types);
      int keys = 50 + int(rng() % 700);
      for (int i = 0; i < keys; ++i) {
        size_t len = rng() % 40 == 0 ? 20000 + rng() % 300000 : 10 + rng() % 900;
        std::string k = fmt::format("k{:06}", rng() % 100000);
        ASSERT_TRUE(f.tree.insert(B(k), B(std::string(len, char('a' + i % 26)))));
      }
      f.reclaim(f.commit());
      TreeRoot root = *f.tree.root();
      const FileHeader header = f.pm->header_copy();
      std::vector<uint8_t> image = mem->bytes();
      auto pages = page_ranges(*f.pm, root, types);
      if (c.aliased) {
        auto v = view_of(image, header);
        root.checksum = alias_children(image, *v, root.root, types);
      }
      for (int i = 0; i < c.flips; ++i) {
        auto [off, len] = pages[rng() % pages.size()];
        image[off + rng() % std::min<uint64_t>(len, 200)] ^= uint8_t(1u << (rng() % 8));
      }
      for (int i = 0; i < c.zeroed; ++i) {
        auto [off, len] = pages[rng() % pages.size()];
        std::fill_n(image.begin() + off, len, 0);
      }
      std::set<uint64_t> bad;
      for (int i = 0; i < c.unreadable; ++i) {
        auto [off, len] = pages[rng() % pages.size()];
        bad.insert(off + rng() % len);
      }
      auto walked = view_of(image, header, bad);
      auto want = verify_tree_checksums(*walked, root, types);
      for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(fmt::format("{} workers", workers));
        ReachedTrees reached;
        auto file_order = view_of(image, header, bad);
        auto got = verify_tree_in_file_order(*file_order, root, types, &reached, workers);
        ASSERT_EQ(answer(got), answer(want));
        if (c.flips == 0 && c.zeroed == 0 && c.unreadable == 0) {
          EXPECT_EQ(answer(got), "true");
        }
        if (got && *got) {
          const TreePages* seen = reached.find(root.root, types);
          ASSERT_NE(seen, nullptr);
          EXPECT_EQ(seen->pages, walk_order(*view_of(image, header), root, types));
          EXPECT_FALSE(seen->too_deep);
        }
      }
    }
  }
}

// Branches rewritten into a chain, each with all its children pointing at
// the next: a checksum-sound file whose walk visits more pages than the file
// holds (the verifier then leaves the whole tree to the walk).
TEST(TreeVerifier, PagesSharedManyTimesOverGiveTheWalksAnswer) {
  testing::PageStoreOptions small;
  small.page_size = 512;
  small.region_pages = 1 << 14;
  small.initial_bytes = 64 * 512;
  auto backend = std::make_unique<MemoryBackend>();
  MemoryBackend* mem = backend.get();
  testing::TreeFixture f(testing::make_page_manager(std::move(backend), small));
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(f.tree.insert(B(fmt::format("k{:05}", i)), B("value")));
  f.reclaim(f.commit());
  const TreeTypes types = f.tree.types();
  TreeRoot root = *f.tree.root();
  const FileHeader header = f.pm->header_copy();
  std::vector<uint8_t> image = mem->bytes();
  auto pm = view_of(image, header);
  std::vector<PageAddress> chain;
  std::optional<PageAddress> leaf;
  uint64_t visits = 1;
  for (PageAddress a : walk_order(*pm, root, types)) {
    uint8_t* page = image.data() + pm->address_range(a).first;
    if (page[0] == kLeafPage) {
      if (!leaf) leaf = a;
    } else if (visits <= 3 * image.size() / 512) {
      chain.push_back(a);
      visits *= load_le16(page + 2) + 1;
    }
  }
  ASSERT_TRUE(leaf);
  ASSERT_GT(visits, image.size() / 512);
  ASSERT_EQ(chain.front(), root.root);
  auto content = [&](PageAddress a) {
    auto [off, len] = pm->address_range(a);
    return MutBytes(image.data() + off, len);
  };
  PageAddress next = *leaf;
  PageChecksum next_sum = xxh3_128(page_content(content(*leaf), types));
  for (size_t i = chain.size(); i-- > 0;) {
    MutBytes page = content(chain[i]);
    BranchReader b(page, types.key_width);
    for (size_t c = 0; c < b.count_children(); ++c) BranchEditor::write_child(page, c, next, next_sum);
    next = chain[i];
    next_sum = xxh3_128(page_content(page, types));
  }
  root.checksum = next_sum;
  auto order = walk_order(*view_of(image, header), root, types);
  // Every page on the chain counts once per path to it, the leaf once per
  // child of the last branch.
  uint64_t paths = 1, expected_visits = 1;
  for (PageAddress a : chain) {
    paths *= load_le16(image.data() + pm->address_range(a).first + 2) + 1;
    expected_visits += paths;
  }
  ASSERT_EQ(order.size(), expected_visits);
  for (bool damaged : {false, true}) {
    if (damaged) image[pm->address_range(*leaf).first + 5] ^= 1;
    auto want = verify_tree_checksums(*view_of(image, header), root, types);
    for (unsigned workers : {1u, 3u}) {
      ReachedTrees reached;
      auto got = verify_tree_in_file_order(*view_of(image, header), root, types, &reached, workers);
      ASSERT_EQ(answer(got), answer(want));
      EXPECT_EQ(answer(got), damaged ? "false" : "true");
      if (!damaged) {
        EXPECT_EQ(reached.find(root.root, types)->pages, order);
      }
    }
  }
}

// Pages the running transaction changed sit in the write buffer, newer than
// the file: a verification before the commit flushes them must see them.
TEST(TreeVerifier, ReadsBufferedPagesFromTheWriteBuffer) {
  testing::TreeFixture f;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(f.tree.insert(B(fmt::format("k{:04}", i)), B(std::string(300, 'a'))));
  f.reclaim(f.commit());
  for (int i = 0; i < 600; i += 7) ASSERT_TRUE(f.tree.insert(B(fmt::format("k{:04}", i)), B(std::string(280, 'b'))));
  auto root = f.tree.finalize_dirty_checksums();
  ASSERT_TRUE(root && *root);
  ASSERT_GT(f.pm->storage().write_buffer_len(), 2u);
  ReachedTrees reached;
  auto got = verify_tree_in_file_order(*f.pm, *root, f.tree.types(), &reached);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(reached.find((*root)->root, f.tree.types())->pages, walk_order(*f.pm, **root, f.tree.types()));
}

}  // namespace
}  // namespace vael::db
