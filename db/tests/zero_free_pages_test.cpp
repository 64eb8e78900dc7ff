// Zeroing free pages: after it, no value that a commit replaced or removed
// can be found anywhere in the file's bytes, while every live value reads
// back, also after a reopen; a reader of an older commit holds its pages
// back until it ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "db/tests/db_test_support.hpp"

namespace vael::db {
namespace {

using testing::Content;
using testing::ImageBackend;

DatabaseSettings small_settings() {
  DatabaseSettings s;
  s.region_size = 4096ull * 512;
  return s;
}

bool holds(const std::vector<uint8_t>& file, const std::string& needle) {
  return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
}

// A value no other value contains, of a few pages for some keys.
std::string marked(int key, int version) {
  std::string v = fmt::format("<<value {} version {}>>", key, version);
  v.resize(key % 3 == 0 ? 9000 : 700, char('a' + key % 26));
  return v;
}

struct Fixture {
  std::vector<uint8_t> image;
  MemoryBackend* file = nullptr;
  std::unique_ptr<Database> db;
  Content live;
  std::vector<std::string> gone;  // every value replaced or removed

  Fixture() {
    auto b = std::make_unique<ImageBackend>(&image);
    file = b.get();
    auto opened = Database::open(std::move(b), small_settings());
    EXPECT_TRUE(opened);
    db = std::move(*opened);
  }

  // Six commits rewriting and removing values: the file is left holding old
  // versions in pages no commit uses any more.
  void churn() {
    for (int version = 0; version < 6; ++version) {
      Content c;
      for (int key = 0; key < 30; ++key) {
        std::string k = fmt::format("key-{:02}", key);
        bool remove = version == 5 && key % 4 == 0;
        if (auto it = live.find(k); it != live.end()) gone.push_back(it->second);
        c[k] = remove ? "" : marked(key, version);
        if (remove) live.erase(k);
        else live[k] = c[k];
      }
      ASSERT_TRUE(testing::apply(*db, c));
    }
  }
};

TEST(ZeroFreePages, NothingReplacedOrRemovedIsLeftInTheFile) {
  Fixture f;
  f.churn();
  const auto stale = [&] {
    return std::count_if(f.gone.begin(), f.gone.end(), [&](const std::string& v) { return holds(f.file->bytes(), v.substr(0, 40)); });
  };
  ASSERT_GT(stale(), 0) << "the workload leaves no old bytes to find";

  auto zeroed = f.db->zero_free_pages(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(zeroed) << zeroed.error().message();
  EXPECT_FALSE(zeroed->held_back);
  EXPECT_GT(zeroed->bytes, 0u);
  EXPECT_EQ(stale(), 0);
  for (auto& [k, v] : f.live) EXPECT_TRUE(holds(f.file->bytes(), v.substr(0, 40))) << k;
  EXPECT_EQ(testing::read_all(*f.db), f.live);

  // The file stays a sound database: commits go on and a reopen reads them.
  Content more{{"after", "zeroing"}};
  ASSERT_TRUE(testing::apply(*f.db, more));
  f.live.merge(more);
  f.db.reset();
  auto b = std::make_unique<MemoryBackend>();
  b->bytes() = f.image;
  auto reopened = Database::open(std::move(b), small_settings());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(testing::read_all(**reopened), f.live);
}

TEST(ZeroFreePages, AnOlderReaderHoldsItsPagesUntilItEnds) {
  Fixture f;
  f.churn();
  std::optional<ReadTransaction> reader;
  {
    auto begun = f.db->begin_read();
    ASSERT_TRUE(begun);
    reader.emplace(std::move(*begun));
  }
  const std::string replaced = f.live.begin()->second;
  ASSERT_TRUE(testing::apply(*f.db, {{f.live.begin()->first, "new"}}));

  // The wait gives up at its deadline: the reader's pages stay as they are.
  auto early = f.db->zero_free_pages(std::chrono::steady_clock::now());
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->held_back);
  EXPECT_TRUE(holds(f.file->bytes(), replaced.substr(0, 40)));

  // Once the reader ends, the wait goes on and the old value goes.
  std::optional<std::expected<ZeroedFreePages, StorageError>> late;
  std::thread zeroing([&] { late = f.db->zero_free_pages(std::chrono::steady_clock::now() + std::chrono::minutes(5)); });
  reader.reset();
  zeroing.join();
  ASSERT_TRUE(late && *late);
  EXPECT_FALSE((*late)->held_back);
  EXPECT_FALSE(holds(f.file->bytes(), replaced.substr(0, 40)));
}

}  // namespace
}  // namespace vael::db
