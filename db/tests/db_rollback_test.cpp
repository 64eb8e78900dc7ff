// A failed write (full disk, I/O error) costs the one transaction it hit:
// once the cause is gone the next transaction rolls back to the newest
// commit and commits, everything committed before stays readable (to live
// snapshots too), and the file opens to exactly the commits that returned
// success, after a clean close as after a crash. Also on a real, small
// file system filled to the last byte (needs root to mount it).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

#include "db/tests/db_test_support.hpp"
#include "platform/testing/small_fs.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::Content;
using testing::S;

// A disk in memory that remembers what the last sync made durable, and
// fails on demand. A failing write may leave a torn prefix of its bytes; a
// failing sync makes nothing durable, so the writes before it stay pending
// (a crash keeps any subset of them).
class FlakyDisk : public DatabaseBackend {
 public:
  enum class Op { Write, Sync, SetLen };
  struct Shared {
    std::vector<uint8_t> durable, current;
    struct Pending {
      uint64_t offset;
      std::vector<uint8_t> data;
      bool resize;
    };
    std::vector<Pending> pending;
    // The next `skip` matching calls go through, then `count` of them fail
    // (-1: until healed) with `error`.
    std::optional<Op> only;  // which calls count; none: every write, sync and set_len
    int skip = 0;
    int count = 0;
    int error = ENOSPC;
    int failed = 0;  // calls failed so far
    std::mt19937 rng{1};

