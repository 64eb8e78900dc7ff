// Isolation and durability: snapshots survive later rewrites, a simulated
// crash at every write of a run of commits (and of the repair that follows)
// reopens to exactly the last commit that returned success, and a real
// kill -9 of a writing child loses none of its reported commits.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <random>

#include "db/tests/db_test_support.hpp"
#include "db/tree_store/allocator_state.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::Content;
using testing::S;

// A file in memory that remembers what the last sync made durable. After the
// cut, every call fails; the image after a crash is the durable bytes plus a
// random subset of the later writes.
class CrashBackend : public DatabaseBackend {
 public:
  struct Shared {
    std::vector<uint8_t> durable, current;
    struct Op {
      uint64_t offset;
      std::vector<uint8_t> data;
      bool resize;
    };
    std::vector<Op> pending;
    int64_t writes_before_cut = -1;
    int64_t writes = 0;
    bool crashed = false;

    std::vector<uint8_t> crash_image(std::mt19937& rng) const {
      std::vector<uint8_t> img = durable;
      for (const Op& op : pending) {
        if (rng() % 2) continue;
        if (op.resize) {
          img.resize(op.offset);
        } else {
          if (img.size() < op.offset + op.data.size()) img.resize(op.offset + op.data.size());
          std::copy(op.data.begin(), op.data.end(), img.begin() + op.offset);
        }
      }
      return img;
    }
  };
  explicit CrashBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::string debug() const override { return "CrashBackend"; }
  std::expected<uint64_t, IoError> len() const override {
    if (s_->crashed) return std::unexpected(IoError::from_errno(EIO));
    return s_->current.size();
  }
  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    if (s_->crashed) return std::unexpected(IoError::from_errno(EIO));
    if (offset + len > s_->current.size())
      return std::unexpected(IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    return std::vector<uint8_t>(s_->current.begin() + offset, s_->current.begin() + offset + len);
  }
  std::expected<void, IoError> set_len(uint64_t len) override {
    if (s_->crashed) return std::unexpected(IoError::from_errno(EIO));
    s_->current.resize(len);
    s_->pending.push_back({len, {}, true});
    return {};
  }
  std::expected<void, IoError> sync_data(bool) override {
    if (s_->crashed) return std::unexpected(IoError::from_errno(EIO));
    s_->durable = s_->current;
    s_->pending.clear();
    return {};
  }
  std::expected<void, IoError> write(uint64_t offset, Bytes data) override {
    if (s_->crashed || (s_->writes_before_cut >= 0 && s_->writes >= s_->writes_before_cut)) {
      s_->crashed = true;
      return std::unexpected(IoError::from_errno(EIO));
    }
    ++s_->writes;
    if (s_->current.size() < offset + data.size()) s_->current.resize(offset + data.size());
    std::copy(data.begin(), data.end(), s_->current.begin() + offset);
    s_->pending.push_back({offset, {data.begin(), data.end()}, false});
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

DatabaseSettings small_settings() {
  DatabaseSettings s;
  s.region_size = 4096ull * 512;  // small regions keep every repair cheap
  return s;
}

std::unique_ptr<Database> open_image(std::vector<uint8_t> image, int* repairs = nullptr) {
  auto b = std::make_unique<MemoryBackend>();
  b->bytes() = std::move(image);
  DatabaseSettings s = small_settings();
  if (repairs) s.repair_callback = [repairs](RepairProgress& p) { *repairs += p.progress == 0.0; };
  auto db = Database::open(std::move(b), s);
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

Content commit_changes(int round) {
  Content c;
  for (int i = 0; i < 12; ++i) c[fmt::format("k{:02}", (i * 5 + round * 3) % 40)] = fmt::format("r{}-{}", round, std::string(200 + i * 40, 'x'));
  if (round % 3 == 2) c[fmt::format("k{:02}", round % 40)] = "";
  return c;
}

void apply_model(Content& m, const Content& changes) {
  for (auto& [k, v] : changes) {
    if (v.empty()) m.erase(k);
    else m[k] = v;
  }
}

TEST(DatabaseIsolation, ReaderKeepsItsSnapshot) {
  auto b = std::make_unique<MemoryBackend>();
  MemoryBackend* raw = b.get();
  auto db = Database::open(std::move(b), small_settings());
  ASSERT_TRUE(db);
  Content keys;
  for (int i = 0; i < 40; ++i) keys[fmt::format("k{:02}", i)] = "v0-" + std::string(500, 'a');
  ASSERT_TRUE(testing::apply(**db, keys));
  {
    auto reader = (*db)->begin_read();
    ASSERT_TRUE(reader);
    auto table = reader->open_table(testing::kNotes);
    ASSERT_TRUE(table);
    for (int round = 1; round <= 50; ++round) {
      Content c;
      for (auto& [k, v] : keys) c[k] = fmt::format("v{}-", round) + std::string(500, 'b');
      ASSERT_TRUE(testing::apply(**db, c));
    }
    auto it = table->iter();
    Content seen;
    while (auto e = it->next()) {
      if (!*e) break;
      seen[S((*e)->key())] = S((*e)->value());
    }
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(testing::read_all(**db).begin()->second.substr(0, 4), "v50-");
  }  // the snapshot, its table and its iterator end here
  // With the snapshot released, freed pages are reused: the file stops growing.
  for (int round = 51; round <= 60; ++round) {
    Content c;
    for (auto& [k, v] : keys) c[k] = fmt::format("v{}-", round) + std::string(500, 'c');
    ASSERT_TRUE(testing::apply(**db, c));
  }
  size_t settled = raw->bytes().size();
  for (int round = 61; round <= 90; ++round) {
    Content c;
    for (auto& [k, v] : keys) c[k] = fmt::format("v{}-", round) + std::string(500, 'd');
    ASSERT_TRUE(testing::apply(**db, c));
    EXPECT_LE(raw->bytes().size(), settled) << round;
  }
}

// Runs `rounds` commits on a copy of `base` with the cut after `cut` writes;
// returns the content of the last commit that returned success.
Content run_until_cut(const std::vector<uint8_t>& base, int rounds, int64_t cut,
                      std::shared_ptr<CrashBackend::Shared>& shared, const Content& start) {
  shared = std::make_shared<CrashBackend::Shared>();
  shared->durable = shared->current = base;
  shared->writes_before_cut = cut;
  Content model = start;
  auto db = Database::open(std::make_unique<CrashBackend>(shared), small_settings());
  if (!db) return model;
  for (int round = 0; round < rounds; ++round) {
    Content c = commit_changes(round);
    if (!testing::apply(**db, c)) break;
    apply_model(model, c);
  }
  return model;
}

std::vector<std::vector<uint8_t>> region_bytes(const Database& db) {
  return db.page_manager()->with_allocators([](RegionAllocators& a) {
    std::vector<std::vector<uint8_t>> out;
    for (const BuddyAllocator& r : a.regions()) out.push_back(r.to_bytes());
    return out;
  });
}

TEST(DatabaseQuickRepair, SavedStateKeysAndOrder) {
  using K = AllocatorStateKey;
  EXPECT_EQ(K::region(3), (std::array<uint8_t, 5>{0, 3, 0, 0, 0}));
  EXPECT_EQ(K::region_tracker(), (std::array<uint8_t, 5>{1, 0, 0, 0, 0}));
  EXPECT_EQ(K::transaction_id(), (std::array<uint8_t, 5>{2, 0, 0, 0, 0}));
  std::vector<std::array<uint8_t, 5>> ascending{K::region(0), K::region(1), K::region(256), K::region(UINT32_MAX),
                                                K::region_tracker(), K::transaction_id()};
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j) {
      int c = K::compare(Bytes(ascending[i].data(), 5), Bytes(ascending[j].data(), 5));
      EXPECT_EQ(c < 0, i < j) << i << " " << j;
      EXPECT_EQ(c == 0, i == j) << i << " " << j;
    }
  // Damaged keys are ordered without reading past them.
  uint8_t shorty[2] = {0, 7};
  EXPECT_NE(K::compare(Bytes(shorty, 2), Bytes(ascending[1].data(), 5)), 0);
  EXPECT_EQ(K::compare(Bytes(), Bytes()), 0);
}

// A file last closed cleanly, reopened, read and then cut off: the saved
// allocator state of the closing commit is loaded without the repair walk
// and equals what the full repair rebuilds from the same file.
TEST(DatabaseQuickRepair, LoadsTheStateTheFullRepairWouldRebuild) {
  auto seed = std::make_shared<CrashBackend::Shared>();
  Content want;
  {
    auto db = Database::open(std::make_unique<CrashBackend>(seed), small_settings());
    ASSERT_TRUE(db);
    for (int round = 0; round < 8; ++round) {
      Content c = commit_changes(round);
      ASSERT_TRUE(testing::apply(**db, c));
      apply_model(want, c);
    }
  }
  std::vector<uint8_t> crashed;
  {
    auto shared = std::make_shared<CrashBackend::Shared>();
    shared->durable = shared->current = seed->durable;
    auto db = Database::open(std::make_unique<CrashBackend>(shared), small_settings());
    ASSERT_TRUE(db);
    EXPECT_EQ(testing::read_all(**db), want);
    crashed = shared->durable;  // killed here, before the close
  }
  ASSERT_NE(crashed[9] & 2, 0);  // still marked in use
  ASSERT_NE(crashed[9] & 4, 0);  // the closing commit was two-phase
  int quick_calls = 0;
  auto quick = open_image(crashed, &quick_calls);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick_calls, 0);
  EXPECT_EQ(testing::read_all(*quick), want);

  std::vector<uint8_t> forced = crashed;
  forced[9] &= ~4;  // no trusted copy: the full repair runs
  int full_calls = 0;
  auto full = open_image(forced, &full_calls);
  ASSERT_TRUE(full);
  EXPECT_EQ(full_calls, 1);
  EXPECT_EQ(testing::read_all(*full), want);
  EXPECT_EQ(region_bytes(*quick), region_bytes(*full));

  // The quick-repaired file keeps working and closes cleanly.
  Content c = commit_changes(20);
  ASSERT_TRUE(testing::apply(*quick, c));
  apply_model(want, c);
  EXPECT_EQ(testing::read_all(*quick), want);
}

// After an ordinary commit the saved copy is gone: a crash then takes the
// full repair, and a clean close saves a fresh copy.
TEST(DatabaseQuickRepair, OrdinaryCommitDropsTheSavedState) {
  auto shared = std::make_shared<CrashBackend::Shared>();
  Content want;
  std::vector<uint8_t> after_commit;
  {
    auto db = Database::open(std::make_unique<CrashBackend>(shared), small_settings());
    ASSERT_TRUE(db);
    Content c = commit_changes(1);
    ASSERT_TRUE(testing::apply(**db, c));
    apply_model(want, c);
    after_commit = shared->durable;
  }
  EXPECT_EQ(after_commit[9] & 4, 0);
  int calls = 0;
  {
    auto db = open_image(after_commit, &calls);
    ASSERT_TRUE(db);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(testing::read_all(*db), want);
  }
  // The clean close of the first database left the flag clear and a copy.
  EXPECT_EQ(shared->durable[9] & 2, 0);
  EXPECT_NE(shared->durable[9] & 4, 0);
  calls = 0;
  auto db = open_image(shared->durable, &calls);
  ASSERT_TRUE(db);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(testing::read_all(*db), want);
}

// Cut at every write of the close: once the closing commit (the only
// two-phase one) is durable, the open takes the quick repair; before it,
// the full one. Either way the data is the last commit's.
TEST(DatabaseQuickRepair, CrashDuringTheCloseIsRepairedQuickOnceItsCommitIsDurable) {
  auto count = std::make_shared<CrashBackend::Shared>();
  int64_t before_close = 0;
  Content want = commit_changes(3);
  {
    auto db = Database::open(std::make_unique<CrashBackend>(count), small_settings());
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::apply(**db, want));
    before_close = count->writes;
  }
  int64_t total = count->writes;
  ASSERT_GT(total, before_close + 2);
  int quick_opens = 0;
  for (int64_t cut = before_close; cut < total; ++cut) {
    SCOPED_TRACE(cut);
    auto shared = std::make_shared<CrashBackend::Shared>();
    shared->writes_before_cut = cut;
    {
      auto db = Database::open(std::make_unique<CrashBackend>(shared), small_settings());
      ASSERT_TRUE(db);
      ASSERT_TRUE(testing::apply(**db, want));
    }
    std::vector<uint8_t> image = shared->durable;
    bool two_phase = (image[9] & 4) != 0, in_use = (image[9] & 2) != 0;
    int repairs = 0;
    auto db = open_image(image, &repairs);
    ASSERT_TRUE(db);
    EXPECT_EQ(testing::read_all(*db), want);
    if (in_use) {
      EXPECT_EQ(repairs, two_phase ? 0 : 1);
    }
    quick_opens += in_use && two_phase;
    Content more = commit_changes(4);
    ASSERT_TRUE(testing::apply(*db, more));
  }
  EXPECT_GT(quick_opens, 0);
}

