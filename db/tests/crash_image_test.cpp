// Power cuts at every point of a seeded run of the engine: its creation,
// commits that grow and shrink the file, readers that hold pages back, clean
// closes and reopens. Each image (as a cut leaves the file three ways: every
// write landed, only the last sync, blocks at random) must open to the last
// acknowledged commit or to the one in flight, never to anything else, and
// take commits after it; only a file whose creation never finished may be
// refused, and only as not a database.
//
// VAEL_CRASH_IMAGES=n tries n images instead of the few hundred of CI.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/testing/crash_journal.hpp"
#include "db/testing/table_digest.hpp"
#include "db/tests/db_test_support.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::Content;
using testing::CrashImage;
using testing::CrashImageBuilder;
using testing::CrashJournal;
using testing::digest_tables;
using testing::Landing;
using testing::RecordingBackend;
using testing::TablesDigest;

// A memory file that outlives the database over it, for a close and reopen.
class SharedMemory : public DatabaseBackend {
 public:
  explicit SharedMemory(std::shared_ptr<MemoryBackend> m) : m_(std::move(m)) {}
  std::string debug() const override { return "SharedMemory"; }
  std::expected<uint64_t, IoError> len() const override { return m_->len(); }
  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    return m_->read(offset, len);
  }
  std::expected<void, IoError> set_len(uint64_t len) override { return m_->set_len(len); }
  std::expected<void, IoError> sync_data(bool e) override { return m_->sync_data(e); }
  std::expected<void, IoError> write(uint64_t offset, Bytes data) override { return m_->write(offset, data); }

 private:
  std::shared_ptr<MemoryBackend> m_;
};

// One step of the run: the journal's point when it began and when it
// returned, and what the database held after it.
struct Step {
  std::string what;
  size_t start = 0, ack = 0;
  TablesDigest after;
};

struct RecordedRun {
  std::shared_ptr<CrashJournal> journal = std::make_shared<CrashJournal>();
  std::vector<Step> steps;
};

const TableSpec kNotes{"notes", TableSpec::Key::Bytes};
const TableSpec kMeta{"meta", TableSpec::Key::Str};

std::string value(std::mt19937_64& rng, int salt) {
  // Mostly note-sized, now and then past a page, once in a while large.
  static const size_t kSizes[] = {40, 300, 1500, 5000, 12000, 40000, 90000};
  size_t n = kSizes[rng() % 7];
  n = n / 2 + rng() % n;
  std::string v(n, char('a' + salt % 26));
  for (size_t i = 0; i < n; i += 97) v[i] = char(rng());
  return v;
}

// Small regions: the run crosses several, and every repair and close stays cheap.
DatabaseSettings settings() {
  DatabaseSettings s;
  s.region_size = 4096ull * 256;
  return s;
}

std::unique_ptr<Database> open_recorded(RecordedRun& run, const std::shared_ptr<MemoryBackend>& file) {
  auto rec = std::make_unique<RecordingBackend>(std::make_unique<SharedMemory>(file), run.journal, "test.nesk");
  auto db = Database::open(std::move(rec), settings());
  EXPECT_TRUE(db) << db.error().message();
  return db ? std::move(*db) : nullptr;
}

TablesDigest digest_of(const Content& notes, const Content& meta) {
  TablesDigest d;
  for (auto& [k, v] : notes) d = d.with("notes", B(k), B(v));
  for (auto& [k, v] : meta) d = d.with("meta", B(k), B(v));
  return d;
}

