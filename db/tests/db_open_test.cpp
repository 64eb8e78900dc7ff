// Opening, creating and closing database files: the geometry and header of
// a new file, refusals with their exact texts, and the typed tables.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <fstream>
#include <utility>

#include "db/tests/db_test_support.hpp"

namespace vael::db {
namespace {

using testing::B;
using testing::S;

// Reads the file through a stream of its own, so it also works while a database holds the file
// open. A path that cannot be opened gives an empty vector rather than an error.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(DatabaseOpen, NewFileGeometryAndHeader) {
  testing::TempDir dir;
  std::string path = dir.file("notes.nesk");
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().message();
    // Taken while the database is still open, so the header bytes are those of a file in use; the
    // same read after the scope shows what closing changed.
    auto bytes = file_bytes(path);
    // 1589248 is 388 * 4096, so a new file is a whole number of 4096-byte pages.
    EXPECT_EQ(bytes.size(), 1589248u);
    EXPECT_TRUE(std::equal(kMagicNumber.begin(), kMagicNumber.end(), bytes.begin()));
    // 0x06 is 2 + 4. Bit 2 is set while the file is in use, and a clean close clears it; below,
    // the byte is 0x05, where bit 1 goes with primary slot 1.
    EXPECT_EQ(bytes[9], 0x06);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first database is still alive here and holds the lock, so even the same process cannot
    // open the path twice.
    auto second = Database::create(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Database already open. Cannot acquire lock.");
  }
  auto bytes = file_bytes(path);
  EXPECT_EQ(bytes[9], 0x05);
  auto h = FileHeader::from_bytes(bytes);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first.primary_slot, 1);
  EXPECT_EQ(h->first.slots[1].transaction_id.value, 3u);
  // No table was ever written, so the closing commit has no data root to record.
  EXPECT_FALSE(h->first.slots[1].data_root);

  // Reopening a cleanly closed file runs no repair.
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int calls = 0;
  DatabaseSettings s;
  // Counts every call, whatever its progress, so zero means that no repair even started.
  s.repair_callback = [&](RepairProgress&) { ++calls; };
  auto db = Database::open(std::make_unique<FileBackend>(fd), s);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(calls, 0);
}

TEST(DatabaseOpen, Refusals) {
  // Too short, no magic, or empty without create: InvalidData.
  for (size_t n : {0u, 5u, 400u}) {
    auto b = std::make_unique<MemoryBackend>();
    b->bytes().assign(n, 0x33);
    DatabaseSettings s;
    // Matters for n = 0 only: with creation allowed, an empty backend would become a new database.
    s.create_if_empty = false;
    auto db = Database::open(std::move(b), s);
    ASSERT_FALSE(db);
    ASSERT_TRUE(db.error().storage_error());
    EXPECT_EQ(db.error().storage_error()->io_error().kind, IoError::Kind::InvalidData) << n;
    EXPECT_EQ(db.error().message(), "I/O error: invalid data");
  }
  // A version-1 commit slot.
  testing::TempDir dir;
  std::string path = dir.file("old.nesk");
  { ASSERT_TRUE(Database::create(path)); }
  auto bytes = file_bytes(path);
  // Patched after the temporary database above has closed, since an open one would still hold the
  // lock and write its header again on closing.
  bytes[64] = 1;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto db = Database::create(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "Manual upgrade required. Expected file format version 2, but file is version 1");
  // The parent directory does not exist, and create does not make it.
  EXPECT_FALSE(Database::create(dir.file("missing/dir.nesk")));
}


