// Damaged blobs into documents that already hold a history. Three peers
// edit a note concurrently and sync now and then; their snapshots, shallow
// snapshots and updates from several versions are the valid inputs. Each
// trial damages one (bit flips, a cut, two blobs spliced, the blocks of an
// update reordered, dropped or repeated, or a change's counter, peer, deps
// or Lamport rewritten and encoded again as a well-formed block) and
// imports it into a fourth peer's document twice, loaded from its snapshot
// (the causal graph still unparsed) and rebuilt from its full history, and
// into an empty document.
//
// Either the import is refused and the document is exactly as it was
// (value, version vectors, frontiers, waiting changes and what it exports),
// or it succeeds and the document reads what a fresh replay of its own
// history reads; both targets come out the same. Valid blobs must import.
//
// By hand: VAEL_IMPORT_FUZZ_SEED=<n> VAEL_IMPORT_FUZZ_TRIALS=<count>.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/encoding/blob_changes.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/tests/note_doc_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

constexpr PeerID kTarget = 4;
const PeerID kPeers[] = {1, 2, 3, kTarget};

void edit(const RuvoDoc& d, std::mt19937_64& rng) {
  const TextHandler text = body(d);
  const std::uint64_t len = text.len_unicode();
  const unsigned what = unsigned(rng() % 10);
  if (what < 6 || len == 0) {
    static const char* const kPieces[] = {"a", "bc", " ", "\xC3\xA9", "\xF0\x9F\x98\x80", "line\n"};
    ASSERT_TRUE(text.insert(rng() % (len + 1), kPieces[rng() % std::size(kPieces)], PosType::Unicode));
  } else if (what < 8) {
    const std::uint64_t n = 1 + rng() % std::min<std::uint64_t>(len, 4);
    ASSERT_TRUE(text.remove(rng() % (len - n + 1), n, PosType::Unicode));
  } else {
    ASSERT_TRUE(meta(d).insert("k" + std::to_string(rng() % 4), RuvoValue::from_i64(std::int64_t(rng() % 100))));
  }
  d.commit();
}

struct Inputs {
  std::vector<Bytes> valid;
  Bytes target_snapshot;
  Bytes target_history;
};

// A concurrent history: three peers edit and pull from one another; the
// target takes part of it and edits on its own.
Inputs make_inputs() {
  std::mt19937_64 rng(7);
  std::vector<RuvoDoc> peers;
  for (PeerID p : {PeerID(1), PeerID(2), PeerID(3)}) peers.push_back(note_doc(p));
  RuvoDoc target = note_doc(kTarget);
  std::vector<VersionVector> versions{{}};
  Inputs in;
  for (int round = 0; round < 60; ++round) {
    RuvoDoc& p = peers[rng() % 3];
    edit(p, rng);
    if (round % 4 == 3) {
      EXPECT_TRUE(pull(peers[rng() % 3], peers[rng() % 3]));
    }
    if (round % 10 == 9) versions.push_back(p.oplog_vv());
    if (round == 30) {
      EXPECT_TRUE(pull(target, peers[0]));
    }
    if (round >= 30 && round % 6 == 0) edit(target, rng);
  }
  for (const RuvoDoc& p : peers) {
    const Frontiers f = doc_core(p).oplog->lock()->frontiers();
    in.valid.push_back(exported(p, ExportMode::snapshot()));
    in.valid.push_back(exported(p, ExportMode::shallow_snapshot(f)));
    in.valid.push_back(exported(p, ExportMode::updates({})));
    in.valid.push_back(updates_since(p, target.oplog_vv()));
    in.valid.push_back(updates_since(p, versions[rng() % versions.size()]));
  }
  in.target_snapshot = exported(target, ExportMode::snapshot());
  in.target_history = exported(target, ExportMode::updates({}));
  return in;
}

std::optional<std::uint64_t> read_leb(const Bytes& b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
    const std::uint8_t x = b[pos++];
    v |= std::uint64_t(x & 0x7F) << shift;
    if (!(x & 0x80)) return v;
  }
  return std::nullopt;
}

void write_leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t x = v & 0x7F;
    v >>= 7;
    out.push_back(v ? x | 0x80 : x);
  } while (v);
}

bool is_updates(const Bytes& blob) { return blob.size() > kBlobHeaderLen && blob[21] == std::uint8_t(EncodeMode::FastUpdates); }

// The blocks of an updates blob (each without its length).
std::vector<Bytes> blocks_of(const Bytes& blob) {
  std::vector<Bytes> out;
  std::size_t pos = kBlobHeaderLen;
  while (pos < blob.size()) {
    auto len = read_leb(blob, pos);
    if (!len || *len > blob.size() - pos) return {};
    out.emplace_back(blob.begin() + std::ptrdiff_t(pos), blob.begin() + std::ptrdiff_t(pos + *len));
    pos += std::size_t(*len);
  }
  return out;
}

