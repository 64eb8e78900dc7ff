// What a failed or half-failed commit leaves behind: a durable commit whose
// truncate fails still counts, a failed commit is rolled back before the
// next writer, a damaged page poisons the transaction (and only it), and a
// clean header over a file of another length is repaired.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/tests/db_test_support.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::Content;

// A memory file whose set_len or sync can be made to fail on demand.
class SwitchBackend : public MemoryBackend {
 public:
  struct Flags {
    bool fail_set_len = false;
    bool fail_sync = false;
    int failed_set_len = 0;
  };
  SwitchBackend(std::shared_ptr<Flags> f, std::vector<uint8_t>* image) : f_(std::move(f)), image_(image) {
    bytes() = *image;
  }
  ~SwitchBackend() override { *image_ = bytes(); }
  std::expected<void, IoError> set_len(uint64_t len) override {
    if (f_->fail_set_len) {
      ++f_->failed_set_len;
      return std::unexpected(IoError::from_errno(ENOSPC));
    }
    return MemoryBackend::set_len(len);
  }
  std::expected<void, IoError> sync_data(bool e) override {
    if (f_->fail_sync) return std::unexpected(IoError::from_errno(EIO));
    return MemoryBackend::sync_data(e);
  }

 private:
  std::shared_ptr<Flags> f_;
  std::vector<uint8_t>* image_;
};

DatabaseSettings small() {
  DatabaseSettings s;
  s.region_size = 4096ull * 512;
  return s;
}

std::unique_ptr<Database> open(std::shared_ptr<SwitchBackend::Flags> f, std::vector<uint8_t>* image,
                               int* repairs = nullptr) {
  DatabaseSettings s = small();
  if (repairs) s.repair_callback = [repairs](RepairProgress& p) { *repairs += p.progress == 0.0; };
  auto db = Database::open(std::make_unique<SwitchBackend>(f, image), s);
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

TEST(DatabaseFailure, DurableCommitWithFailedTruncateCounts) {
  auto flags = std::make_shared<SwitchBackend::Flags>();
  std::vector<uint8_t> image;
  Content big, want;
  for (int i = 0; i < 700; ++i) big[fmt::format("k{:03}", i)] = std::string(3000, 'v');
  {
    auto db = open(flags, &image);
    ASSERT_TRUE(testing::apply(*db, big));
    Content gone;
    for (auto& [k, v] : big) gone[k] = "";
    ASSERT_TRUE(testing::apply(*db, gone));  // frees the pages for the next commit
    flags->fail_set_len = true;
    // The next commits reclaim them; one finds the second region free and drops it.
    for (int i = 0; i < 8 && flags->failed_set_len == 0; ++i) {
      auto r = testing::apply(*db, {{"last", fmt::format("kept {}", i)}});
      ASSERT_TRUE(r.has_value()) << r.error();
      want = Content{{"last", fmt::format("kept {}", i)}};
    }
    ASSERT_EQ(flags->failed_set_len, 1);
    // The next writer rolls back to that commit and goes on; the file keeps
    // its longer length, so the closing writes are left to the next open's
    // repair only when they fail.
    EXPECT_EQ(testing::read_all(*db), want);
    flags->fail_set_len = false;
    ASSERT_TRUE(testing::apply(*db, {{"after", "1"}}));
    want["after"] = "1";
    EXPECT_EQ(testing::read_all(*db), want);
  }
  int repairs = 0;
  auto db = open(flags, &image, &repairs);
  EXPECT_EQ(testing::read_all(*db), want);
}

TEST(DatabaseFailure, FailedCommitIsRolledBackBeforeTheNextWriter) {
  auto flags = std::make_shared<SwitchBackend::Flags>();
  std::vector<uint8_t> image;
  {
    auto db = open(flags, &image);
    ASSERT_TRUE(testing::apply(*db, {{"a", "1"}}));
    flags->fail_sync = true;
    auto r = testing::apply(*db, {{"b", "2"}});
    ASSERT_FALSE(r);
    // Still failing: the roll back cannot sync, so the writer is refused.
    auto w = db->begin_write();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().storage_error().kind(), StorageError::Kind::Io);
    flags->fail_sync = false;
    EXPECT_EQ(testing::read_all(*db), (Content{{"a", "1"}}));
    ASSERT_TRUE(testing::apply(*db, {{"c", "3"}}));
  }
  // The failed commit stays undone, also on disk.
  auto db = open(flags, &image);
  EXPECT_EQ(testing::read_all(*db), (Content{{"a", "1"}, {"c", "3"}}));
}

