// The cached file and the page manager: caches, budgets, poisoning after an
// I/O failure, allocation sizes, growth and the durable commit.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "db/page_store/cached_file.hpp"
#include "db/page_store/tests/test_support.hpp"

namespace vael::db {
namespace {

using testing::FaultyBackend;

struct FileFixture {
  std::shared_ptr<FaultyBackend::Shared> shared = std::make_shared<FaultyBackend::Shared>();
  std::unique_ptr<CachedFile> file;
  explicit FileFixture(uint64_t write_budget = 1 << 20) {
    shared->mem.bytes().assign(16 * 512, 0);
    for (size_t i = 0; i < shared->mem.bytes().size(); ++i) shared->mem.bytes()[i] = uint8_t(i / 512);
    file = std::make_unique<CachedFile>(std::make_unique<FaultyBackend>(shared), 512, 1 << 20, write_budget);
  }
};

TEST(CachedFileTest, PoisonedAfterFirstFailure) {
  FileFixture f;
  auto cached = f.file->read_page(512, 512, PageHint::None);
  ASSERT_TRUE(cached);
  f.shared->fail_after = 0;
  auto bad = f.file->read_page(1024, 512, PageHint::None);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Io);
  int64_t calls = f.shared->calls;
  f.shared->fail_after = -1;  // the backend works again: it must not be asked
  auto again = f.file->read_page(1024, 512, PageHint::None);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_TRUE(f.file->read_page(512, 512, PageHint::None));
  EXPECT_FALSE(f.file->write_page(2048, 512, false));
  EXPECT_FALSE(f.file->raw_file_len());
  EXPECT_FALSE(f.file->resize(4096));
  EXPECT_TRUE(f.file->flush());  // nothing buffered: succeeds
  EXPECT_FALSE(f.file->flush_and_sync(false));
  EXPECT_EQ(f.shared->calls, calls);
}

TEST(CachedFileTest, WriteBufferAndCleanHint) {
  FileFixture f;
  ASSERT_TRUE(f.file->read_page(512, 512, PageHint::None));
  {
    auto w = f.file->write_page(512, 512, true);
    ASSERT_TRUE(w);
    // Overwrite reuses the cached bytes rather than zeroing them.
    EXPECT_EQ(w->mem()[0], 1);
    w->mem_mut()[0] = 0xAB;
  }
  auto fresh = f.file->write_page(1024, 512, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->mem()[0], 0);  // nowhere cached: zeros, nothing read
  // While a page is lent out, a clean read does not touch the write buffer.
  auto clean = f.file->read_page(1024, 512, PageHint::Clean);
  ASSERT_TRUE(clean);
  EXPECT_EQ((*clean)->bytes[0], 2);
  fresh = f.file->write_page(2048, 512, false);  // returns 1024's page first
  EXPECT_EQ((*f.file->read_page(512, 512, PageHint::None))->bytes[0], 0xAB);
  {
    auto c = f.file->read_page(512, 512, PageHint::Clean);
    // The committed copy was dropped from the read cache when written: the file copy is read.
    EXPECT_EQ((*c)->bytes[0], 1);
  }
  fresh = WritablePage(0, nullptr, nullptr);
  ASSERT_TRUE(f.file->flush());
  EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.file->write_buffer_len(), 0u);
  EXPECT_TRUE(f.file->in_read_cache(512));
  EXPECT_EQ(f.shared->mem.bytes()[512], 0xAB);
}

TEST(CachedFileTest, ZeroBudgetEvictsButStillBuffers) {
  FileFixture f(0);
  { auto a = f.file->write_page(0, 512, true); a->mem_mut()[0] = 9; }
  { auto b = f.file->write_page(512, 512, true); }
  // The first page was written out to make room.
  EXPECT_EQ(f.shared->mem.bytes()[0], 9);
  EXPECT_EQ(f.file->write_buffer_len(), 1u);
  // With every buffered page lent out, eviction gives up and the page is buffered anyway.
  auto held = f.file->write_page(512, 512, false);
  auto other = f.file->write_page(1024, 512, true);
  EXPECT_TRUE(other);
  EXPECT_EQ(f.file->write_buffer_len(), 2u);
}

TEST(CachedFileTest, FailedFlushKeepsEverything) {
  FileFixture f;
  { auto a = f.file->write_page(0, 512, true); }
  { auto b = f.file->write_page(512, 512, true); }
  f.shared->fail_after = 1;
  EXPECT_FALSE(f.file->flush());
  EXPECT_EQ(f.file->write_buffer_len(), 2u);
  EXPECT_EQ(f.file->write_buffer_bytes(), 1024u);
}