// The seeded run. Each step's digest is the model's, checked against the
// database's own on the way.
RecordedRun make_run(uint64_t seed, int rounds) {
  RecordedRun run;
  std::mt19937_64 rng(seed);
  auto file = std::make_shared<MemoryBackend>();
  Content notes_model, meta_model;
  std::unique_ptr<Database> db;
  auto step = [&](std::string what, auto&& body) {
    Step s{std::move(what), run.journal->point(), 0, {}};
    body();
    s.ack = run.journal->point();
    s.after = digest_of(notes_model, meta_model);
    if (db) {
      auto d = digest_tables(*db);
      EXPECT_TRUE(d.has_value());
      if (d) {
        EXPECT_EQ(d->text(), s.after.text()) << s.what;
      }
    }
    run.steps.push_back(std::move(s));
  };
  step("create", [&] { db = open_recorded(run, file); });
  std::optional<ReadTransaction> reader;
  int reader_left = 0;
  for (int round = 0; db && round < rounds; ++round) {
    if (reader_left > 0 && --reader_left == 0) reader.reset();
    if (!reader && rng() % 6 == 0) {
      // A reader of this commit keeps what the next ones free in use: the file grows.
      auto r = db->begin_read();
      EXPECT_TRUE(r.has_value());
      if (r) reader.emplace(std::move(*r));
      reader_left = 1 + int(rng() % 4);
    }
    if (round % 13 == 12) {
      reader.reset();
      reader_left = 0;
      step("close", [&] { db.reset(); });
      step("reopen", [&] { db = open_recorded(run, file); });
      continue;
    }
    Content notes, meta;
    for (int i = 1 + int(rng() % 6); i > 0; --i) notes[fmt::format("n{:03}", rng() % 90)] = value(rng, round);
    // Some removals, of keys present or not; shrinking the file now and then.
    for (int i = int(rng() % (round % 7 == 6 ? 40 : 4)); i > 0; --i) notes[fmt::format("n{:03}", rng() % 90)] = "";
    if (rng() % 3 == 0) meta[fmt::format("m{}", rng() % 5)] = fmt::format("round {}", round);
    step(fmt::format("commit {}", round), [&] {
      // One transaction, both tables: one commit per step.
      auto w = db->begin_write();
      ASSERT_TRUE(w.has_value());
      for (const auto* change : {&notes, &meta}) {
        if (change->empty()) continue;
        auto t = (*w)->open_table(change == &notes ? kNotes : kMeta);
        ASSERT_TRUE(t.has_value());
        for (auto& [k, v] : *change) ASSERT_TRUE(v.empty() ? t->remove(B(k)).has_value() : t->insert(B(k), B(v)).has_value());
      }
      ASSERT_TRUE((*w)->commit().has_value());
      for (auto& [k, v] : notes) {
        if (v.empty()) notes_model.erase(k);
        else notes_model[k] = v;
      }
      for (auto& [k, v] : meta) meta_model[k] = v;
    });
  }
  return run;
}

// What an image may open to: the newest acknowledged step's content, or
// that of the step in flight (whose writes had begun).
using Allowed = testing::StepsAtCut<Step>;

struct Tally {
  size_t images = 0, opened = 0, in_flight_opened = 0, unfinished_refused = 0, repaired = 0;
};