TEST(DatabaseFailure, DamagedPagePoisonsTheTransaction) {
  auto flags = std::make_shared<SwitchBackend::Flags>();
  std::vector<uint8_t> image;
  Content many;
  for (int i = 0; i < 200; ++i) many[fmt::format("k{:03}", i)] = std::string(100, 'v');
  { auto db = open(flags, &image); ASSERT_TRUE(testing::apply(*db, many)); }
  // Damage the leaf holding "k150": its page type 1 becomes 9.
  std::string needle = "k150";
  for (size_t off = 4096; off + 4096 <= image.size(); off += 4096) {
    if (image[off] == kLeafPage && std::search(image.begin() + off, image.begin() + off + 4096, needle.begin(),
                                               needle.end()) != image.begin() + off + 4096)
      image[off] = 9;
  }
  auto db = open(flags, &image);
  auto w = db->begin_write();
  ASSERT_TRUE(w);
  {
    auto t = (*w)->open_table(testing::kNotes);
    ASSERT_TRUE(t);
    auto bad = t->insert(B("k150"), B("x"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StorageError::Kind::Corrupted);
    auto later = t->insert(B("k000"), B("x"));  // fine on its own, refused now
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), bad.error());
  }
  auto c = (*w)->commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().storage_error().kind(), StorageError::Kind::Corrupted);
  w->reset();  // the failed writer ends here
  // The next writer rolls back, reading nothing of the trees: what keeps
  // clear of the damaged page commits, what touches it fails again.
  ASSERT_TRUE(testing::apply(*db, {{"k000", "x"}}));
  auto again = testing::apply(*db, {{"k150", "y"}});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("DB corrupted"), std::string::npos) << again.error();
  ASSERT_TRUE(testing::apply(*db, {{"k001", "z"}}));
  db.reset();
  // Closed cleanly, the file opens without a repair that the damage would fail.
  int repairs = 0;
  db = open(flags, &image, &repairs);
  ASSERT_TRUE(db);
  EXPECT_EQ(repairs, 0);
  auto r = db->begin_read();
  ASSERT_TRUE(r);
  auto t = r->open_table(testing::kNotes);
  ASSERT_TRUE(t);
  for (auto [k, v] : {std::pair{"k000", "x"}, std::pair{"k001", "z"}}) {
    auto got = t->get(B(k));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(testing::S((*got)->value()), v);
  }
}

TEST(DatabaseFailure, CleanHeaderOverLongerFileIsRepaired) {
  auto flags = std::make_shared<SwitchBackend::Flags>();
  std::vector<uint8_t> image;
  { auto db = open(flags, &image); ASSERT_TRUE(testing::apply(*db, {{"a", "1"}})); }
  ASSERT_EQ(image[9] & 2, 0);  // closed cleanly
  image.resize(image.size() + 3 * 4096, 0xEE);
  int repairs = 0;
  {
    // The closing commit saved the allocator state, so the quick repair
    // handles it; the layout follows the longer file.
    auto db = open(flags, &image, &repairs);
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(testing::read_all(*db), (Content{{"a", "1"}}));
    ASSERT_TRUE(testing::apply(*db, {{"b", "2"}}));
  }
  image.resize(image.size() + 3 * 4096, 0xEE);
  // Without a saved state (flag two_phase_commit cleared) the full repair runs.
  image[9] &= ~4;
  auto db = open(flags, &image, &repairs);
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(testing::read_all(*db), (Content{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(testing::apply(*db, {{"c", "3"}}));
}

}  // namespace
}  // namespace vael::db