// A real file that is gone from its folder already (-1 when none could be made).
int unnamed_file() {
  char path[] = "/tmp/vael_db_backendXXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
}

TEST(FileBackendTest, ShortReadAndRealFile) {
  int fd = unnamed_file();
  ASSERT_GE(fd, 0);
  FileBackend b(fd);
  ASSERT_TRUE(b.write(0, Bytes(reinterpret_cast<const uint8_t*>("hello"), 5)));
  EXPECT_EQ(*b.len(), 5u);
  auto r = b.read(3, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to fill whole buffer");
  EXPECT_EQ(b.read(1, 3)->size(), 3u);
  EXPECT_TRUE(b.read(0, 0));
  ASSERT_TRUE(b.set_len(1000));
  EXPECT_EQ(*b.len(), 1000u);
  EXPECT_TRUE(b.sync_data(false));
}

// The cache table against a std::map under random inserts, removals, lookups
// and evictions, dense enough that removals shift probe runs back.
TEST(LruCacheTest, FollowsAMap) {
  LruCache<int> cache;
  std::map<uint64_t, int> model;
  std::mt19937 rng(3);
  for (int step = 0; step < 200000; ++step) {
    uint64_t key = uint64_t(rng() % 700) * 4096;
    switch (rng() % 5) {
      case 0:
      case 1: {
        int v = int(rng());
        auto old = cache.insert(key, v);
        auto it = model.find(key);
        EXPECT_EQ(old.has_value(), it != model.end());
        if (old && it != model.end()) {
          EXPECT_EQ(*old, it->second);
        }
        model[key] = v;
        break;
      }
      case 2: {
        auto old = cache.remove(key);
        EXPECT_EQ(old.has_value(), model.erase(key) == 1);
        break;
      }
      case 3: {
        const int* v = cache.get(key);
        auto it = model.find(key);
        ASSERT_EQ(v != nullptr, it != model.end());
        if (v) {
          EXPECT_EQ(*v, it->second);
        }
        break;
      }
      default: {
        if (rng() % 4 != 0) break;
        auto popped = cache.pop_lowest_priority();
        ASSERT_EQ(popped.has_value(), !model.empty());
        if (popped) {
          auto it = model.find(popped->first);
          ASSERT_NE(it, model.end());
          EXPECT_EQ(popped->second, it->second);
          model.erase(it);
        }
      }
    }
    ASSERT_EQ(cache.size(), model.size());
  }
  size_t seen = 0;
  cache.for_each([&](uint64_t key, int& v) {
    ++seen;
    EXPECT_EQ(model.at(key), v);
  });
  EXPECT_EQ(seen, model.size());
  cache.clear();
  EXPECT_TRUE(cache.empty());
  EXPECT_EQ(cache.get(0), nullptr);
}

// Vectored writes reach the file as one run, also past the per-call piece
// limit and with pieces of every size.
TEST(FileBackendTest, VectoredWriteOfManyPieces) {
  int fd = unnamed_file();
  ASSERT_GE(fd, 0);
  FileBackend b(fd);
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<uint8_t> want;
  for (size_t i = 0; i < 2500; ++i) {
    pieces.emplace_back(i % 7 == 0 ? 0 : 1 + i % 300, uint8_t(i));
    want.insert(want.end(), pieces.back().begin(), pieces.back().end());
  }
  std::vector<Bytes> views(pieces.begin(), pieces.end());
  ASSERT_TRUE(b.write_vectored(100, views));
  auto got = b.read(100, want.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*b.len(), 100 + want.size());
}

// Flushing writes neighbouring pages in one backend call where the backend
// can, yet a backend that sees single writes still gets every page alone.
TEST(CachedFileTest, FlushWritesEachPageInFileOrder) {
  FileFixture f;
  for (uint64_t off : {3 * 512, 512, 2 * 512, 7 * 512}) {
    auto p = f.file->write_page(off, 512, true);
    p->mem_mut()[0] = uint8_t(100 + off / 512);
  }
  int64_t before = f.shared->calls;
  ASSERT_TRUE(f.file->flush());
  EXPECT_EQ(f.shared->calls - before, 4);
  for (uint64_t page : {1, 2, 3, 7}) EXPECT_EQ(f.shared->mem.bytes()[page * 512], 100 + page);
  for (uint64_t page : {1, 2, 3, 7}) EXPECT_TRUE(f.file->in_read_cache(page * 512));
}

// A page evicted from the write buffer is kept in the read cache, so taking
// it for writing again reads nothing back.
TEST(CachedFileTest, EvictedPagesAreNotReadBack) {
  FileFixture f(1024);
  for (uint64_t page = 1; page <= 4; ++page) {
    auto p = f.file->write_page(page * 512, 512, true);
    p->mem_mut()[1] = uint8_t(page);
  }
  EXPECT_LE(f.file->write_buffer_bytes(), 1024u);
  EXPECT_EQ(f.shared->mem.bytes()[512 + 1], 1);  // written out by the eviction
  EXPECT_TRUE(f.file->in_read_cache(512));
  // Change the file under the cache: a read-back would see this byte.
  f.shared->mem.bytes()[512 + 1] = 0xEE;
  auto again = f.file->write_page(512, 512, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mem()[1], 1);
}

TEST(PageManagerTest, SizeClassesAndFree) {
  auto pm = testing::make_memory_page_manager();
  struct Case { uint64_t bytes; uint8_t order; };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{4096, 0}, Case{4097, 1}, Case{3 * 4096, 2}}) {
    auto p = pm->allocate(c.bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->address().page_order, c.order) << c.bytes;
    EXPECT_TRUE(pm->uncommitted(p->address()));
  }
  auto p = pm->allocate(100);
  PageAddress a = p->address();
  p->mem_mut()[0] = 7;
  p = WritablePage(0, nullptr, nullptr);
  pm->free(a);
  // The freed page's buffered content never reaches the file.
  ASSERT_TRUE(pm->storage().flush());
  auto [off, len] = pm->address_range(a);
  auto raw = pm->storage().read_direct(off, len);
  EXPECT_EQ((*raw)[0], 0);
  EXPECT_FALSE(pm->allocate(uint64_t(4096) << 11));  // larger than a region
  // An address past the layout is corruption, not a read.
  auto bad = pm->get_page(PageAddress{900, 0, 0}, PageHint::None);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Corrupted);
}

