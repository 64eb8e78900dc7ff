// Damaged files: whatever a flipped byte or a zeroed page does to a cleanly
// closed database, reading it back gives the stored data or an error, never
// changed data; an open that has to give something up says so; a damaged
// saved allocator state only costs the full repair; a file that lost
// trailing bytes opens the commit that lies whole within it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "db/tests/db_test_support.hpp"
#include "db/tree_store/allocator_state.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::Content;
using testing::ImageBackend;
using testing::S;

constexpr uint64_t kPage = 4096;

DatabaseSettings small_settings(int* repairs = nullptr) {
  DatabaseSettings s;
  s.region_size = kPage * 512;
  if (repairs) s.repair_callback = [repairs](RepairProgress& p) { *repairs += p.progress == 0.0; };
  return s;
}

// Opens a copy of `image` (the copy is dropped with the database).
std::expected<std::unique_ptr<Database>, DatabaseOpenError> open_copy(const std::vector<uint8_t>& image,
                                                                      int* repairs = nullptr) {
  auto b = std::make_unique<MemoryBackend>();
  b->bytes() = image;
  return Database::open(std::move(b), small_settings(repairs));
}

// Note-sized values (1 to 3 KiB), written over a few commits.
Content notes(int count) {
  Content c;
  std::mt19937 rng(11);
  for (int i = 0; i < count; ++i) {
    std::string v = fmt::format("note {} ", i);
    v.resize(1024 + rng() % 2048, char('a' + i % 26));
    c[fmt::format("note-{:04}", i)] = v;
  }
  return c;
}

// A database holding `content`, closed cleanly.
std::vector<uint8_t> closed_image(const Content& content) {
  std::vector<uint8_t> image;
  auto db = Database::open(std::make_unique<ImageBackend>(&image), small_settings());
  EXPECT_TRUE(db);
  Content batch;
  for (auto& [k, v] : content) {
    batch[k] = v;
    if (batch.size() == 40) {
      EXPECT_TRUE(testing::apply(**db, batch));
      batch.clear();
    }
  }
  EXPECT_TRUE(testing::apply(**db, batch));
  db->reset();
  return image;
}

enum class Found { Correct, Refused, ReadError, Changed };

// Reads every entry through the iterator and every expected key through a
// lookup; any error makes the whole read an error.
Found read_back(const Database& db, const Content& want) {
  auto r = db.begin_read();
  if (!r) return Found::ReadError;
  auto t = r->open_table(testing::kNotes);
  if (!t) return Found::ReadError;
  Content got;
  auto it = t->iter();
  if (!it) return Found::ReadError;
  while (true) {
    auto e = it->next();
    if (!e) return Found::ReadError;
    if (!*e) break;
    got[S((*e)->key())] = S((*e)->value());
  }
  for (auto& [k, v] : want) {
    auto g = t->get(B(k));
    if (!g) return Found::ReadError;
    if (!*g || S((**g).value()) != v) return Found::Changed;
  }
  return got == want ? Found::Correct : Found::Changed;
}

Found open_and_read(const std::vector<uint8_t>& image, const Content& want) {
  auto db = open_copy(image);
  if (!db) return Found::Refused;
  return read_back(**db, want);
}

// Offsets of the pages that hold anything: the header, region headers, tree
// pages (zero pages are free and never read).
std::vector<uint64_t> used_pages(const std::vector<uint8_t>& image) {
  std::vector<uint64_t> out;
  for (uint64_t p = 0; p + kPage <= image.size(); p += kPage) {
    if (std::any_of(image.begin() + p, image.begin() + p + kPage, [](uint8_t b) { return b != 0; })) out.push_back(p);
  }
  return out;
}

TEST(DatabaseDamage, DamagedCleanFileReadsBackCorrectOrAsAnError) {
  const Content want = notes(300);
  const std::vector<uint8_t> pristine = closed_image(want);
  ASSERT_EQ(open_and_read(pristine, want), Found::Correct);
  const std::vector<uint64_t> pages = used_pages(pristine);
  std::mt19937 rng(2024);
  struct Trial {
    const char* damage;
    int count;
  };
  for (Trial trial : {Trial{"single-byte flip", 300}, Trial{"zeroed page", 100}}) {
    int tally[4] = {};
    for (int n = 0; n < trial.count; ++n) {
      std::vector<uint8_t> image = pristine;
      uint64_t page = pages[rng() % pages.size()];
      uint64_t at = page + rng() % kPage;
      if (trial.damage[0] == 's') image[at] ^= uint8_t(1u << (rng() % 8));
      else std::fill(image.begin() + page, image.begin() + page + kPage, 0);
      Found f = open_and_read(image, want);
      ++tally[int(f)];
      EXPECT_NE(f, Found::Changed) << trial.damage << " " << n << " at byte " << at << " returned changed data";
    }
    std::cout << fmt::format("{} x{}: {} correct, {} refused at open, {} read errors, {} changed\n", trial.damage,
                             trial.count, tally[0], tally[1], tally[2], tally[3]);
    // The probe must actually reach stored pages.
    EXPECT_GT(tally[int(Found::Refused)] + tally[int(Found::ReadError)], 0) << trial.damage;
  }
}

// Captures warnings while it lives.
struct LogCapture : vael::testing::LogCapture {
  LogCapture() : vael::testing::LogCapture(log::Filter::default_filter()) {}
};