TEST(DatabaseCrash, EveryCutReopensToTheLastSuccessfulCommit) {
  std::mt19937 rng(11);
  // A clean base file with some content.
  auto seed = std::make_shared<CrashBackend::Shared>();
  Content start;
  {
    auto db = Database::open(std::make_unique<CrashBackend>(seed), small_settings());
    ASSERT_TRUE(db);
    Content c = commit_changes(100);
    ASSERT_TRUE(testing::apply(**db, c));
    apply_model(start, c);
  }
  std::vector<uint8_t> base = seed->durable;
  const int rounds = 6;
  std::shared_ptr<CrashBackend::Shared> shared;
  run_until_cut(base, rounds, -1, shared, start);
  int64_t total = shared->writes;
  ASSERT_GT(total, 20);
  for (int64_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE(cut);
    Content want = run_until_cut(base, rounds, cut, shared, start);
    std::vector<uint8_t> image = shared->crash_image(rng);
    int repairs = 0;
    {
      auto db = open_image(image, &repairs);
      ASSERT_TRUE(db);
      EXPECT_EQ(testing::read_all(*db), want);
      // Whichever repair ran, the allocator state must cover every live page:
      // more commits on top must not overwrite any of them.
      Content more = commit_changes(50 + static_cast<int>(cut % 7));
      ASSERT_TRUE(testing::apply(*db, more));
      apply_model(want, more);
      EXPECT_EQ(testing::read_all(*db), want);
    }
    // A crash after an ordinary commit takes the full repair; one while the
    // newest commit is a closing one (the base's or this run's) the quick one.
    EXPECT_LE(repairs, 1);
  }
}