TEST(PageManagerTest, GrowsTrailingRegionByDoubling) {
  testing::PageStoreOptions o;
  o.region_pages = 1 << 20;
  o.initial_bytes = 257 * 4096;
  auto pm = testing::make_memory_page_manager(o);
  std::vector<PageAddress> pages;
  while (pm->layout().trailing_region->num_pages == 257) {
    auto p = pm->allocate(1);
    ASSERT_TRUE(p);
    pages.push_back(p->address());
  }
  EXPECT_EQ(pm->layout().trailing_region->num_pages, 514u);
  EXPECT_EQ(pages.back().page_index, 257u);
}

TEST(PageManagerTest, GrowthFailureSetsNeedsRecovery) {
  auto shared = std::make_shared<FaultyBackend::Shared>();
  testing::PageStoreOptions o;
  o.initial_bytes = 4 * 4096;
  auto pm = testing::make_page_manager(std::make_unique<FaultyBackend>(shared), o);
  FileLayout before = pm->layout();
  std::expected<WritablePage, StorageError> p = pm->allocate(1);
  while (p && pm->layout() == before) {
    shared->fail_after = 0;
    p = pm->allocate(1);
  }
  ASSERT_FALSE(p);
  EXPECT_TRUE(pm->needs_recovery());
  EXPECT_EQ(pm->layout(), before);
  EXPECT_FALSE(pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, false));
}

TEST(PageManagerTest, CommitSwitchesSlotsAndShrinks) {
  auto pm = testing::make_memory_page_manager();
  TreeRoot root{PageAddress{0, 1, 0}, 5, 1};
  ASSERT_TRUE(pm->non_durable_commit(root, std::nullopt, std::nullopt, TransactionId{1}));
  EXPECT_EQ(pm->data_root(), root);
  auto p = pm->allocate(1);
  PageAddress a = p->address();
  p = WritablePage(0, nullptr, nullptr);
  uint8_t primary = pm->header_copy().primary_slot;
  ASSERT_TRUE(pm->commit(root, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  EXPECT_FALSE(pm->uncommitted(a));
  EXPECT_FALSE(pm->free_if_uncommitted(a));
  EXPECT_EQ(pm->header_copy().primary_slot, 1 - primary);
  EXPECT_EQ(pm->committed_transaction_id().value, 2u);
  // The slot reached the file with the magic.
  auto raw = pm->storage().read_direct(0, kDbHeaderSize);
  auto h = FileHeader::from_bytes(*raw);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->second.invalid_magic_number);
  EXPECT_EQ(h->first.primary().data_root, root);
  // Mostly free: the trailing region was halved.
  EXPECT_LT(pm->layout().len(), FileLayout::calculate(64 * 4096, 1024, 4096).len());
  EXPECT_EQ(*pm->storage().raw_file_len(), pm->layout().len());
}

}  // namespace
}  // namespace vael::db
