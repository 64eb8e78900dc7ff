// Power cuts at every point of a device's life in its two store files: the
// first start, saves before any pairing, the pairing (the partner stored,
// the storage key kept and every value sealed), sealed saves, and a large
// sync arriving as many imports. The stores run over their real files,
// each write recorded (db::testing::CrashJournal). For each image, as a cut
// leaves the files three ways, two things must hold:
// - each file, opened by the engine alone, holds what the store last
//   acknowledged or what the step in flight was writing, and nothing else;
//   only a file whose creation never finished may be refused (not a
//   database), and only before the first start returned;
// - the program's own start (SyncEngine::open) on those files goes through:
//   a first start cut anywhere starts again as a new device, and after it
//   the identity, every acknowledged save and the partner are there.
//
// VAEL_CRASH_IMAGES=n tries n images instead of the few hundred of CI.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "core/crypto/storage_key.hpp"
#include "core/store/peer/peer_store.hpp"
#include "core/sync/adoption.hpp"
#include "core/sync/engine.hpp"
#include "core/testing/support.hpp"
#include "core/testing/sync_fixture.hpp"
#include "db/testing/crash_journal.hpp"
#include "db/testing/table_digest.hpp"

namespace vael::core {
namespace {

using db::testing::CrashImage;
using db::testing::CrashImageBuilder;
using db::testing::CrashJournal;
using db::testing::digest_tables;
using db::testing::Landing;
using db::testing::RecordingBackend;
using db::testing::TablesDigest;
using vael::testing::TempDir;

// What a store file may open to while a step runs: its content before the
// step, after it, and any the step commits on its way.
struct FileStates {
  TablesDigest after;
  std::vector<TablesDigest> on_the_way;
};

struct Step {
  std::string what;
  size_t start = 0, ack = 0;
  FileStates notes, peers;
  std::map<NoteId, Bytes> saved;  // the notes the step stored, their snapshots as read back
};

struct LifeRun {
  std::shared_ptr<CrashJournal> journal = std::make_shared<CrashJournal>();
  std::vector<Step> steps;
  Bytes identity;                          // the secret key the first start stored
  std::string partner;                     // the peer the pairing stored
  StorageKey key;                          // the storage key the pairing kept
  size_t key_file_at = SIZE_MAX;           // the point from which storage.key is on disk
  uint32_t notes_file = 0, peers_file = 0;  // journal file indexes
};

constexpr int kUnpairedSaves = 5, kSealedSaves = 5, kSyncedNotes = 400, kSyncBatch = 16;

std::string body_text(std::mt19937_64& rng, size_t lines) {
  std::string b;
  for (size_t i = 0; i < lines; ++i) b += fmt::format("line {} of a note, {:016x}\n", i, rng());
  return b;
}

// The device's life, every step acknowledged; each step's digests are
// taken from the live databases, the snapshots read back through the store.
LifeRun live(const std::filesystem::path& dir, uint64_t seed) {
  LifeRun run;
  std::mt19937_64 rng(seed);
  std::optional<NoteStore> notes;
  std::optional<PeerStore> peers;
  const store::BackendWrap wrap = [&](std::string_view file, std::unique_ptr<db::DatabaseBackend> inner) {
    return std::make_unique<RecordingBackend>(std::move(inner), run.journal, file);
  };
  auto digest = [](const auto& store) {
    if (!store) return TablesDigest{};
    auto d = digest_tables(*store->database());
    EXPECT_TRUE(d.has_value());
    return d.value_or(TablesDigest{});
  };
  auto step = [&](std::string what, auto&& body) {
    Step s{std::move(what), run.journal->point(), 0, {}, {}, {}};
    body(s);
    s.ack = run.journal->point();
    s.notes.after = digest(notes);
    s.peers.after = digest(peers);
    for (auto& [id, bytes] : s.saved) bytes = notes->load_snapshot(id).value().value();
    run.steps.push_back(std::move(s));
  };
  auto save = [&](Step& s, std::vector<NoteDoc>& docs) {
    std::vector<NoteGuard> guards;
    std::vector<StoredNote*> ptrs;
    for (auto& d : docs) {
      guards.push_back(notes->lock_note(d.id()));
      ptrs.push_back(&d);
      s.saved[d.id()];
    }
    auto r = notes->save_notes(ptrs, guards);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  // Ids and times from the seed: the same run, the same journal.
  auto next_id = [&] {
    NoteId id;
    for (auto& b : id.bytes) b = uint8_t(rng());
    return id;
  };
  const NoteClock clock = [] { return std::int64_t(1700000000); };
  auto local_note = [&](int i) {
    auto d = NoteDoc::new_note(next_id(), fmt::format("note {}", i), clock).value();
    EXPECT_TRUE(d.set_body(body_text(rng, 20 + rng() % 60)).has_value());
    return d;
  };

  // The first start, as the engine's open makes it: both stores, then the identity.
  step("first start", [&](Step&) {
    notes.emplace(NoteStore::open(dir, CipherCell{}, wrap).value());
    peers.emplace(PeerStore::open(dir, CipherCell{}, wrap).value());
    ASSERT_FALSE(notes->get_meta("secret_key").value().has_value());
    run.identity = Bytes(32);
    for (auto& b : run.identity) b = uint8_t(rng());
    ASSERT_TRUE(notes->set_meta("secret_key", run.identity).has_value());
  });
  run.notes_file = run.journal->file(kNotesFile);
  run.peers_file = run.journal->file(kPeersFile);
  for (int i = 0; i < kUnpairedSaves; ++i)
    step(fmt::format("save {}", i), [&](Step& s) {
      std::vector<NoteDoc> one;
      one.push_back(local_note(i));
      save(s, one);
    });
  // The pairing: the partner stored, the key kept, every plain value sealed.
  run.partner = fmt::format("{:064x}", rng());
  step("store the partner", [&](Step&) {
    ASSERT_TRUE(peers->put(Peer{run.partner, std::string("laptop"), true, 1700000000}).has_value());
  });
  for (auto& b : run.key.bytes) b = uint8_t(rng());
  EXPECT_TRUE(write_storage_key_file(dir, run.key).has_value());
  run.key_file_at = run.journal->point();
  step("seal: the marker", [&](Step&) { ASSERT_TRUE(install_ciphers(*notes, *peers, run.key).has_value()); });
  step("seal: every value", [&](Step& s) {
    ASSERT_TRUE(migrate_both(*notes, *peers).has_value());
    // On its way each store holds its sealed values with the erasure still marked.
    static constexpr uint8_t kPending[] = {'p', 'e', 'n', 'd', 'i', 'n', 'g'}, kOne[] = {'1'};
    s.notes.on_the_way.push_back(digest(notes).with("plaintext_erase", kPending, kOne));
    s.peers.on_the_way.push_back(digest(peers).with("plaintext_erase", kPending, kOne));
  });
  for (int i = 0; i < kSealedSaves; ++i)
    step(fmt::format("sealed save {}", i), [&](Step& s) {
      std::vector<NoteDoc> one;
      one.push_back(local_note(100 + i));
      save(s, one);
    });
  // A large sync: the partner's notes arrive as imports of its snapshots, a
  // window of them per write.
  for (int at = 0; at < kSyncedNotes; at += kSyncBatch)
    step(fmt::format("sync, notes {} to {}", at, at + kSyncBatch - 1), [&](Step& s) {
      std::vector<NoteDoc> window;
      for (int i = at; i < std::min(at + kSyncBatch, kSyncedNotes); ++i) {
        auto theirs = NoteDoc::new_note(next_id(), fmt::format("synced {}", i), clock).value();
        EXPECT_TRUE(theirs.set_body(body_text(rng, 5 + rng() % 200)).has_value());
        theirs.assign_generation(1);
        window.push_back(NoteDoc::from_snapshot(theirs.id(), theirs.export_snapshot().value(), clock).value());
      }
      save(s, window);
    });
  return run;
}

using Allowed = db::testing::StepsAtCut<Step>;

struct Tally {
  size_t images = 0, first_start_images = 0, starts = 0, made_anew = 0, in_flight_opened = 0;
};

// One store file, opened by the engine alone: what it holds must be a state
// the store acknowledged or was writing.
void check_file(const std::optional<std::vector<uint8_t>>& bytes, const Allowed& allowed, FileStates Step::*which,
                const char* name, Tally& tally) {
  SCOPED_TRACE(name);
  if (!bytes) {
    EXPECT_EQ(allowed.acked, nullptr) << "the file is missing after the first start returned";
    return;
  }
  auto backend = std::make_unique<db::MemoryBackend>();
  backend->bytes() = *bytes;
  auto db = db::Database::open(std::move(backend));
  if (!db) {
    ASSERT_EQ(allowed.acked, nullptr) << "refused after the first start returned: " << db.error().message();
    db::MemoryBackend probe;
    probe.bytes() = *bytes;
    EXPECT_EQ(db::probe_backend(probe).value_or(db::FileContent::Missing), db::FileContent::Unfinished)
        << db.error().message();
    return;
  }
  auto got = digest_tables(**db);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<TablesDigest> ok{allowed.acked ? (allowed.acked->*which).after : TablesDigest{}};
  if (allowed.in_flight) {
    ok.push_back((allowed.in_flight->*which).after);
    for (const auto& d : (allowed.in_flight->*which).on_the_way) ok.push_back(d);
  }
  const bool acked = *got == ok.front();
  ASSERT_TRUE(std::find(ok.begin(), ok.end(), *got) != ok.end())
      << "opened to " << got->text() << "; acknowledged: " << (allowed.acked ? allowed.acked->what : "none") << " "
      << ok.front().text() << "; in flight: " << (allowed.in_flight ? allowed.in_flight->what : "none");
  tally.in_flight_opened += !acked;
}

// The program's own start on the image's files; with `go_on`, the device
// is then paired (a partner stored) and written, as a new one would be.
void check_start(const LifeRun& run, size_t point, const CrashImage& image, const Allowed& allowed, bool go_on,
                 Tally& tally) {
  ++tally.starts;
  TempDir tmp("vael_crash");
  const auto dir = tmp.path / "data";
  std::filesystem::create_directories(dir);
  for (auto [index, file] : {std::pair{run.notes_file, kNotesFile}, std::pair{run.peers_file, kPeersFile}}) {
    if (index >= image.size() || !image[index]) continue;
    std::ofstream(dir / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image[index]->data()), std::streamsize(image[index]->size()));
    if (db::probe_file((dir / file).string()) == db::FileContent::Unfinished) ++tally.made_anew;
  }
  const bool key_file = point >= run.key_file_at;
  if (key_file) {
    ASSERT_TRUE(write_storage_key_file(dir, run.key).has_value());
  }
  auto opened = SyncEngine::open(dir);
  ASSERT_TRUE(opened.has_value()) << "the start failed: " << opened.error().message();
  if (allowed.acked) {
    EXPECT_EQ(Bytes(opened->secret_key.begin(), opened->secret_key.end()), run.identity) << "the identity changed";
  }
  EXPECT_EQ(opened->storage_key.has_value(), key_file);
  // Every acknowledged save, and nothing never saved.
  std::map<NoteId, Bytes> want;
  for (const Step& s : run.steps)
    if (s.ack <= point)
      for (auto& [id, bytes] : s.saved) want[id] = bytes;
  const auto listed = opened->note_store.list_note_ids().value();
  std::set<NoteId> unknown(listed.begin(), listed.end());
  for (auto& [id, bytes] : want) {
    unknown.erase(id);
    auto got = opened->note_store.load_snapshot(id);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const bool in_flight = allowed.in_flight && allowed.in_flight->saved.contains(id);
    ASSERT_TRUE(got->has_value()) << "an acknowledged save is missing: " << id.to_hex();
    if (**got != bytes) {
      ASSERT_TRUE(in_flight && **got == allowed.in_flight->saved.at(id)) << "a note changed: " << id.to_hex();
    }
  }
  for (const NoteId& id : unknown) {
    ASSERT_TRUE(allowed.in_flight && allowed.in_flight->saved.contains(id)) << "a note never saved: " << id.to_hex();
    EXPECT_EQ(opened->note_store.load_snapshot(id).value(), allowed.in_flight->saved.at(id));
  }
  const bool partner_acked =
      std::any_of(run.steps.begin(), run.steps.end(), [&](const Step& s) { return s.what == "store the partner" && s.ack <= point; });
  if (partner_acked) {
    auto p = opened->peer_store.get(run.partner);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_TRUE(p->has_value()) << "the partner is gone";
  }
  if (!go_on) return;
  ASSERT_TRUE(opened->peer_store.put(Peer{std::string(64, 'f'), std::nullopt, true, 1}).has_value());
  auto d = NoteDoc::create("after the cut").value();
  auto guard = opened->note_store.lock_note(d.id());
  ASSERT_TRUE(opened->note_store.save_note(d, guard).has_value());
}

// One life after another (a journal holds some 1,000 crash points) until
// `images` images were tried.
TEST(StoreCrashImages, EveryCutOfADevicesLifeStartsWithWhatWasAcknowledged) {
  testing::no_secret_store();
  const size_t images = db::testing::crash_images_to_try(120);
  const bool everything = images > 120;
  Tally tally;
  size_t points_tried = 0, points_total = 0;
  for (uint64_t seed = 5; tally.images < images; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    TempDir tmp("vael_life");
    const LifeRun run = live(tmp.path / "data", seed);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::mt19937_64 rng(seed * 7 + 1);
    const size_t want = (images - tally.images + 2) / 3;
    // The first start's points (all of them when more images are asked
    // for), and a sample of the rest.
    const size_t first_start_end = run.steps.front().ack;
    std::set<size_t> points;
    for (size_t p = 0; p <= first_start_end && (everything || points.size() < want / 4); ++p) points.insert(p);
    if (points.size() < want)
      for (size_t p : run.journal->sample_points(want - points.size(), rng)) points.insert(p);
    std::uniform_int_distribution<size_t> any(0, run.journal->point());
    while (points.size() < std::min(want, run.journal->point() + 1)) points.insert(any(rng));
    points_tried += points.size();
    points_total += run.journal->point() + 1;
    CrashImageBuilder builder(*run.journal);
    for (size_t p : points) {
      const Allowed allowed = db::testing::steps_at_cut(run.steps, p);
      for (Landing l : db::testing::kLandings) {
        SCOPED_TRACE(fmt::format("crash at point {} of {}, {}; acknowledged: {}; in flight: {}", p,
                                 run.journal->point(), db::testing::landing_name(l),
                                 allowed.acked ? allowed.acked->what : "none",
                                 allowed.in_flight ? allowed.in_flight->what : "none"));
        const CrashImage image = builder.build(p, l, rng);
        ++tally.images;
        const bool first_start = allowed.acked == nullptr;
        tally.first_start_images += first_start;
        auto file = [&](uint32_t i) { return i < image.size() ? image[i] : std::nullopt; };
        check_file(file(run.notes_file), allowed, &Step::notes, "notes.nesk", tally);
        check_file(file(run.peers_file), allowed, &Step::peers, "peers.nesk", tally);
        // Every image of the first start is started; of the later ones, whose
        // files the engine has opened above, a third (all of them when more
        // images are asked for).
        if (first_start || everything || tally.images % 3 == 0) check_start(run, p, image, allowed, first_start, tally);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  std::printf("%zu images at %zu of %zu crash points (%zu in the first start, %zu files made anew), %zu files opened "
              "to the step in flight, %zu starts\n",
              tally.images, points_tried, points_total, tally.first_start_images, tally.made_anew,
              tally.in_flight_opened, tally.starts);
  EXPECT_GT(tally.made_anew, 0u);
}

// A first start cut right after its notes file was sized, before its peers
// file held a byte: the next start goes through as a new device, which pairs
// and syncs like any other.
class CutFirstStartTest : public testing::SyncTest {};

TEST_F(CutFirstStartTest, StartsAgainAndPairsAsANewDevice) {
  const auto dir = new_dir();
  std::ofstream(dir / kNotesFile, std::ios::binary) << std::string(4096 * 388, '\0');
  std::ofstream(dir / kPeersFile).flush();
  testing::LogCapture logs;
  auto device = start_at(dir);
  ASSERT_TRUE(device);
  EXPECT_TRUE(logs.has({"WARN", "store file was never finished; made anew", std::string(kNotesFile)}));
  EXPECT_TRUE(logs.has({"generated and stored new secret key"}));
  auto partner = start();
  ASSERT_TRUE(partner);
  pair(*device, *partner);
  const NoteId theirs = put_note(*partner, {"written before the pairing"});
  const NoteId ours = put_note(*device, {"written after the cut"});
  expect_synced(sync(device));
  EXPECT_TRUE(device->note_store().load_snapshot(theirs).value().has_value());
  EXPECT_TRUE(partner->note_store().load_snapshot(ours).value().has_value());
  stop(device);
  stop(partner);
}

}  // namespace
}  // namespace vael::core