TEST(DatabaseCrash, CrashDuringRepairIsRepairedAgain) {
  std::mt19937 rng(12);
  auto seed = std::make_shared<CrashBackend::Shared>();
  Content want;
  std::vector<uint8_t> crashed;
  {
    seed->writes_before_cut = -1;
    auto db = Database::open(std::make_unique<CrashBackend>(seed), small_settings());
    ASSERT_TRUE(db);
    for (int round = 0; round < 4; ++round) {
      Content c = commit_changes(round);
      ASSERT_TRUE(testing::apply(**db, c));
      apply_model(want, c);
    }
    crashed = seed->durable;  // as if the process died here, before the close
  }
  // How many writes a repairing open makes.
  auto probe = std::make_shared<CrashBackend::Shared>();
  probe->durable = probe->current = crashed;
  { auto db = Database::open(std::make_unique<CrashBackend>(probe), small_settings()); ASSERT_TRUE(db); }
  int64_t total = probe->writes;
  ASSERT_GT(total, 2);
  for (int64_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE(cut);
    auto s = std::make_shared<CrashBackend::Shared>();
    s->durable = s->current = crashed;
    s->writes_before_cut = cut;
    { auto db = Database::open(std::make_unique<CrashBackend>(s), small_settings()); }
    auto db = open_image(s->crash_image(rng));
    ASSERT_TRUE(db);
    EXPECT_EQ(testing::read_all(*db), want);
  }
}