// Opens one image and holds it against what the run allows.
void check_image(const RecordedRun& run, size_t point, Landing landing, const CrashImage& image, Tally& tally) {
  SCOPED_TRACE(fmt::format("crash at point {} of {}, {}", point, run.journal->point(), testing::landing_name(landing)));
  ++tally.images;
  const Allowed allowed = testing::steps_at_cut(run.steps, point);
  if (image.empty() || !image[0]) {
    EXPECT_EQ(allowed.acked, nullptr) << "the file is missing after its creation returned";
    return;
  }
  auto backend = std::make_unique<MemoryBackend>();
  backend->bytes() = *image[0];
  int repairs = 0;
  DatabaseSettings s = settings();
  s.repair_callback = [&](RepairProgress& p) { repairs += p.progress == 0.0; };
  auto db = Database::open(std::move(backend), s);
  if (!db) {
    // Only a file whose creation never finished may be refused, and only
    // as not being a database at all.
    ASSERT_EQ(allowed.acked, nullptr) << "refused although a commit was acknowledged: " << db.error().message();
    ASSERT_TRUE(db.error().storage_error());
    EXPECT_EQ(db.error().storage_error()->io_error().kind, IoError::Kind::InvalidData) << db.error().message();
    ++tally.unfinished_refused;
    return;
  }
  tally.repaired += repairs;
  auto got = digest_tables(**db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const TablesDigest none;
  const bool is_acked = allowed.acked ? *got == allowed.acked->after : *got == none;
  const bool is_in_flight = allowed.in_flight && *got == allowed.in_flight->after;
  ASSERT_TRUE(is_acked || is_in_flight) << "opened to " << got->text() << "; acknowledged: "
                                        << (allowed.acked ? allowed.acked->what + " " + allowed.acked->after.text() : "none")
                                        << "; in flight: "
                                        << (allowed.in_flight ? allowed.in_flight->what + " " + allowed.in_flight->after.text()
                                                              : "none");
  ++tally.opened;
  tally.in_flight_opened += !is_acked;
  // The repaired allocator state must hold every page in use: a commit on
  // top must leave the rest as it was.
  ASSERT_TRUE(testing::apply(**db, {{"after the cut", "one more"}}));
  auto more = digest_tables(**db);
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(*more, got->with("notes", B("after the cut"), B("one more")));
}

// One seeded run after another until `images` images were tried: a run's
// journal holds some 400 crash points, three images each.
void run_images(int rounds, size_t images) {
  Tally tally;
  size_t points_tried = 0, points_total = 0, largest = 0;
  for (uint64_t seed = 1; tally.images < images; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    RecordedRun run = make_run(seed, rounds);
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (const auto& op : run.journal->ops())
      if (op.kind == testing::JournalOp::Kind::SetLen) largest = std::max<size_t>(largest, op.offset);
    std::mt19937_64 rng(seed * 7 + 1);
    const auto points = run.journal->sample_points((images - tally.images + 2) / 3, rng);
    points_tried += points.size();
    points_total += run.journal->point() + 1;
    CrashImageBuilder builder(*run.journal);
    for (size_t p : points) {
      for (Landing l : testing::kLandings) {
        check_image(run, p, l, builder.build(p, l, rng), tally);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  std::printf("%zu images at %zu of %zu crash points (files up to %zu KiB): %zu opened (%zu to the commit in "
              "flight, %zu after a full repair), %zu unfinished files refused\n",
              tally.images, points_tried, points_total, largest >> 10, tally.opened, tally.in_flight_opened,
              tally.repaired, tally.unfinished_refused);
  EXPECT_GT(tally.in_flight_opened, 0u);
}

TEST(DatabaseCrashImages, EveryCutOpensTheLastAcknowledgedCommitOrTheOneInFlight) {
  run_images(48, testing::crash_images_to_try(240));
}

// Growing the file is the one change a header may not run ahead of: no
// header that the open would take (it carries the magic) is written between
// a growth and the next sync.
TEST(DatabaseCrashImages, NoHeaderIsWrittenBeforeTheGrowthItCountsOn) {
  RecordedRun run = make_run(2, 30);
  ASSERT_FALSE(::testing::Test::HasFailure());
  uint64_t len = 0;
  bool growth_unsynced = false;
  int growths = 0;
  for (const auto& op : run.journal->ops()) {
    switch (op.kind) {
      case testing::JournalOp::Kind::SetLen:
        if (op.offset > len) growth_unsynced = true, ++growths;
        len = op.offset;
        break;
      case testing::JournalOp::Kind::Sync: growth_unsynced = false; break;
      case testing::JournalOp::Kind::Write:
        if (op.offset == 0 && op.data.size() >= kMagicNumber.size() &&
            std::equal(kMagicNumber.begin(), kMagicNumber.end(), op.data.begin())) {
          EXPECT_FALSE(growth_unsynced) << "a header written before the growth it counts on was synced";
        }
        break;
      case testing::JournalOp::Kind::Create: break;
    }
  }
  EXPECT_GE(growths, 3);
}

}  // namespace
}  // namespace vael::db