TEST(DatabaseDamage, DamagedNewestCommitFallsBackAndSaysSo) {
  auto backend = std::make_unique<MemoryBackend>();
  MemoryBackend* mem = backend.get();
  auto db = Database::open(std::move(backend), small_settings());
  ASSERT_TRUE(db);
  const Content first = {{"a", "1"}, {"b", "2"}};
  ASSERT_TRUE(testing::apply(**db, first));
  ASSERT_TRUE(testing::apply(**db, {{"a", "changed"}, {"c", "3"}}));
  TransactionId newest = (*db)->page_manager()->committed_transaction_id();
  auto [offset, len] = (*db)->page_manager()->address_range((*db)->page_manager()->data_root()->root);
  // The file as a crash right now would leave it: never closed.
  std::vector<uint8_t> image = mem->bytes();
  image[offset + 1] ^= 0x10;

  LogCapture log;
  int repairs = 0;
  auto reopened = open_copy(image, &repairs);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(testing::read_all(**reopened), first);
  EXPECT_EQ((*reopened)->open_report().commit_given_up, newest);
  EXPECT_FALSE((*reopened)->open_report().allocator_state_dropped);
  EXPECT_TRUE(log.has("newest commit is damaged")) << "no warning logged";
  EXPECT_TRUE(log.has(fmt::format("commit_given_up={}", newest.value)));
}

// The root page of the "allocator_state" table in a cleanly closed image.
std::pair<uint64_t, uint64_t> allocator_state_page(const std::vector<uint8_t>& image) {
  auto db = open_copy(image);
  EXPECT_TRUE(db);
  auto pm = (*db)->page_manager();
  auto catalogue = Btree::make(pm->system_root(), PageHint::None, pm, TreeTypes::str_table());
  EXPECT_TRUE(catalogue);
  auto entry = catalogue->get(B(kAllocatorStateTable));
  EXPECT_TRUE(entry && *entry);
  auto def = StoredTableDefinition::from_bytes((**entry).value());
  EXPECT_TRUE(def && def->root);
  return pm->address_range(def->root->root);
}

TEST(DatabaseDamage, DamagedSavedAllocatorStateIsDroppedForTheFullRepair) {
  const Content want = notes(60);
  std::vector<uint8_t> image = closed_image(want);
  auto [offset, len] = allocator_state_page(image);
  // A crash right after the closing commit: the saved state would be used.
  image[9] |= 2;
  {
    int repairs = 0;
    auto db = open_copy(image, &repairs);
    ASSERT_TRUE(db);
    EXPECT_EQ(repairs, 0);
    EXPECT_FALSE((*db)->open_report().allocator_state_dropped);
  }
  image[offset + 1] ^= 0x01;
  LogCapture log;
  int repairs = 0;
  auto db = open_copy(image, &repairs);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(repairs, 1);
  EXPECT_TRUE((*db)->open_report().allocator_state_dropped);
  EXPECT_FALSE((*db)->open_report().commit_given_up);
  EXPECT_TRUE(log.has("saved allocator state is damaged"));
  EXPECT_EQ(testing::read_all(**db), want);
  ASSERT_TRUE(testing::apply(**db, {{"after", "repair"}}));
}

// A growth whose length never reached the disk leaves the file shorter than
// its header's layout: the commit lies whole within what is there, so the
// open takes it, repairs, and trims the file to a layout's length.
TEST(DatabaseDamage, LostTrailingBytesAreAGrowthThatDidNotLand) {
  const Content want = notes(60);
  const std::vector<uint8_t> image = closed_image(want);
  // The region tracker may sit at the very end; only the pages of the trees
  // count as used.
  auto header = FileHeader::from_bytes(Bytes(image.data(), kDbHeaderSize));
  ASSERT_TRUE(header);
  const FileHeader& h = header->first;
  uint64_t region_bytes = uint64_t(h.region_header_pages + h.region_max_data_pages) * kPage;
  uint64_t tracker = h.region_tracker.address_range(kPage, region_bytes, uint64_t(h.region_header_pages) * kPage).first;
  uint64_t last_used = 0;
  for (uint64_t p : used_pages(image))
    if (p != tracker) last_used = p;
  ASSERT_GT(image.size() - last_used, 4 * kPage) << "the file has no unused tail to lose";
  for (uint64_t keep : {last_used + 2 * kPage, last_used + 2 * kPage + 1000, last_used + kPage + 1}) {
    SCOPED_TRACE(keep);
    std::vector<uint8_t> cut(image.begin(), image.begin() + keep);
    int repairs = 0;
    {
      auto db = Database::open(std::make_unique<ImageBackend>(&cut), small_settings(&repairs));
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_EQ(read_back(**db, want), Found::Correct);
      ASSERT_TRUE(testing::apply(**db, {{"after", "the cut"}}));
    }
    EXPECT_EQ(cut.size() % kPage, 0u);
    Content more = want;
    more["after"] = "the cut";
    EXPECT_EQ(open_and_read(cut, more), Found::Correct);
  }
}

TEST(DatabaseDamage, TruncationIntoUsedPagesIsAnErrorOrCorrectData) {
  const Content want = notes(60);
  const std::vector<uint8_t> image = closed_image(want);
  for (uint64_t keep : {uint64_t(100), 3 * kPage, 40 * kPage, 90 * kPage + 17, uint64_t(image.size() / 3)}) {
    if (keep >= image.size()) continue;
    std::vector<uint8_t> cut(image.begin(), image.begin() + keep);
    EXPECT_NE(open_and_read(cut, want), Found::Changed) << "kept " << keep << " bytes";
    // A refusal leaves what is left as it was.
    const std::vector<uint8_t> before = cut;
    if (!Database::open(std::make_unique<ImageBackend>(&cut), small_settings())) {
      EXPECT_TRUE(cut == before) << "kept " << keep << " bytes";
    }
  }
}

}  // namespace
}  // namespace vael::db