    void heal() { count = 0; }
    void fail(std::optional<Op> op, int after, int n, int err) {
      only = op;
      skip = after;
      count = n;
      error = err;
    }
    bool fails(Op op) {
      if (count == 0 || (only && *only != op)) return false;
      if (skip > 0) {
        --skip;
        return false;
      }
      if (count > 0) --count;
      ++failed;
      return true;
    }
    std::vector<uint8_t> crash_image(std::mt19937& r) const {
      std::vector<uint8_t> img = durable;
      for (const Pending& p : pending) {
        if (r() % 2) continue;
        if (p.resize) {
          img.resize(p.offset);
        } else {
          if (img.size() < p.offset + p.data.size()) img.resize(p.offset + p.data.size());
          std::copy(p.data.begin(), p.data.end(), img.begin() + p.offset);
        }
      }
      return img;
    }
  };
  explicit FlakyDisk(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::string debug() const override { return "FlakyDisk"; }
  std::expected<uint64_t, IoError> len() const override { return s_->current.size(); }
  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    if (offset + len > s_->current.size())
      return std::unexpected(IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    return std::vector<uint8_t>(s_->current.begin() + offset, s_->current.begin() + offset + len);
  }
  std::expected<void, IoError> set_len(uint64_t len) override {
    if (s_->fails(Op::SetLen)) return std::unexpected(IoError::from_errno(s_->error));
    s_->current.resize(len);
    s_->pending.push_back({len, {}, true});
    return {};
  }
  std::expected<void, IoError> sync_data(bool) override {
    if (s_->fails(Op::Sync)) return std::unexpected(IoError::from_errno(s_->error));
    s_->durable = s_->current;
    s_->pending.clear();
    return {};
  }
  std::expected<void, IoError> write(uint64_t offset, Bytes data) override {
    size_t n = data.size();
    bool failing = s_->fails(Op::Write);
    if (failing) n = s_->rng() % (data.size() + 1);  // torn
    if (n > 0) {
      if (s_->current.size() < offset + n) s_->current.resize(offset + n);
      std::copy(data.begin(), data.begin() + n, s_->current.begin() + offset);
      s_->pending.push_back({offset, {data.begin(), data.begin() + n}, false});
    }
    if (failing) return std::unexpected(IoError::from_errno(s_->error));
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

DatabaseSettings small() {
  DatabaseSettings s;
  s.region_size = 4096ull * 512;
  // A small write buffer: big transactions write pages before their commit.
  s.max_write_buffer_bytes = 64 * 1024;
  return s;
}

std::unique_ptr<Database> open_disk(const std::shared_ptr<FlakyDisk::Shared>& disk) {
  auto db = Database::open(std::make_unique<FlakyDisk>(disk), small());
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

// What a file opens to, without touching the image.
std::optional<Content> content_of(std::vector<uint8_t> image) {
  auto b = std::make_unique<MemoryBackend>();
  b->bytes() = std::move(image);
  auto db = Database::open(std::move(b), small());
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return std::nullopt;
  return testing::read_all(**db);
}

Content applied(Content model, const Content& changes) {
  for (auto& [k, v] : changes) {
    if (v.empty()) model.erase(k);
    else model[k] = v;
  }
  return model;
}

Content batch(int round, size_t n, size_t len) {
  Content c;
  for (size_t i = 0; i < n; ++i) c[fmt::format("k{:02}-{:03}", round, i)] = std::string(len, char('a' + (round + i) % 26));
  return c;
}

struct FailurePoint {
  const char* name;
  FlakyDisk::Op op;
  int after;  // matching calls that still go through
  int error;
};

TEST(DatabaseRollback, FailedCommitIsRolledBackAndTheNextOneCommits) {
  // Each point of a commit that can fail: a page written early (evicted),
  // the last page written, the header, the sync, the file's growth.
  const FailurePoint points[] = {
      {"first page write, disk full", FlakyDisk::Op::Write, 0, ENOSPC},
      {"a later page write, I/O error", FlakyDisk::Op::Write, 20, EIO},
      {"sync, disk full", FlakyDisk::Op::Sync, 0, ENOSPC},
      {"sync, I/O error", FlakyDisk::Op::Sync, 0, EIO},
      {"growth of the file", FlakyDisk::Op::SetLen, 0, ENOSPC},
  };
  for (const FailurePoint& p : points) {
    SCOPED_TRACE(p.name);
    auto disk = std::make_shared<FlakyDisk::Shared>();
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    Content model = batch(0, 40, 300);
    ASSERT_TRUE(testing::apply(*db, model));
    {
      auto reader = db->begin_read();  // a snapshot that lives through it all
      ASSERT_TRUE(reader);

      // Enough new pages to outgrow the file and the write buffer.
      disk->fail(p.op, p.after, -1, p.error);
      auto r = testing::apply(*db, batch(1, 300, 3000));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(std::strerror(p.error)), std::string::npos) << r.error();
      EXPECT_GT(disk->failed, 0);

      // While the disk still fails, later writes fail too, and never count.
      EXPECT_FALSE(testing::apply(*db, batch(2, 300, 3000)));
      disk->heal();
      // A reader rolls back too; then not even a crash that keeps every write
      // of the failed commit brings it back.
      EXPECT_EQ(testing::read_all(*db), model);
      EXPECT_EQ(content_of(disk->current), model);
      Content next = batch(3, 300, 3000);
      auto ok = testing::apply(*db, next);
      ASSERT_TRUE(ok) << ok.error();
      model = applied(model, next);
      EXPECT_EQ(testing::read_all(*db), model);
      auto t = reader->open_table(testing::kNotes);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->len(), 40u);
      auto first = t->get(B("k00-000"));
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(S((*first)->value()), std::string(300, 'a'));

      // What is durable now is that commit; a crash keeps it, and so does a close.
      std::mt19937 rng(7);
      EXPECT_EQ(content_of(disk->crash_image(rng)), model);
    }  // the snapshot and its table end here
    db.reset();
    EXPECT_EQ(content_of(disk->current), model);
  }
}

TEST(DatabaseRollback, FailedGrowthMidTransactionIsRolledBack) {
  auto disk = std::make_shared<FlakyDisk::Shared>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  Content model = batch(0, 10, 100);
  ASSERT_TRUE(testing::apply(*db, model));
  disk->fail(FlakyDisk::Op::SetLen, 0, 1, ENOSPC);
  {
    auto w = db->begin_write();
    ASSERT_TRUE(w);
    auto t = (*w)->open_table(testing::kNotes);
    ASSERT_TRUE(t);
    std::optional<StorageError> failed;
    for (auto& [k, v] : batch(1, 400, 3000)) {
      auto r = t->insert(B(k), B(v));
      if (!r) {
        failed = r.error();
        break;
      }
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), StorageError::Kind::Io);
  }  // dropped without commit
  Content next = batch(2, 400, 3000);
  auto ok = testing::apply(*db, next);
  ASSERT_TRUE(ok) << ok.error();
  model = applied(model, next);
  EXPECT_EQ(testing::read_all(*db), model);
  db.reset();
  EXPECT_EQ(content_of(disk->current), model);
}

// Random transactions over a disk that fails at random calls, some of them
// two-phase, with snapshots held across failures: a model of what returned
// success must always match the database, the crash images and the file.
TEST(DatabaseRollback, RandomFailuresKeepExactlyTheCommitsThatSucceeded) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto disk = std::make_shared<FlakyDisk::Shared>();
    disk->rng.seed(seed);
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    Content model;
    struct Snapshot {
      ReadTransaction txn;
      Content seen;
    };
    std::vector<Snapshot> snapshots;
    int failures = 0;
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      disk->heal();
      auto w = db->begin_write();  // rolls back what the last round's failure left
      ASSERT_TRUE(w) << w.error().message();
      for (auto& s : snapshots) {
        auto t = s.txn.open_table(testing::kNotes);
        if (!t) {
          EXPECT_TRUE(s.seen.empty());
          continue;
        }
        Content seen;
        auto it = t->iter();
        ASSERT_TRUE(it);
        while (true) {
          auto e = it->next();
          ASSERT_TRUE(e) << e.error().message();
          if (!*e) break;
          seen[S((*e)->key())] = S((*e)->value());
        }
        EXPECT_EQ(seen, s.seen);
      }
      EXPECT_EQ(content_of(disk->crash_image(rng)), model);
      EXPECT_EQ(content_of(disk->current), model);