// Zeroing the free pages writes only pages no commit uses: a cut at any of
// its writes reopens to the last commit, and commits go on over it.
TEST(DatabaseCrash, CrashWhileZeroingFreePagesKeepsTheLastCommit) {
  std::mt19937 rng(13);
  Content want;
  auto run = [&](std::shared_ptr<CrashBackend::Shared> s) {
    auto db = Database::open(std::make_unique<CrashBackend>(s), small_settings());
    ASSERT_TRUE(db);
    want.clear();
    for (int round = 0; round < 5; ++round) {
      Content c = commit_changes(round);
      ASSERT_TRUE(testing::apply(**db, c));
      apply_model(want, c);
    }
    (void)(*db)->zero_free_pages(std::chrono::steady_clock::now());
  };
  auto probe = std::make_shared<CrashBackend::Shared>();
  run(probe);
  int64_t before = 0;
  {
    auto count = std::make_shared<CrashBackend::Shared>();
    auto db = Database::open(std::make_unique<CrashBackend>(count), small_settings());
    ASSERT_TRUE(db);
    for (int round = 0; round < 5; ++round) ASSERT_TRUE(testing::apply(**db, commit_changes(round)));
    before = count->writes;
    db->reset();
  }
  const int64_t total = probe->writes;
  ASSERT_GT(total, before + 10) << "zeroing wrote nothing";
  for (int64_t cut = before; cut <= total; ++cut) {
    SCOPED_TRACE(cut);
    auto s = std::make_shared<CrashBackend::Shared>();
    s->writes_before_cut = cut;
    run(s);
    auto db = open_image(s->crash_image(rng));
    ASSERT_TRUE(db);
    EXPECT_EQ(testing::read_all(*db), want);
    Content more = commit_changes(40 + static_cast<int>(cut % 5));
    ASSERT_TRUE(testing::apply(*db, more));
    apply_model(want, more);
    EXPECT_EQ(testing::read_all(*db), want);
  }
}

TEST(DatabaseCrash, KillNineKeepsReportedCommits) {
  testing::TempDir dir;
  std::string path = dir.file("notes.nesk");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto db = Database::create(path);
    if (!db) ::_exit(2);
    for (uint32_t i = 0;; ++i) {
      Content c{{fmt::format("k{:06}", i), fmt::format("value {}", i)}};
      if (!testing::apply(**db, c)) ::_exit(3);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(fds[1]);
  uint32_t last = 0;
  int reported = 0;
  while (reported < 40) {
    if (::read(fds[0], &last, sizeof last) != sizeof last) break;
    ++reported;
  }
  ::kill(child, SIGKILL);
  // Commits reported after we stopped counting are fine too; read them all.
  uint32_t more;
  while (::read(fds[0], &more, sizeof more) == sizeof more) last = more;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(reported, 40);
  auto db = Database::create(path);
  ASSERT_TRUE(db) << db.error().message();
  Content got = testing::read_all(**db);
  for (uint32_t i = 0; i <= last; ++i) EXPECT_EQ(got[fmt::format("k{:06}", i)], fmt::format("value {}", i)) << i;
}

}  // namespace
}  // namespace vael::db