// A store file cut short, closed cleanly or cut while in use: every open
// refuses it with its error and leaves it byte for byte as it was; only an
// empty file is a new database.
TEST(DatabaseOpen, AShortFileIsRefusedAndLeftAsItWas) {
  testing::TempDir dir;
  const std::string source = dir.file("source.nesk");
  std::vector<uint8_t> in_use;
  {
    auto db = Database::create(source);
    ASSERT_TRUE(db);
    ASSERT_TRUE(testing::apply(**db, {{"k", std::string(3000, 'v')}}));
    // Copied before the close, so the image holds the commit but still has the header of a file in
    // use.
    in_use = file_bytes(source);
  }
  const std::vector<uint8_t> closed = file_bytes(source);
  struct Case {
    size_t len;
    bool past_the_magic;  // else the first 9 bytes miss it
    bool whole_header;    // else the 320-byte header read comes up short
  };
  // These lengths sit on both sides of two limits: 8 is one byte short of the magic and 9 just
  // holds it, while 319 is one byte short of the header.
  std::vector<Case> cases = {{1, false, false}, {8, false, false}, {9, true, false}, {100, true, false},
                             {319, true, false}};
  for (size_t n : {320, 321, 512, 1024, 2048, 4000, 4093, 4095, 4096, 4097, 6000, 8191, 8192})
    cases.push_back({n, true, true});
  const std::string path = dir.file("cut.nesk");
  // as_const gives both pointers the same type, which the braced list needs to be deduced.
  for (const auto* image : {&closed, &std::as_const(in_use)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} bytes of a file {}", c.len, image == &closed ? "closed cleanly" : "in use"));
      const std::vector<uint8_t> cut(image->begin(), image->begin() + c.len);
      // The temporary stream is flushed and closed at the end of this statement, so the open below
      // sees the whole cut file.
      std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(cut.data()), cut.size());
      auto db = Database::create(path);
      ASSERT_FALSE(db);
      if (c.whole_header) {
        // The header's layout is the whole file it was cut from.
        EXPECT_EQ(db.error().message(),
                  fmt::format("DB corrupted: File is shorter than its header's layout: {} bytes of {}", c.len, image->size()));
      } else {
        ASSERT_TRUE(db.error().storage_error());
        // For example, 8 bytes give InvalidData because the magic is incomplete, and 100 bytes
        // give UnexpectedEof because the magic matches but the header read runs out.
        EXPECT_EQ(db.error().storage_error()->io_error().kind,
                  c.past_the_magic ? IoError::Kind::UnexpectedEof : IoError::Kind::InvalidData)
            << db.error().message();
      }
      EXPECT_TRUE(file_bytes(path) == cut);
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().message();
  }
  const auto made = file_bytes(path);
  ASSERT_GE(made.size(), kMagicNumber.size());
  EXPECT_TRUE(std::equal(kMagicNumber.begin(), kMagicNumber.end(), made.begin()));
}