      if (rng() % 3 != 0) {
        static const FlakyDisk::Op ops[] = {FlakyDisk::Op::Write, FlakyDisk::Op::Sync, FlakyDisk::Op::SetLen};
        disk->fail(rng() % 4 == 0 ? std::nullopt : std::optional(ops[rng() % 3]), int(rng() % 30),
                   rng() % 3 == 0 ? -1 : int(1 + rng() % 2), rng() % 2 ? ENOSPC : EIO);
      }
      Content changes;
      size_t n = 1 + rng() % 120;
      for (size_t i = 0; i < n; ++i) {
        std::string key = fmt::format("k{:03}", rng() % 300);
        changes[key] = rng() % 4 == 0 ? "" : std::string(10 + rng() % 3000, char('a' + rng() % 26));
      }
      if (rng() % 3 == 0) (*w)->set_two_phase_commit(true);
      bool ok = true;
      {
        auto t = (*w)->open_table(testing::kNotes);
        ok = t.has_value();
        for (auto it = changes.begin(); ok && it != changes.end(); ++it) {
          auto r = it->second.empty() ? t->remove(B(it->first)) : t->insert(B(it->first), B(it->second));
          ok = r.has_value();
        }
      }
      // Pages written ahead of the commit must not disturb what a crash keeps.
      if (ok && rng() % 2) {
        EXPECT_EQ(content_of(disk->crash_image(rng)), model);
      }
      if (ok) {
        ok = (*w)->commit().has_value();
      } else {
        (void)(*w)->abort();
      }
      w->reset();  // the writer ends here: the next round may roll back
      if (ok) {
        model = applied(model, changes);
      } else {
        ++failures;
      }

      if (rng() % 3 == 0) {
        disk->heal();
        auto r = db->begin_read();
        ASSERT_TRUE(r) << r.error().message();
        snapshots.push_back({std::move(*r), model});
        if (snapshots.size() > 2) snapshots.erase(snapshots.begin());
      }
    }
    EXPECT_GT(failures, 5);
    disk->heal();
    EXPECT_EQ(testing::read_all(*db), model);
    snapshots.clear();
    db.reset();
    EXPECT_EQ(content_of(disk->current), model);
    EXPECT_EQ(content_of(disk->crash_image(rng)), model);
  }
}

// A real file system of 2 MiB: the store fills it, one save fails with "No
// space left on device", and once space is freed the next save commits.
TEST(DatabaseRollback, FullFileSystemTakesTheNextSaveOnceSpaceIsFreed) {
  testing::TempDir dir;
  const auto mnt = dir.path / "small";
  std::filesystem::create_directory(mnt);
  vael::testing::SmallFileSystem fs(mnt, 2 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const auto filler = mnt / "filler";
  std::ofstream(filler, std::ios::binary) << std::string(256 * 1024, 'f');
  const std::string path = (mnt / "notes.nesk").string();

  Content model;
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().message();
    std::optional<std::string> full;
    for (int round = 0; round < 200 && !full; ++round) {
      Content c = batch(round, 4, 16 * 1024);
      auto r = testing::apply(**db, c);
      if (r) model = applied(model, c);
      else full = r.error();
    }
    ASSERT_TRUE(full) << "the file system never filled";
    EXPECT_NE(full->find("No space left on device"), std::string::npos) << *full;
    EXPECT_EQ(testing::read_all(**db), model);

    std::filesystem::remove(filler);
    Content c = batch(500, 4, 16 * 1024);
    auto r = testing::apply(**db, c);
    ASSERT_TRUE(r) << r.error();
    model = applied(model, c);
    EXPECT_EQ(testing::read_all(**db), model);
  }
  auto db = Database::create(path);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(testing::read_all(**db), model);
}

}  // namespace
}  // namespace vael::db
