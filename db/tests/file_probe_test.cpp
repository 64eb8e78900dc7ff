// What a file holds, told without opening it: every image a cut creation
// leaves is unfinished (or, once the magic is on disk, a database without
// commits), a file with commits is never taken for either, whatever is
// damaged, and a file that is neither is foreign.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "db/page_store/new_file.hpp"
#include "db/testing/crash_journal.hpp"
#include "db/tests/db_test_support.hpp"

namespace vael::db {
namespace {

using testing::B;

// The bytes come by value, so callers keep their image for further checks. A failed probe is
// recorded by EXPECT and then returned as Missing, an answer that no in-memory case accepts, so
// the caller's own check fails as well.
FileContent probe(std::vector<uint8_t> bytes) {
  MemoryBackend b;
  b.bytes() = std::move(bytes);
  auto c = probe_backend(b);
  EXPECT_TRUE(c.has_value());
  return c.value_or(FileContent::Missing);
}

// The switch has no default, which lets a compiler warn when a new FileContent value is not
// handled here.
const char* name(FileContent c) {
  switch (c) {
    case FileContent::Missing: return "missing";
    case FileContent::Empty: return "empty";
    case FileContent::Unfinished: return "unfinished";
    case FileContent::Uncommitted: return "uncommitted";
    case FileContent::Committed: return "committed";
    case FileContent::Foreign: return "foreign";
  }
  return "?";
}

// A file of the stores' geometry, with `commits` commits of one key each.
std::vector<uint8_t> database(int commits, bool closed) {
  // ImageBackend starts from these empty bytes and writes its own back through the pointer when it
  // is released, so image is declared before db and has to outlive the backend.
  std::vector<uint8_t> image;
  auto db = Database::open(std::make_unique<testing::ImageBackend>(&image));
  EXPECT_TRUE(db);
  for (int i = 0; i < commits; ++i) EXPECT_TRUE(testing::apply(**db, {{fmt::format("k{}", i), "v"}}));
  if (!closed) image = (*db)->page_manager()->storage().read_direct(0, *(*db)->page_manager()->storage().raw_file_len()).value();
  db->reset();
  return image;
}

// One creation is recorded in a journal; then images are built for the points of that journal
// under the different landings, and each image obtained is probed as if a crash had left it.
TEST(FileProbe, EveryCutOfACreationIsUnfinishedOrANewDatabase) {
  auto journal = std::make_shared<testing::CrashJournal>();
  // The database takes ownership of the backend, while the shared journal stays with the test and
  // is read after the database is gone.
  auto file = std::make_unique<testing::RecordingBackend>(std::make_unique<MemoryBackend>(), journal, "new.nesk");
  {
    auto db = Database::open(std::move(file));
    ASSERT_TRUE(db);
  }
  // A fixed seed repeats the same sequence of random numbers in each run.
  std::mt19937_64 rng(3);
  testing::CrashImageBuilder builder(*journal);
  std::map<FileContent, int> seen;
  // The upper bound is included, so both ends are covered: point 0 and the complete journal.
  for (size_t p = 0; p <= journal->point(); ++p) {
    for (auto l : testing::kLandings) {
      // Blocks gets eight tries per point and the other landings one. The generator is not
      // reseeded between tries.
      for (int again = 0; again < (l == testing::Landing::Blocks ? 8 : 1); ++again) {
        auto image = builder.build(p, l, rng);
        // The journal records a single file, hence index 0. Where there is no image there is
        // nothing to probe, and the point is not counted in seen.
        if (!image[0]) continue;
        FileContent c = probe(*image[0]);
        SCOPED_TRACE(fmt::format("point {} of {}, {}: {}", p, journal->point(), testing::landing_name(l), name(c)));
        // Committed would claim commits that were not made, and Foreign would disown a file the
        // engine itself began.
        EXPECT_TRUE(c == FileContent::Empty || c == FileContent::Unfinished || c == FileContent::Uncommitted);
        // Unfinished is exactly what the engine refuses as not a database.
        if (c == FileContent::Unfinished) {
          auto b = std::make_unique<MemoryBackend>();
          b->bytes() = *image[0];
          auto db = Database::open(std::move(b));
          ASSERT_FALSE(db);
          // The refusal is an open error around a storage error around an I/O error, and the kind
          // is read from the innermost one.
          EXPECT_EQ(db.error().storage_error()->io_error().kind, IoError::Kind::InvalidData);
        }
        ++seen[c];
      }
    }
  }
  // These two counts keep the loop from passing without having met the states it is about.
  EXPECT_GT(seen[FileContent::Unfinished], 0);
  EXPECT_GT(seen[FileContent::Uncommitted], 0);
}

TEST(FileProbe, WhatAFileHolds) {
  const std::vector<uint8_t> fresh = new_file_image(4096, 1ull << 32);
  const std::vector<uint8_t> committed = database(3, false);
  const std::vector<uint8_t> closed_empty = database(0, true);
  // XOR with a nonzero b is certain to change the byte, whatever it held: 2 with b = 5 becomes 7.
  // The vector is a copy, so the base images stay intact for the other rows.
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t b) {
    v[at] ^= b;
    return v;
  };
  // There is no bounds check: from + len must not exceed the size. With from 0 and len 512 it
  // clears bytes 0 to 511.
  auto zeroed = [](std::vector<uint8_t> v, size_t from, size_t len) {
    std::fill(v.begin() + from, v.begin() + from + len, 0);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    FileContent want;
  };
  std::vector<uint8_t> unmagic = zeroed(fresh, 0, kMagicNumber.size());
  // Damaged rows that keep the magic expect Committed, even the one made from a fresh image: in
  // doubt, the file counts as holding data. Without the magic, only zeros or the remains of a new
  // file's image pass as Unfinished, and a single changed byte makes it Foreign. The two checksum
  // offsets are 64 + 112 = 176 and 192 + 112 = 304.
  const Case cases[] = {
      {"empty", {}, FileContent::Empty},
      {"zeros of a new file's length", std::vector<uint8_t>(fresh.size(), 0), FileContent::Unfinished},
      {"a few zeros", std::vector<uint8_t>(100, 0), FileContent::Unfinished},
      {"a new file without its magic", unmagic, FileContent::Unfinished},
      {"a new file without its magic, its header sector lost", zeroed(unmagic, 0, 512), FileContent::Unfinished},
      {"a new file", fresh, FileContent::Uncommitted},
      {"opened and closed, never committed", closed_empty, FileContent::Uncommitted},
      {"with commits", committed, FileContent::Committed},
      {"with commits, a slot's checksum broken", with(committed, 64 + 112, 1), FileContent::Committed},
      {"with commits, the other slot's broken", with(committed, 192 + 112, 1), FileContent::Committed},
      {"never committed, a slot's checksum broken", with(fresh, 64 + 112, 1), FileContent::Committed},
      {"a version this engine does not know", with(committed, 64, 5), FileContent::Committed},
      {"the magic and a header cut short", std::vector<uint8_t>(fresh.begin(), fresh.begin() + 200),
       FileContent::Committed},
      {"with commits, its header sector zeroed", zeroed(committed, 0, 512), FileContent::Foreign},
      {"a new file without its magic, one byte changed", with(unmagic, fresh.size() - 4096 * 200 + 9, 1),
       FileContent::Foreign},
      {"a new file without its magic, one more page", [&] {
         // resize appends zero bytes, so the content is still that of a new file and only the
         // length is wrong.
         auto v = unmagic;
         v.resize(v.size() + 4096);
         return v;
       }(), FileContent::Foreign},
      {"text", std::vector<uint8_t>(5000, 'x'), FileContent::Foreign},
  };
  // EXPECT_EQ compares these C strings by address. That works because both sides come from name(),
  // which returns the same literal for the same value.
  for (const Case& c : cases) EXPECT_EQ(name(probe(c.bytes)), name(c.want)) << c.name;

  testing::TempDir dir;
  EXPECT_EQ(probe_file(dir.file("none.nesk")), FileContent::Missing);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the probe reads it.
  std::ofstream(dir.file("zeros.nesk"), std::ios::binary) << std::string(8192, '\0');
  EXPECT_EQ(probe_file(dir.file("zeros.nesk")), FileContent::Unfinished);
  {
    // A file another holds open and locked is read all the same.
    auto db = Database::create(dir.file("open.nesk"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::apply(**db, {{"k", "v"}}));
    EXPECT_EQ(probe_file(dir.file("open.nesk")), FileContent::Committed);
    // The refused second open shows that the lock was in force while the probe read the file.
    auto again = Database::create(dir.file("open.nesk"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), DatabaseOpenError::Kind::DatabaseAlreadyOpen);
  }
}

}  // namespace
}  // namespace vael::db
