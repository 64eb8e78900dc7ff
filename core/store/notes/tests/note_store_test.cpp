/*
 * Runs NoteStore against real files in temporary directories, covering which directories it opens
 * or refuses, how saves, deletions and peer tombstones move a note's generation, and how damaged
 * rows are reported. The file tests build their own directories, because they must shape the files
 * before the store opens; the rest start from the fixture's open store. Rows are planted straight
 * into the tables where a test needs a state that the store's own calls would not leave. Each
 * save, deletion or tombstone takes a guard obtained from lock_note first. Many refusals are
 * matched word for word, so rewording a message in the store means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "platform/crypto/hex.hpp"

#include "core/store/notes/tests/store_fixture.hpp"
#include "core/store/peer/peer_store.hpp"
#include "platform/testing/small_fs.hpp"

namespace vael::core {
namespace {

using namespace testing;
using store_detail::kGenerationsTable;
using store_detail::kNotesTable;
using NoteStoreTest = StoreFixture;

// Gives only the permission bits, and 0 when stat fails, so a missing path shows up as a failed
// comparison with 0700 or 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(NoteStoreFilesTest, FreshDirectoryIsPrivateAndEmpty) {
  TempDir dir;
  // Neither level exists yet, so the open has to create both, and the mode checks cover the parent
  // as well as the leaf.
  auto data = dir.path / "share" / "vael";
  // Set up before the open, because the "opened store" line is logged while it runs.
  LogCapture logs;
  auto store = NoteStore::open(data, CipherCell()).value();
  EXPECT_EQ(mode_of(dir.path / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "notes.nesk"), 0600u);
  EXPECT_TRUE(logs.has({"INFO", "opened store", (data / "notes.nesk").string()}));
  // Reading before the first save finds no table at all. That counts as "no such note", an empty
  // optional inside a successful result, and not as an error. The id is logged as 32 hex digits,
  // first byte 01 and fifteen zero bytes.
  EXPECT_FALSE(store.load_snapshot(id_of(1)).value().has_value());
  EXPECT_TRUE(logs.has({"DEBUG", "notes table does not exist yet", "note_id=01000000000000000000000000000000"}));
  EXPECT_TRUE(store.list_note_ids().value().empty());
  EXPECT_FALSE(store.deleted_generation(id_of(1)).value().has_value());

  // A regular file sits where the directory should be, so creating it fails; the front of the
  // error chain must name the step and the path.
  std::ofstream(dir.path / "file") << "x";
  auto r = NoteStore::open(dir.path / "file", CipherCell());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain().front(), "create store dir " + (dir.path / "file").string());
}

// The parent keeps its store open while a forked child tries the same directory. The child sends
// its outcome through a pipe, since a failed expectation inside the child would not reach the
// parent's test result.
TEST(NoteStoreFilesTest, SecondProcessCannotOpenTheSameStore) {
  TempDir dir;
  auto store = NoteStore::open(dir.path, CipherCell()).value();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the destructors of the objects it inherited
  // from the parent nor the tests that follow.
  if (child == 0) {
    auto other = NoteStore::open(dir.path, CipherCell());
    // An unexpected success is sent as a word of its own, so it fails the comparison below with a
    // readable difference.
    std::string text = other ? "opened" : other.error().message();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The loop ends when read returns 0, which needs every write end closed: the parent's was closed
  // just above, and the child's goes when it exits.
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(got, "open nesk database at " + (dir.path / "notes.nesk").string() +
                     ": Database already open. Cannot acquire lock.");
}

// Zeros of the length a new store file gets: what a first start cut right
// after the file was sized leaves (a creation cut short).
const std::string kUnfinished(4096 * 388, '\0');

// A peer store holding a pairing, or made and never written.
void make_peer_store(const std::filesystem::path& dir, bool written) {
  // The peer store is local and closes on return, before the caller opens the note store on the
  // same directory.
  auto peers = PeerStore::open(dir, CipherCell());
  ASSERT_TRUE(peers.has_value());
  // Without the put the file exists but holds no commit, the state that probe_file calls
  // Uncommitted.
  if (written) {
    ASSERT_TRUE(peers->put(Peer{std::string(64, 'a'), std::nullopt, true, 300}).has_value());
  }
}

// A notes file gone, emptied or never finished where the directory was in
// use (a whole peers file, a key file) is refused, nothing in the directory
// touched; where nothing shows that (a first start cut short), it starts anew.
TEST(NoteStoreFilesTest, ALostNotesFileIsNotMadeAnewWhereTheDirectoryWasInUse) {
  // Missing leaves no file, Empty one of zero bytes, and Unfinished one filled with kUnfinished.
  enum class Notes { Missing, Empty, Unfinished };
  // NeverWritten is a file that PeerStore itself made, which counts as a sign of earlier use.
  // Empty and Unfinished are planted by hand and do not count.
  enum class Peers { None, Written, NeverWritten, Empty, Unfinished };
  struct Case {
    const char* name;
    Notes notes;
    Peers peers;
    bool key;           // a storage.key
    const char* holds;  // what the refusal names; none: it opens
  };
  // Every refused row has a peers file made by PeerStore, a key file, or both, and the refusal
  // names what it found, joined by "and" when there are two. The rows that open have neither,
  // whatever the state of the notes file.
  const Case cases[] = {
      {"emptied, peer store", Notes::Empty, Peers::Written, false, "peers.nesk"},
      {"missing, peer store", Notes::Missing, Peers::Written, false, "peers.nesk"},
      {"unfinished, peer store", Notes::Unfinished, Peers::Written, false, "peers.nesk"},
      {"emptied, key file", Notes::Empty, Peers::None, true, "storage.key"},
      {"unfinished, key file", Notes::Unfinished, Peers::None, true, "storage.key"},
      {"missing, both", Notes::Missing, Peers::Written, true, "peers.nesk and storage.key"},
      {"new directory", Notes::Missing, Peers::None, false, nullptr},
      {"empty file of a first start that went no further", Notes::Empty, Peers::None, false, nullptr},
      {"unfinished file of a first start that went no further", Notes::Unfinished, Peers::None, false, nullptr},
      {"both files empty", Notes::Empty, Peers::Empty, false, nullptr},
      // A start makes the peers file only once the notes file is whole.
      {"emptied beside a peer store never written", Notes::Empty, Peers::NeverWritten, false, "peers.nesk"},
      {"unfinished beside a peer store never written", Notes::Unfinished, Peers::NeverWritten, false, "peers.nesk"},
      {"missing beside an unfinished peers file", Notes::Missing, Peers::Unfinished, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto data = dir.path / "vael";
    std::filesystem::create_directories(data);
    if (c.peers == Peers::Written || c.peers == Peers::NeverWritten) make_peer_store(data, c.peers == Peers::Written);
    // Constructing the stream already creates the file; the flush has nothing to write, so it
    // stays at zero bytes.
    if (c.peers == Peers::Empty) std::ofstream(data / "peers.nesk").flush();
    if (c.peers == Peers::Unfinished) std::ofstream(data / "peers.nesk", std::ios::binary) << kUnfinished;
    if (c.key) std::ofstream(data / "storage.key", std::ios::binary) << std::string(32, 'k');
    if (c.notes == Notes::Empty) std::ofstream(data / "notes.nesk").flush();
    if (c.notes == Notes::Unfinished) std::ofstream(data / "notes.nesk", std::ios::binary) << kUnfinished;
    // Sizes by file name, compared again after a refusal, reveal a file that the open added,
    // removed or resized.
    std::map<std::string, std::uintmax_t> before;
    for (const auto& e : std::filesystem::directory_iterator(data)) before[e.path().filename()] = e.file_size();

    LogCapture logs;
    auto store = NoteStore::open(data, CipherCell());
    if (c.holds == nullptr) {
      ASSERT_TRUE(store.has_value()) << store.error().message();
      // Opening alone commits nothing, so the new file still probes as Uncommitted; the set_meta
      // below then shows that it takes a write.
      EXPECT_EQ(db::probe_file((data / "notes.nesk").string()), db::FileContent::Uncommitted);
      // The warning belongs to the zero-filled file alone: a missing or an empty notes file is
      // created without it, and this comparison checks both directions.
      EXPECT_EQ(logs.has({"WARN", "store file was never finished; made anew"}), c.notes == Notes::Unfinished);
      ASSERT_TRUE(store->set_meta("secret_key", Bytes(32, 1)).has_value());
      continue;
    }
    ASSERT_FALSE(store.has_value());
    const auto path = (data / "notes.nesk").string();
    const char* state = c.notes == Notes::Missing ? "missing" : c.notes == Notes::Empty ? "empty" : "unfinished";
    // The row "emptied, key file", for instance, expects "notes.nesk is empty" and "(it holds
    // storage.key)" in the text.
    EXPECT_EQ(store.error().message(),
              fmt::format("{} is {}, but this data directory was in use before (it holds {}): this device's notes "
                          "and its identity are missing, so it does not start as a new device; restore notes.nesk "
                          "from a backup, or move the data directory away to start afresh",
                          path, state, c.holds));
    EXPECT_TRUE(logs.has({"ERROR", "notes file lost; not opening", path}));
    std::map<std::string, std::uintmax_t> after;
    for (const auto& e : std::filesystem::directory_iterator(data)) after[e.path().filename()] = e.file_size();
    EXPECT_EQ(after, before);
  }
}

// The note store's open, the first in a data directory, checks the peers
// file too: an emptied or unfinished one is refused where the notes file
// holds a committed store, a cut-short one always, nothing touched; a
// missing one, or an empty or unfinished one beside a notes file that never
// held a commit (a first start cut short), is made anew by the peer store.
TEST(NoteStoreFilesTest, AnEmptiedOrShortPeersFileIsRefusedToo) {
  // NeverWritten is a notes file made by opening the store and closing it again without a commit;
  // Written also gets one set_meta.
  enum class Notes { None, Written, NeverWritten };
  struct Case {
    const char* name;
    int peers;          // bytes of peers.nesk; -1: missing, -2: unfinished
    Notes notes;
    bool key;           // a storage.key
    const char* holds;  // what the refusal names ("" for a cut-short file); none: it opens
  };
  // An emptied or unfinished peers file is refused only beside a Written notes file. The refusal
  // names notes.nesk alone even when a key file is there too, unlike the check for a lost notes
  // file, which lists both. A missing peers file opens even beside written notes, in line with the
  // message's advice to delete it in order to pair again.
  const Case cases[] = {
      {"emptied, notes beside", 0, Notes::Written, false, "notes.nesk"},
      {"emptied, notes and key beside", 0, Notes::Written, true, "notes.nesk"},
      {"unfinished, notes beside", -2, Notes::Written, false, "notes.nesk"},
      {"cut short to 5 bytes", 5, Notes::Written, true, ""},
      {"cut short below a header", 319, Notes::Written, false, ""},
      {"missing, notes beside", -1, Notes::Written, true, nullptr},
      {"empty file of a first start that went no further", 0, Notes::None, false, nullptr},
      {"empty beside a notes file never written", 0, Notes::NeverWritten, false, nullptr},
      {"unfinished beside a notes file never written", -2, Notes::NeverWritten, false, nullptr},
      {"new directory", -1, Notes::None, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto dir = tmp.path;
    // The notes file is made while there is no peers file, so this first open has nothing to
    // object to. The store closes at the end of the block, which releases the file for the second
    // open below.
    if (c.notes != Notes::None) {
      auto notes = NoteStore::open(dir, CipherCell{});
      ASSERT_TRUE(notes.has_value());
      if (c.notes == Notes::Written) {
        ASSERT_TRUE(notes->set_meta("secret_key", Bytes(32, 1)).has_value());
      }
    }
    // A count of 0 makes the emptied file and a positive one the cut-short file. With -1 neither
    // this line nor the next applies, and the file stays missing.
    if (c.peers >= 0) std::ofstream(dir / "peers.nesk", std::ios::binary) << std::string(c.peers, 'p');
    if (c.peers == -2) std::ofstream(dir / "peers.nesk", std::ios::binary) << kUnfinished;
    if (c.key) std::ofstream(dir / "storage.key", std::ios::binary) << std::string(32, 'k');
    std::map<std::string, std::uintmax_t> before;
    for (const auto& e : std::filesystem::directory_iterator(dir)) before[e.path().filename()] = e.file_size();

    LogCapture logs;
    auto store = NoteStore::open(dir, CipherCell{});
    if (c.holds == nullptr) {
      ASSERT_TRUE(store.has_value()) << store.error().message();
      // That the note store accepts the directory is only half of the rule: the peer store must
      // then turn the missing, empty or zero-filled file into one that takes a put.
      auto peers = PeerStore::open(dir, CipherCell{});
      ASSERT_TRUE(peers.has_value()) << peers.error().message();
      EXPECT_EQ(db::probe_file((dir / "peers.nesk").string()), db::FileContent::Uncommitted);
      ASSERT_TRUE(peers->put(Peer{std::string(64, 'b'), std::nullopt, true, 1}).has_value());
      continue;
    }
    ASSERT_FALSE(store.has_value());
    const auto path = (dir / "peers.nesk").string();
    const char* lost = c.peers == -2 ? "unfinished" : "empty";
    // Rows that name another file get the "in use before" wording. The cut-short rows name none
    // and give the length instead, so the 5-byte row expects "cut short (5 bytes, too few for a
    // store file)".
    const std::string state =
        *c.holds ? fmt::format("{}, but this data directory was in use before (it holds {})", lost, c.holds)
                 : fmt::format("cut short ({} bytes, too few for a store file)", c.peers);
    EXPECT_EQ(store.error().message(),
              fmt::format("{} is {}: this device's pairings are missing, so it does not start without them; restore "
                          "peers.nesk from a backup, or delete it to pair this device again",
                          path, state));
    EXPECT_TRUE(logs.has({"ERROR", "peers file lost; not opening", path}));
    std::map<std::string, std::uintmax_t> after;
    for (const auto& e : std::filesystem::directory_iterator(dir)) after[e.path().filename()] = e.file_size();
    EXPECT_EQ(after, before);
  }
}

// The peer store opened on its own (not after the note store's check) still
// refuses to make an unfinished peers file anew beside a committed notes file.
TEST(NoteStoreFilesTest, APeerStoreOpenedAloneKeepsTheRule) {
  TempDir tmp;
  {
    // The set_meta gives the notes file its commit. Without one it would count as never written,
    // and the peers file would be made anew instead of refused. The block closes the store before
    // the peer store looks at the directory.
    auto notes = NoteStore::open(tmp.path, CipherCell{});
    ASSERT_TRUE(notes.has_value());
    ASSERT_TRUE(notes->set_meta("secret_key", Bytes(32, 1)).has_value());
  }
  std::ofstream(tmp.path / "peers.nesk", std::ios::binary) << kUnfinished;
  auto peers = PeerStore::open(tmp.path, CipherCell{});
  ASSERT_FALSE(peers.has_value());
  EXPECT_NE(peers.error().message().find("peers.nesk is unfinished, but this data directory was in use before"),
            std::string::npos)
      << peers.error().message();
  // The refused file must keep its full length, as a file made anew in its place might not.
  EXPECT_EQ(std::filesystem::file_size(tmp.path / "peers.nesk"), kUnfinished.size());
}

// A notes file cut shorter than any database is refused, also in a new
// directory, with the same words as the peers file.
TEST(NoteStoreFilesTest, ACutShortNotesFileIsRefused) {
  TempDir dir;
  // Nothing else is in the directory, so the length alone causes the refusal; an empty notes file
  // in the same place would open.
  std::ofstream(dir.path / "notes.nesk", std::ios::binary) << std::string(100, 'x');
  auto store = NoteStore::open(dir.path, CipherCell());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(),
            fmt::format("{} is cut short (100 bytes, too few for a store file): this device's notes and its identity "
                        "are missing, so it does not start as a new device; restore notes.nesk from a backup, or move "
                        "the data directory away to start afresh",
                        (dir.path / "notes.nesk").string()));
  EXPECT_EQ(std::filesystem::file_size(dir.path / "notes.nesk"), 100u);
}

// On a file system of 2 MiB the saves fill the disk until one fails with
// "No space left on device"; every note saved before still loads, and once
// space is freed the next save is stored, also across a reopen.
TEST(NoteStoreFilesTest, AFullDiskRefusesOneSaveAndTakesTheNextOnceFreed) {
  TempDir dir;
  // The size is 2,097,152 bytes. Where such a file system cannot be mounted, the test is skipped
  // with the reason given and does not fail.
  vael::testing::SmallFileSystem fs(dir.path, 2 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  // Takes up 256 KiB before the store exists, so that deleting it later frees a known amount
  // without touching the store's own files.
  const auto filler = dir.path / "filler";
  std::ofstream(filler, std::ios::binary) << std::string(256 * 1024, 'f');
  const auto data = dir.path / "data";
  std::map<std::uint8_t, std::string> saved;
  // Each body is 40 KiB of one letter chosen by the index, so it can be rebuilt for comparison.
  // The filler leaves 1792 KiB, room for at most 44 such bodies uncompressed, well under the
  // loop's limit of 100.
  auto body = [](int i) { return std::string(40 * 1024, char('a' + i % 26)); };
  {
    auto store = NoteStore::open(data, CipherCell()).value();
    auto save = [&](int i) {
      // With generation 1 given, the store has none to assign, and the stored snapshot is exactly
      // "G1\n" and the body.
      TestNote n(id_of(static_cast<std::uint8_t>(i)), 1, body(i));
      auto guard = store.lock_note(n.note_id());
      return store.save_note(n, guard);
    };
    std::optional<Error> full;
    int i = 0;
    // After a failed save the ++i still runs before the condition ends the loop, so i is then one
    // past the refused note: if note 20 fails, the save after freeing space stores note 21. The
    // refused note never enters the saved map.
    for (; i < 100 && !full; ++i) {
      if (auto r = save(i); r) saved[static_cast<std::uint8_t>(i)] = body(i);
      else full = r.error();
    }
    ASSERT_TRUE(full) << "the file system never filled";
    // The failure must arrive as an Io error that carries the system's own text, so a caller can
    // tell a full disk from a damaged store.
    EXPECT_EQ(full->kind(), ErrorKind::Io);
    EXPECT_NE(full->message().find("No space left on device"), std::string::npos) << full->message();
    for (auto& [id, text] : saved) EXPECT_EQ(store.load_snapshot(id_of(id)).value(), to_bytes("G1\n" + text));

    // The same open store carries on here: one failed write must not leave it unable to take the
    // next.
    std::filesystem::remove(filler);
    auto r = save(i);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    saved[static_cast<std::uint8_t>(i)] = body(i);
  }
  // The first store closed with the block above, so this one reads what reached the disk. Equal
  // counts also show that the refused note left no entry behind.
  auto store = NoteStore::open(data, CipherCell()).value();
  EXPECT_EQ(store.list_note_ids().value().size(), saved.size());
  for (auto& [id, text] : saved) EXPECT_EQ(store.load_snapshot(id_of(id)).value(), to_bytes("G1\n" + text));
}

TEST_F(NoteStoreTest, NoteIdsListAscendingAndCorruptKeysFail) {
  // Saved out of order on purpose. Two of the ids differ only in their last byte, so the expected
  // order holds only if whole keys are compared.
  for (auto id : {id_of(0xff), id_of(0x01), id_of(0x01, 2)}) {
    TestNote n(id, 1);
    save(n);
  }
  auto ids = store.list_note_ids().value();
  EXPECT_EQ(ids, (std::vector<NoteId>{id_of(0x01), id_of(0x01, 2), id_of(0xff)}));
  EXPECT_EQ(load(id_of(0xff))->generation(), 1);

  // An id has 16 bytes. One key of another length fails the whole listing, whereas list_tombstones
  // skips such a row with a warning.
  Bytes short_key(15, 7);
  put_raw(kNotesTable, short_key, to_bytes("x"));
  EXPECT_EQ(store.list_note_ids().error().message(), "corrupt note id key of 15 bytes in store");
}

TEST_F(NoteStoreTest, CorruptDeletedGenerationBlocksTheFirstSave) {
  // A deleted generation is stored as eight big-endian bytes, so four cannot be decoded.
  put_raw(kGenerationsTable, id_of(3).bytes, Bytes{0, 0, 0, 5});
  EXPECT_EQ(store.deleted_generation(id_of(3)).error().message(), "corrupt generations value of 4 bytes in store");
  // The note has generation 0, so the save must read the deleted generation to assign the next
  // one. When that read fails the save fails with it, and the last check shows that nothing was
  // stored.
  TestNote n(id_of(3));
  auto guard = store.lock_note(id_of(3));
  EXPECT_EQ(store.save_note(n, guard).error().message(), "corrupt generations value of 4 bytes in store");
  EXPECT_FALSE(store.load_snapshot(id_of(3)).value().has_value());
}

// Several notes saved in one transaction are stored each as saving it alone
// stores it, generations assigned included; when one of them cannot be
// written, none of them is.
TEST_F(NoteStoreTest, SavingSeveralAtOnceStoresEachAsSavingItAlone) {
  // Reports a generation of its own, so the store has none to assign, and then fails when asked
  // for its snapshot.
  struct Refusing final : StoredNote {
    NoteId id;
    NoteId note_id() const override { return id; }
    std::int64_t generation() const override { return 1; }
    void assign_generation(std::int64_t) override {}
    Result<Bytes> export_snapshot() override { return std::unexpected(Error("no snapshot today")); }
  };
  TempDir other_dir;
  CipherCell other_cell;
  auto alone = NoteStore::open(other_dir.path / "data", other_cell).value();
  // Both stores begin with deleted generation 4 recorded for note 2, so that the generation
  // assigned to it must be 5 in both.
  for (auto* s : {&store, &alone}) {
    Bytes v;
    store_detail::put_u64_be(v, 4);
    auto w = s->database()->begin_write().value();
    {
      auto t = w->open_table(kGenerationsTable).value();
      ASSERT_TRUE(t.insert(id_of(2).bytes, v).has_value());
    }
    ASSERT_TRUE(w->commit().has_value());
  }
  std::vector<TestNote> together, one_by_one;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    // Notes 1, 3 and 5 carry their own number. Note 2 gets 5 because of the planted record, and
    // note 4, with nothing recorded, gets 1.
    const std::int64_t gen = i % 2 == 0 ? 0 : i;  // even ones get theirs on saving
    together.emplace_back(id_of(i), gen, "body " + std::to_string(i));
    one_by_one.emplace_back(id_of(i), gen, "body " + std::to_string(i));
  }
  // Guards and documents run in parallel, one guard for each document in the same order. The docs
  // entries point into the vector together, so it must not grow from here on.
  std::vector<NoteGuard> guards;
  std::vector<StoredNote*> docs;
  for (auto& n : together) {
    guards.push_back(store.lock_note(n.note_id()));
    docs.push_back(&n);
  }
  ASSERT_TRUE(store.save_notes(docs, guards).has_value());
  for (auto& n : one_by_one) {
    auto g = alone.lock_note(n.note_id());
    ASSERT_TRUE(alone.save_note(n, g).has_value());
  }
  for (std::size_t i = 0; i < together.size(); ++i) {
    const auto id = together[i].note_id();
    // Compares the documents themselves, since an assigned generation has to be written back into
    // each object as well as into its stored snapshot.
    EXPECT_EQ(together[i].generation(), one_by_one[i].generation()) << i;
    EXPECT_EQ(store.load_snapshot(id).value(), alone.load_snapshot(id).value()) << i;
    EXPECT_EQ(store.read_head(id).value()->head, alone.read_head(id).value()->head) << i;
  }
  EXPECT_EQ(together[1].generation(), 5) << "deleted generation 4, plus one";

  // The good note is listed ahead of the failing one, so a store that committed note by note would
  // leave it behind; its absence shows that the batch stands or falls as a whole.
  TestNote fresh(id_of(9), 1, "fresh");
  Refusing refusing;
  refusing.id = id_of(10);
  std::vector<NoteGuard> more;
  more.push_back(store.lock_note(id_of(9)));
  more.push_back(store.lock_note(id_of(10)));
  std::vector<StoredNote*> failing{&fresh, &refusing};
  EXPECT_EQ(store.save_notes(failing, more).error().message(), "no snapshot today");
  EXPECT_FALSE(store.load_snapshot(id_of(9)).value().has_value());
  EXPECT_TRUE(store.save_notes({}, {}).has_value());
}

// Saves, local deletions and peer tombstones, each from a given state of the
// note, its tombstone and its deleted generation, and the state they leave.
TEST_F(NoteStoreTest, GenerationsAndTombstones) {
  enum class Op { Save, Delete, Apply };
  using Tomb = std::pair<std::uint64_t, std::uint64_t>;  // ts, gen
  constexpr std::uint64_t kNow = ~std::uint64_t{0};      // a tombstone ts: the deletion's own time
  // The same number as the fixture's kI64Max, but signed: note generations are signed, while
  // tombstones and recorded generations are unsigned.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  // An "after" field left out expects absence, so each row describes the whole final state.
  // Designated initialisers must follow the order of declaration, so a new field belongs where the
  // rows can name it in sequence.
  struct Case {
    const char* name = "";
    // before
    std::optional<Tomb> tomb = {};
    std::optional<std::uint64_t> recorded = {};  // deleted generation
    std::optional<std::int64_t> note = {};       // the stored note's gen; none: no note
    // what happens
    Op op = Op::Save;
    std::int64_t doc_gen = 0;       // Save: the document's gen
    std::uint64_t ts = 0, gen = 0;  // Apply: the peer's tombstone
    // after
    std::optional<bool> result = {};  // Delete: existed; Apply: applied
    std::optional<std::int64_t> note_after = {};
    std::optional<Tomb> tomb_after = {};
    std::optional<std::uint64_t> recorded_after = {};
  };
  const std::vector<Case> cases = {
      {.name = "save, deleted gen 5", .recorded = 5, .op = Op::Save, .note_after = 6, .recorded_after = 5},
      {.name = "save, none recorded", .op = Op::Save, .note_after = 1},
      {.name = "save keeps gen -3", .recorded = 9, .op = Op::Save, .doc_gen = -3, .note_after = -3, .recorded_after = 9},
      {.name = "save keeps gen 2", .recorded = 9, .op = Op::Save, .doc_gen = 2, .note_after = 2, .recorded_after = 9},
      {.name = "save, deleted gen i64::MAX", .recorded = kI64Max, .op = Op::Save, .note_after = kMax,
       .recorded_after = kI64Max},
      {.name = "save, legacy deleted gen u64::MAX", .recorded = kU64Max, .op = Op::Save, .note_after = kMax,
       .recorded_after = kU64Max},

      {.name = "delete never stored", .op = Op::Delete, .result = false, .tomb_after = Tomb{kNow, 1}, .recorded_after = 1},
      {.name = "delete unstored, recorded 7", .recorded = 7, .op = Op::Delete, .result = false,
       .tomb_after = Tomb{kNow, 7}, .recorded_after = 7},
      {.name = "delete unstored, recorded 0", .recorded = 0, .op = Op::Delete, .result = false,
       .tomb_after = Tomb{kNow, 1}, .recorded_after = 1},
      {.name = "delete stored without gen", .note = 0, .op = Op::Delete, .result = true, .tomb_after = Tomb{kNow, 1},
       .recorded_after = 1},
      {.name = "delete stored gen -4", .note = -4, .op = Op::Delete, .result = true, .tomb_after = Tomb{kNow, 1},
       .recorded_after = 1},
      {.name = "delete stored gen 4", .note = 4, .op = Op::Delete, .result = true, .tomb_after = Tomb{kNow, 4},
       .recorded_after = 4},
      {.name = "delete stored gen 4, recorded 9", .recorded = 9, .note = 4, .op = Op::Delete, .result = true,
       .tomb_after = Tomb{kNow, 9}, .recorded_after = 9},
      {.name = "delete stored gen 12, recorded 9", .recorded = 9, .note = 12, .op = Op::Delete, .result = true,
       .tomb_after = Tomb{kNow, 12}, .recorded_after = 12},
      {.name = "delete, legacy recorded u64::MAX", .recorded = kU64Max, .op = Op::Delete, .result = false,
       .tomb_after = Tomb{kNow, kI64Max}, .recorded_after = kI64Max},

      {.name = "apply equal ts: ignored, deleted gen raised", .tomb = Tomb{100, 2}, .recorded = 2, .op = Op::Apply,
       .ts = 100, .gen = 8, .result = false, .tomb_after = Tomb{100, 2}, .recorded_after = 8},
      {.name = "apply older ts: ignored, higher gen kept", .tomb = Tomb{100, 9}, .recorded = 9, .op = Op::Apply,
       .ts = 50, .gen = 3, .result = false, .tomb_after = Tomb{100, 9}, .recorded_after = 9},
      {.name = "apply over local gen 5: removed", .note = 5, .op = Op::Apply, .ts = 10, .gen = 5, .result = true,
       .tomb_after = Tomb{10, 5}, .recorded_after = 5},
      {.name = "apply under local gen 6: kept", .recorded = 3, .note = 6, .op = Op::Apply, .ts = 10, .gen = 5,
       .result = true, .note_after = 6, .tomb_after = Tomb{10, 5}, .recorded_after = 5},
      {.name = "apply over negative local gen", .note = -2, .op = Op::Apply, .ts = 10, .gen = 0, .result = true,
       .tomb_after = Tomb{10, 0}, .recorded_after = 0},
      {.name = "apply later ts, lower gen", .tomb = Tomb{100, 9}, .recorded = 9, .op = Op::Apply, .ts = 200, .gen = 4,
       .result = true, .tomb_after = Tomb{200, 4}, .recorded_after = 9},
      {.name = "apply, nothing known", .op = Op::Apply, .ts = 10, .gen = 3, .result = true, .tomb_after = Tomb{10, 3},
       .recorded_after = 3},
      {.name = "apply over legacy recorded u64::MAX", .recorded = kU64Max, .op = Op::Apply, .ts = 10, .gen = 3,
       .result = true, .tomb_after = Tomb{10, 3}, .recorded_after = kI64Max},
      {.name = "apply peer gen 2^64-1", .op = Op::Apply, .ts = 10, .gen = kU64Max, .result = true,
       .tomb_after = Tomb{10, kI64Max}, .recorded_after = kI64Max},
  };
  // Every row works on an id of its own, so all rows share one store without seeing each other's
  // records.
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = id_of(n++);
    // Tombstone and deleted generation are planted separately, so a row can start from only one of
    // them or from two that disagree.
    if (c.tomb) put_tombstone_value(id, tomb_bytes(c.tomb->first, c.tomb->second));
    if (c.recorded) set_deleted_generation(id, *c.recorded);
    if (c.note) {
      // Put the snapshot in directly: a save would assign a generation.
      TestNote note(id, *c.note);
      put_raw(kNotesTable, id.bytes, note.export_snapshot().value());
    }
    auto guard = store.lock_note(id);
    // Lower bound for the time a local deletion records; the check below takes the upper bound
    // from the clock afterwards.
    auto before = unix_now();
    switch (c.op) {
      // A document with generation 0 gets the recorded deleted generation plus one: 5 gives 6,
      // none gives 1, and the result stops at the signed maximum. Any other generation is kept,
      // even -3 or one below the record. Saving leaves the record as it was, including a legacy
      // value above the signed range.
      case Op::Save: {
        TestNote doc(id, c.doc_gen, "body");
        auto r = store.save_note(doc, guard);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(doc.generation(), c.note_after);  // changed in place
        break;
      }
      // The tombstone and the record both get the highest of the stored note's generation, the
      // recorded one and 1, capped at the signed maximum. So 4 with 9 recorded gives 9, 12 with 9
      // gives 12, and -4 gives 1. The result tells only whether a note was stored; the tombstone
      // is written either way.
      case Op::Delete: {
        auto r = store.delete_note(id, guard, kGenOf);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, c.result);
        break;
      }
      // A tombstone is applied only if its ts is later than the one held; an equal ts is ignored.
      // The record rises to the higher generation even then, as from 2 to 8. An applied tombstone
      // removes a note of the same or a lower generation, so gen 5 removes 5 but keeps 6. A peer
      // generation beyond the signed range is capped.
      case Op::Apply: {
        auto r = store.apply_tombstone(id, c.ts, c.gen, guard, kGenOf);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, c.result);
        break;
      }
    }
    auto stored = load(id);
    // Both sides are optionals, so a note that should be gone and one that should carry a given
    // generation are checked by the same comparison.
    EXPECT_EQ(stored ? std::optional(stored->generation()) : std::nullopt, c.note_after);
    auto tomb = store.get_tombstone(id).value();
    // Stops the test here on a mismatch, because the checks below dereference the expected
    // tombstone.
    ASSERT_EQ(tomb.has_value(), c.tomb_after.has_value());
    if (tomb) {
      EXPECT_EQ(tomb->note_id, id);
      // The exact second of a local deletion is not known beforehand, so it only has to lie
      // between the two clock readings.
      if (c.tomb_after->first == kNow) {
        EXPECT_GE(tomb->ts, before);
        EXPECT_LE(tomb->ts, unix_now());
      } else {
        EXPECT_EQ(tomb->ts, c.tomb_after->first);
      }
      EXPECT_EQ(tomb->gen, c.tomb_after->second);
    }
    EXPECT_EQ(store.deleted_generation(id).value(), c.recorded_after);
  }
}

TEST_F(NoteStoreTest, ALaterSaveKeepsTheGenerationWithoutReadingDeletions) {
  TestNote note(id_of(1));
  save(note);
  // Starts after the first save, which had to assign a generation, so only the second save is
  // watched.
  LogCapture logs;
  // The loaded copy already has generation 1, which the save keeps; a lookup of past deletions
  // would be needless work.
  auto again = *load(id_of(1));
  save(again);
  EXPECT_EQ(load(id_of(1))->generation(), 1);
  EXPECT_FALSE(logs.has({"read deleted generation"}));
  EXPECT_FALSE(logs.has({"assigned generation"}));
}

TEST_F(NoteStoreTest, UnreadableTombstonesAreSkippedNotFatal) {
  // One good row, one in the older short form, and three that fail for different reasons: the
  // length of the value, the length of the key, and the encryption.
  put_tombstone_value(id_of(1), tomb_bytes(500, 4));
  put_tombstone_value(id_of(2), Bytes(12, 0));              // corrupt length
  put_tombstone_value(id_of(3), Bytes{0, 0, 0, 0, 0, 0, 0, 7});  // legacy: ts only
  put_raw(store_detail::kTombstonesTable, Bytes(15, 9), tomb_bytes(1, 1));  // bad key
  {
    // An envelope under a key this store does not have.
    CipherCell other;
    // The fixture's cell was given no cipher, so a second cell encrypts this row, and the store
    // then has no key to read it with.
    other.set(StoreCipher(test_key(0x42)));
    put_raw(store_detail::kTombstonesTable, id_of(4).bytes, store::encrypt_value(other, tomb_bytes(5, 5)));
  }
  // Asked for by id, a damaged tombstone is an error; only the listing and the compaction pass
  // over it.
  EXPECT_EQ(store.get_tombstone(id_of(2)).error().message(), "corrupt tombstone value of 12 bytes in store");
  // A value of eight bytes holds just the ts, here 7, and its generation reads as 1.
  EXPECT_EQ(store.get_tombstone(id_of(3)).value(), (Tombstone{id_of(3), 7, 1}));

  LogCapture logs;
  auto listed = store.list_tombstones().value();
  EXPECT_EQ(listed, (std::vector<Tombstone>{{id_of(1), 500, 4}, {id_of(3), 7, 1}}));
  EXPECT_TRUE(logs.has({"WARN", "skipping unreadable tombstone", "key=" + id_of(2).to_hex(),
                        "corrupt tombstone value of 12 bytes in store"}));
  EXPECT_TRUE(logs.has({"WARN", "skipping unreadable tombstone", "key=" + crypto::to_hex(Bytes(15, 9)),
                        "corrupt tombstone id key of 15 bytes in store"}));
  EXPECT_TRUE(logs.has({"WARN", "skipping unreadable tombstone", "key=" + id_of(4).to_hex(),
                        "no storage key available"}));

  // Compaction still runs past them: the legacy one (ts 7) expires.
  EXPECT_EQ(store.compact_tombstones_at(10, 20).value(), 1u);
  // The cut-off was 20 - 10 = 10, so ts 7 expired and ts 500 stayed.
  EXPECT_EQ(store.list_tombstones().value(), (std::vector<Tombstone>{{id_of(1), 500, 4}}));
  // The damaged row is still in the table: compaction neither removes nor repairs what it cannot
  // read.
  EXPECT_TRUE(store.get_tombstone(id_of(2)).error().message().starts_with("corrupt tombstone value"));
}

TEST_F(NoteStoreTest, CompactionCutsOffAtNowMinusTtlAndKeepsGenerations) {
  LogCapture logs;
  // The arguments are the time to live and then the current time, so the cut-off here and in the
  // last run is 2600000 - 2592000 = 8000.
  EXPECT_EQ(store.compact_tombstones_at(2592000, 2600000).value(), 0u);  // no table yet: creates it
  EXPECT_TRUE(logs.has({"INFO", "tombstone compaction done (generations entries kept)", "removed=0"}));

  // The rows sit exactly on that cut-off, one second after it, and at zero. A tombstone on the
  // cut-off expires, so 8000 goes and 8001 stays.
  put_tombstone_value(id_of(1), tomb_bytes(8000, 3));
  put_tombstone_value(id_of(2), tomb_bytes(8001, 1));
  put_tombstone_value(id_of(3), tomb_bytes(0, 1));
  // Planting a tombstone writes no record in the generations table, so the one that must outlive
  // compaction is set by hand.
  set_deleted_generation(id_of(1), 3);
  // Only the row with ts 0 is at or below a cut-off of 0. Had the difference wrapped round to a
  // huge unsigned number, all three rows would have gone and the count would be 3.
  EXPECT_EQ(store.compact_tombstones_at(2592000, 100).value(), 1u);  // now < ttl: cut-off 0
  EXPECT_EQ(store.compact_tombstones_at(2592000, 2600000).value(), 1u);
  EXPECT_EQ(store.list_tombstones().value(), (std::vector<Tombstone>{{id_of(2), 8001, 1}}));
  EXPECT_EQ(store.deleted_generation(id_of(1)).value(), 3u);

  // The expired deletion still counts: a new document under the id gets gen 4.
  TestNote reborn(id_of(1));
  save(reborn);
  EXPECT_EQ(load(id_of(1))->generation(), 4);
}

}  // namespace
}  // namespace vael::core