// Bad geometry is the caller's programming error: the open stops the process
// before it touches the backend.
TEST(DatabaseOpenDeathTest, BadGeometryIsFatal) {
  struct Case {
    uint64_t page_size;
    std::optional<uint64_t> region_size;
    const char* text;  // a regular expression
  };
  // 3000 is large enough but no power of two; 256 is a power of two but smaller than the 320-byte
  // header; 3 << 20 is 3145728, again no power of two. nullopt keeps the region size out of the
  // first two cases.
  const Case cases[] = {
      {3000, std::nullopt, "page_size\\.is_power_of_two\\(\\) && page_size >= DB_HEADER_SIZE"},
      {256, std::nullopt, "page_size\\.is_power_of_two\\(\\) && page_size >= DB_HEADER_SIZE"},
      {4096, uint64_t(3) << 20, "assertion failed: region_size\\.is_power_of_two\\(\\)"},
  };
  for (const Case& c : cases) {
    DatabaseSettings s;
    s.page_size = c.page_size;
    s.region_size = c.region_size;
    // The statement runs in a child process, so the loop survives each abort and can go on to the
    // next case.
    EXPECT_DEATH((void)Database::open(std::make_unique<MemoryBackend>(), s), c.text) << c.page_size;
  }
}
// A write that cannot wait gets nothing while another write transaction
// lives, and the slot once it is gone; what it writes commits as any write.
TEST(DatabaseTables, AWriteThatCannotWaitWaitsForNothing) {
  testing::TempDir dir;
  auto db = Database::create(dir.file("notes.nesk"));
  ASSERT_TRUE(db);
  {
    auto held = (*db)->begin_write();
    ASSERT_TRUE(held && *held);
    auto busy = (*db)->try_begin_write();
    ASSERT_TRUE(busy);
    // Busy is not an error: the call succeeds and carries a null pointer, so callers must check
    // both the result and the pointer.
    EXPECT_EQ(*busy, nullptr);
  }
  {
    auto w = (*db)->try_begin_write();
    ASSERT_TRUE(w && *w);
    {
      // The inner scope closes the table before the commit.
      auto t = (*w)->open_table(testing::kNotes);
      ASSERT_TRUE(t);
      ASSERT_TRUE(t->insert(B("k"), B("v")));
    }
    ASSERT_TRUE((*w)->commit());
  }
  auto r = (*db)->begin_read();
  auto t = r->open_table(testing::kNotes);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->len(), 1u);
}
TEST(DatabaseTables, ErrorsAndRoundTrip) {
  testing::TempDir dir;
  auto db = Database::create(dir.file("notes.nesk"));
  ASSERT_TRUE(db);
  {
    // Opening a table for reading does not create it, unlike the open in a write transaction
    // below.
    auto r = (*db)->begin_read();
    auto t = r->open_table(testing::kNotes);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "Table 'notes' does not exist");
  }
  {
    auto w = (*db)->begin_write();
    ASSERT_TRUE(w);
    auto t = (*w)->open_table(testing::kNotes);
    ASSERT_TRUE(t);
    // The first handle is still alive, which is what makes this a refusal; the handle itself stays
    // usable, as the insert below shows.
    auto again = (*w)->open_table(testing::kNotes);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("Table 'notes' already opened at: "));
    EXPECT_NE(again.error().message().find("db_open_test.cpp:"), std::string::npos);
    ASSERT_TRUE(t->insert(B("k1"), B("v1")));
    std::vector<uint8_t> small(8);
    // 3221225473 is 3 * 2^30 + 1, one byte over the limit. The span claims far more than the 8
    // bytes behind it, so the length check has to come before any access to the data.
    auto big = t->insert(B("k"), Bytes(small.data(), size_t(3221225473ull)));  // never read: refused first
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
    // Each length alone is below 3 GiB, so it is the sum, 3000000000 + 1100000000 = 4100000000,
    // that is refused and reported.
    auto pair = t->insert(Bytes(small.data(), size_t(3000000000ull)), Bytes(small.data(), size_t(1100000000ull)));
    EXPECT_EQ(pair.error().length(), 4100000000ull);
    {
      // A different table can be opened while the first is still held.
      auto m = (*w)->open_table(testing::kMeta);
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->insert(B("device_name"), B("laptop")));
    }
    ASSERT_TRUE((*w)->open_table(testing::kMeta));  // closed: opens again
  }
  {
    auto w = (*db)->begin_write();
    auto t = (*w)->open_table(testing::kNotes);  // the aborted transaction left nothing
    ASSERT_TRUE(t);
    EXPECT_EQ(t->len(), 0u);
  }
  ASSERT_TRUE(testing::apply(**db, {{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(testing::apply(**db, {{"device_name", "laptop"}}, testing::kMeta));
  EXPECT_EQ(testing::read_all(**db), (testing::Content{{"a", "1"}, {"b", "2"}}));
  auto w = (*db)->begin_write();
  // Same name as the stored table but with a byte key instead of a string key; the error names the
  // stored type, not the requested one.
  TableSpec wrong{"meta", TableSpec::Key::Bytes};
  auto m = (*w)->open_table(wrong);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "meta is of type Table<&str, &[u8]>");
  // The write transaction is still open, and a reader starts beside it without waiting.
  auto r = (*db)->begin_read();
  EXPECT_EQ(r->open_table(wrong).error().message(), "meta is of type Table<&str, &[u8]>");
}

TEST(DatabaseTables, ReopenKeepsCommits) {
  testing::TempDir dir;
  std::string path = dir.file("peers.nesk");
  // A plain map that receives the same changes as the database and serves as the expected content.
  testing::Content want;
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db);
    for (int round = 0; round < 5; ++round) {
      testing::Content changes;
      // 7 and 120 share no factor, so the 50 keys of a round are distinct, while rounds overlap:
      // k000 comes from i = 0 in round 0 and from i = 17 in round 1 (119 + 1 = 120), which
      // overwrites it.
      for (int i = 0; i < 50; ++i) changes[fmt::format("k{:03}", (i * 7 + round) % 120)] = std::string(300, char('a' + round));
      // Replaces the 300 bytes that i = 1 gave this key in the same round (7 + 3 = 10). An empty
      // value stands for a removal, so the loop below erases it from the expected map.
      if (round == 3) changes["k010"] = "";
      ASSERT_TRUE(testing::apply(**db, changes));
      for (auto& [k, v] : changes) {
        if (v.empty()) want.erase(k);
        else want[k] = v;
      }
    }
  }
  // The first database has closed by now, so the content compared below comes from the file and
  // not from its memory.
  auto db = Database::create(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(testing::read_all(**db), want);
}

}  // namespace
}  // namespace vael::db