Bytes updates_blob(const std::vector<Bytes>& blocks) {
  Bytes out = blob_header(EncodeMode::FastUpdates);
  for (const Bytes& b : blocks) {
    write_leb(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  patch_blob_checksum(out);
  return out;
}

// The blob's changes rewritten: one change's counter, peer, deps or
// Lamport, or one change left out; each change is then its own
// well-formed block, so the damage reaches past the decoders.
std::optional<Bytes> rewrite_changes(const Bytes& blob, std::mt19937_64& rng) {
  RuvoDoc scratch;
  auto log = doc_core(scratch).oplog->lock();
  auto parsed = parse_blob_header(blob);
  if (!parsed) return std::nullopt;
  auto decoded = decode_blob_changes(*log, *parsed);
  if (!decoded || decoded->empty()) return std::nullopt;
  std::vector<Change> changes = std::move(*decoded);
  Change& c = changes[rng() % changes.size()];
  const auto other_peer = [&] { return rng() % 5 == 0 ? PeerID(rng()) : kPeers[rng() % std::size(kPeers)]; };
  const auto nudge = [&](Counter v) { return std::max<Counter>(0, v + Counter(rng() % 7) - 3); };
  switch (rng() % 6) {
    case 0: {
      const Counter to = nudge(c.id.counter);
      for (Op& op : c.ops) op.counter += to - c.id.counter;
      c.id.counter = to;
      break;
    }
    case 1: c.id.peer = other_peer(); break;
    case 2: {
      std::vector<ID> deps = c.deps.ids();
      if (!deps.empty() && rng() % 2) {
        ID& d = deps[rng() % deps.size()];
        if (rng() % 2)
          d.counter = nudge(d.counter);
        else
          d.peer = other_peer();
      } else if (!deps.empty()) {
        deps.erase(deps.begin() + std::ptrdiff_t(rng() % deps.size()));
      } else {
        deps.push_back({other_peer(), Counter(rng() % 40)});
      }
      std::erase_if(deps, [&](const ID& d) { return d.peer == c.id.peer && d.counter != c.id.counter - 1; });
      c.deps = Frontiers::from_ids(deps);
      break;
    }
    case 3: c.lamport = Lamport(rng() % 200); break;
    case 4: changes.erase(changes.begin() + std::ptrdiff_t(&c - changes.data())); break;
    default: std::shuffle(changes.begin(), changes.end(), rng);
  }
  std::vector<Bytes> blocks;
  for (Change& ch : changes) {
    if (ch.id.counter == 0)
      ch.deps = Frontiers::from_ids([&] {
        std::vector<ID> d = ch.deps.ids();
        std::erase_if(d, [&](const ID& x) { return x.peer == ch.id.peer; });
        return d;
      }());
    ChangeStore one(log->arena(), log->config().merge_interval);
    one.insert_change(std::move(ch), false, false, nullptr);
    Bytes out;
    ChangeStore::write_blocks_with_lengths(std::move(one), out);
    Bytes wrapped = blob_header(EncodeMode::FastUpdates);
    wrapped.insert(wrapped.end(), out.begin(), out.end());
    for (Bytes& b : blocks_of(wrapped)) blocks.push_back(std::move(b));
  }
  return updates_blob(blocks);
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng, const std::vector<Bytes>& valid) {
  auto pick = [&](std::size_t n) { return n ? std::size_t(rng() % n) : 0; };
  Bytes blob = seed;
  const std::size_t body = blob.size() - kBlobHeaderLen;
  switch (rng() % 6) {
    case 0:
      for (int i = 0, n = 1 + int(rng() % 3); i < n && body; ++i)
        blob[kBlobHeaderLen + pick(body)] ^= std::uint8_t(1u << (rng() % 8));
      break;
    case 1: blob.resize(kBlobHeaderLen + pick(body + 1)); break;
    case 2: {
      // This blob's front and another's tail.
      const Bytes& other = valid[pick(valid.size())];
      blob.resize(kBlobHeaderLen + pick(body + 1));
      const std::size_t from = kBlobHeaderLen + pick(other.size() - kBlobHeaderLen + 1);
      blob.insert(blob.end(), other.begin() + std::ptrdiff_t(from), other.end());
      break;
    }
    case 3: {
      if (!is_updates(blob)) return mutate(valid[pick(valid.size())], rng, valid);
      std::vector<Bytes> blocks = blocks_of(blob);
      if (blocks.empty()) break;
      const unsigned how = unsigned(rng() % 3);
      if (how == 0) std::shuffle(blocks.begin(), blocks.end(), rng);
      if (how == 1) blocks.erase(blocks.begin() + std::ptrdiff_t(pick(blocks.size())));
      if (how == 2) blocks.push_back(blocks[pick(blocks.size())]);
      // Blocks of another update among these.
      if (rng() % 3 == 0)
        for (Bytes& b : blocks_of(valid[pick(valid.size())]))
          if (rng() % 2) blocks.insert(blocks.begin() + std::ptrdiff_t(pick(blocks.size() + 1)), std::move(b));
      return updates_blob(blocks);
    }
    default:
      if (auto r = rewrite_changes(blob, rng)) return std::move(*r);
      break;
  }
  patch_blob_checksum(blob);
  return blob;
}

struct Outcome {
  bool ok = false;
  RuvoValue value;
  VersionVector vv;
};

// Imports `input` into a target and checks the rule; the outcome for
// comparing the two targets.
Outcome import_into(RuvoDoc& target, const Bytes& input, bool must_take, const std::string& what) {
  const DocImage before = image_of(target);
  auto r = target.import(input);
  if (!r && r.error().kind() != CrdtError::Kind::ImportUpdatesThatDependsOnOutdatedVersion) {
    EXPECT_FALSE(must_take) << what << ": a valid blob was refused: " << r.error().message();
    EXPECT_TRUE(image_of(target) == before) << what << ": refused (" << r.error().message() << ") but changed";
    return {false, note_value(target), target.oplog_vv()};
  }
  // Taken, or taken but for changes built on trimmed history: the
  // document reads what its own history replayed reads.
  RuvoDoc replay;
  auto again = replay.import(exported(target, ExportMode::updates({})));
  EXPECT_TRUE(again) << what << ": its history does not replay";
  EXPECT_EQ(note_value(replay), note_value(target)) << what;
  EXPECT_EQ(replay.oplog_vv(), target.oplog_vv()) << what;
  RuvoDoc reload;
  EXPECT_TRUE(reload.import(exported(target, ExportMode::snapshot()))) << what;
  EXPECT_EQ(note_value(reload), note_value(target)) << what;
  return {true, note_value(target), target.oplog_vv()};
}

TEST(ImportIntoDocumentsFuzz, RefusedBlobsChangeNothingAndTakenOnesReplay) {
  const Inputs in = make_inputs();
  ASSERT_FALSE(HasFailure());
  const char* seed_env = std::getenv("VAEL_IMPORT_FUZZ_SEED");
  const char* trials_env = std::getenv("VAEL_IMPORT_FUZZ_TRIALS");
  const std::uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 57;
  const long trials = trials_env ? std::atol(trials_env) : 400;
  std::mt19937_64 rng(seed);
  long refused = 0, taken = 0;
  for (long trial = 0; trial < trials; ++trial) {
    const Bytes& seed_blob = in.valid[rng() % in.valid.size()];
    const bool keep = rng() % 8 == 0;
    const Bytes input = keep ? seed_blob : mutate(seed_blob, rng, in.valid);
    const std::string what = "seed " + std::to_string(seed) + " trial " + std::to_string(trial);
    RuvoDoc loaded = note_doc(kTarget);
    ASSERT_TRUE(loaded.import(in.target_snapshot));
    RuvoDoc rebuilt = note_doc(kTarget);
    ASSERT_TRUE(rebuilt.import(in.target_history));
    const Outcome a = import_into(loaded, input, keep, what + " snapshot-loaded");
    const Outcome b = import_into(rebuilt, input, keep, what + " full history");
    // And into an empty document, whose snapshot load parses nothing
    // until the replay's export reads every block.
    RuvoDoc empty = note_doc(kTarget);
    import_into(empty, input, keep, what + " empty");
    EXPECT_EQ(a.ok, b.ok) << what;
    EXPECT_EQ(a.value, b.value) << what;
    EXPECT_EQ(a.vv, b.vv) << what;
    (a.ok ? taken : refused) += 1;
    if (a.ok && rng() % 8 == 0) {
      // Still a working document. (Not every export: a taken blob may hold
      // a container of a kind this engine does not know, which the state-
      // only and shallow exports refuse by design.)
      ASSERT_TRUE(body(loaded).insert(0, "!", PosType::Unicode));
      loaded.commit();
      RuvoDoc reload;
      ASSERT_TRUE(reload.import(exported(loaded, ExportMode::snapshot()))) << what;
      EXPECT_EQ(note_value(reload), note_value(loaded)) << what;
    }
    if (HasFailure()) return;
    if (trial % 10000 == 9999) {
      std::printf("import fuzz: seed %llu, %ld trials so far, %ld taken, %ld refused\n", (unsigned long long)seed,
                  trial + 1, taken, refused);
      std::fflush(stdout);
    }
  }
  std::printf("import fuzz: seed %llu, %ld trials, %ld taken, %ld refused\n", (unsigned long long)seed, trials, taken,
              refused);
}

}  // namespace
}  // namespace vael::crdt
