// Three note documents edited at once and synced over an unreliable wire:
// update blobs sent from stale versions, snapshots and shallow snapshots,
// delivered late, out of order, twice, cut short or with a flipped byte;
// peers rebuilt now and then from their own snapshot, as the note store
// rebuilds a note at every sync step, so that blobs land in documents whose
// causal graph is still unparsed.
// Beside each peer runs a model of its body as its own edits leave it.
// Damaged blobs are refused and change nothing. A peer whose history came
// trimmed, as a shallow snapshot into its empty document, cannot place ops
// concurrent with its root: such a refusal must be owed to them, and the
// peer then starts over from the sender's whole document. Now and then the
// wire goes quiet: everything arrives, the peers sync until nothing is
// missing, and all three must agree. Their common version then serves as the
// root of shallow snapshots: sent to the others, and taken by a peer rebuilt
// from its own. At the end all three read the same value, whatever each
// exports reloads, and each one's shallow snapshot at the last common root
// loads into a fresh document that reads and exports as its source.
//
// The seeds run as separate tests. A longer run by hand:
//   VAEL_SYNC_SEEDS=<count> VAEL_SYNC_ROUNDS=<rounds> vael_crdt_tests --gtest_filter='ThreePeerSyncByHand.LongRun'
// runs seeds 1..count; VAEL_SYNC_FIRST_SEED=<n> starts at n instead, to rerun one.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/tests/note_doc_fixture.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/testing/log_capture.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

// Pieces that typed text is made of: one- to four-byte characters, an
// emoji sequence joined by ZWJ, a flag, and a letter with a combining mark.
const char* const kPieces[] = {"a", "b", " ", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                               "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
                               "e\xCC\x81", "xyz"};

struct Peer {
  PeerID id;
  RuvoDoc doc;
  std::string model;  // the body, as this peer's own edits and imports leave it
  std::optional<ID> cursor;  // the character this peer types after; none: the start
  std::vector<VersionVector> seen;  // versions it had, for stale sends
};

struct Blob {
  enum class Kind { Updates, Snapshot, Shallow, ShallowAtCommon };
  int to;
  Bytes bytes;
  Kind kind = Kind::Updates;
  int from = 0;
  VersionVector sender_vv;  // the sender's version when it sent the blob
};

class Exchange {
 public:
  struct Counts {
    std::uint64_t refusals = 0;  // by a trimmed history
    std::uint64_t restarts = 0;  // peers that started over
  };

  explicit Exchange(std::uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 3; ++i) peers_[i].id = PeerID(100 + i), peers_[i].doc = note_doc(PeerID(100 + i));
  }

  void run(int rounds) {
    for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      const unsigned action = pick(100);
      if (action < 45)
        edit(peers_[pick(3)]);
      else if (action < 70)
        send();
      else if (action < 93)
        deliver();
      else
        rebuild(peers_[pick(3)]);
      if (round % 300 == 299) {
        ASSERT_TRUE(exports_reload(peers_[pick(3)].doc));
      }
      if (round % kQuietEvery == kQuietEvery / 2) quiet();
    }
    if (::testing::Test::HasFatalFailure()) return;
    settle();
  }

  const Counts& counts() const { return counts_; }

 private:
  static constexpr int kQuietEvery = 200;

  unsigned pick(unsigned n) { return unsigned(rng_() % n); }

  std::string typed(std::size_t pieces) {
    std::string s;
    for (std::size_t i = 0; i < pieces; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  static std::size_t byte_at(const std::string& s, std::uint64_t unicode_pos) {
    return *unicode_to_utf8_offset(s, unicode_pos);
  }

  static void insert(Peer& p, std::uint64_t pos, const std::string& s) {
    ASSERT_TRUE(body(p.doc).insert(pos, s, PosType::Unicode));
    p.model.insert(byte_at(p.model, pos), s);
  }

  static void remove(Peer& p, std::uint64_t pos, std::uint64_t n) {
    ASSERT_TRUE(body(p.doc).remove(pos, n, PosType::Unicode));
    const std::size_t from = byte_at(p.model, pos);
    p.model.erase(from, byte_at(p.model, pos + n) - from);
  }

  void edit(Peer& p) {
    const TextHandler text = body(p.doc);
    const std::uint64_t len = count_unicode(p.model);
    const unsigned what = pick(100);
    if (what < 60) {
      // Typing and backspacing at a cursor that follows the text through
      // merges: runs of consecutive ids that later deletions cross, over
      // commits, merges and the cuts of stale increments.
      const std::uint64_t at = position_after(text, p.cursor);
      std::uint64_t end = at;
      if (pick(2) != 0 || at == 0) {
        const std::string s = typed(1 + pick(2));
        insert(p, at, s);
        end = at + count_unicode(s);
      } else {
        const std::uint64_t n = std::min<std::uint64_t>(at, 1 + pick(6));
        remove(p, at - n, n);
        end = at - n;
      }
      p.cursor = cursor_before(text, end);
    } else if (what < 75 || len == 0) {
      // Now and then a long paste, so that long deletes have text to take.
      const std::uint64_t pos = pick(unsigned(len + 1));
      insert(p, pos, typed(pick(15) == 0 ? 2000 + pick(4000) : 1 + pick(8)));
    } else if (what < 90) {
      const std::uint64_t n = len > 5000 && pick(4) == 0 ? 5001 + pick(unsigned(len - 5000)) : 1 + pick(unsigned(std::min<std::uint64_t>(len, 12)));
      const std::uint64_t pos = pick(unsigned(len - n + 1));
      remove(p, pos, n);
    } else {
      const std::string key = "k" + std::to_string(pick(5));
      RuvoValue v;
      switch (pick(4)) {
        case 0: v = RuvoValue::from_i64(std::int64_t(rng_() % 1000) - 500); break;
        case 1: v = RuvoValue::from_string(typed(1 + pick(5))); break;
        case 2: v = RuvoValue::from_list({RuvoValue::from_i64(pick(9)), RuvoValue::from_string(typed(2))}); break;
        default: v = RuvoValue::from_map(ValueMap{{"n", RuvoValue::from_map(ValueMap{{"x", RuvoValue::from_bool(true)}})}});
      }
      if (pick(6) == 0) {
        ASSERT_TRUE(meta(p.doc).remove(key));
      } else {
        ASSERT_TRUE(meta(p.doc).insert(key, v));
        EXPECT_EQ(meta(p.doc).get_value_of_key(key), v);
      }
    }
    p.doc.commit();
    ASSERT_EQ(text.to_string(), p.model) << "peer " << p.id;
  }

  // Peer a sends b what a has beyond a version of b's: its latest (as a
  // sync session asks), one it had earlier, or the empty one.
  void send() {
    const int a = int(pick(3));
    const int b = (a + 1 + int(pick(2))) % 3;
    const Peer& to = peers_[b];
    VersionVector from;
    const unsigned which = pick(10);
    if (which < 6)
      from = to.doc.oplog_vv();
    else if (which < 9 && !to.seen.empty())
      from = to.seen[pick(unsigned(to.seen.size()))];
    // Now and then the whole document instead: its snapshot, or a shallow
    // snapshot of its latest version or of the last common one.
    Blob blob{b, {}, Blob::Kind::Updates, a, peers_[a].doc.oplog_vv()};
    const unsigned kind = pick(10);
    if (kind < 6) {
      blob.bytes = updates_since(peers_[a].doc, from);
    } else if (kind < 8) {
      blob.kind = Blob::Kind::Snapshot;
      blob.bytes = exported(peers_[a].doc, ExportMode::snapshot());
    } else if (kind == 8 && common_) {
      blob.kind = Blob::Kind::ShallowAtCommon;
      blob.bytes = exported(peers_[a].doc, ExportMode::shallow_snapshot(*common_));
    } else {
      const Frontiers latest = doc_core(peers_[a].doc).oplog->lock()->frontiers();
      blob.kind = Blob::Kind::Shallow;
      blob.bytes = exported(peers_[a].doc, ExportMode::shallow_snapshot(latest));
    }
    if (pick(10) == 0) wire_.push_back(blob);
    wire_.push_back(std::move(blob));
  }

  void deliver() {
    if (wire_.empty()) return;
    const std::size_t i = pick(unsigned(wire_.size()));
    Blob blob = wire_[i];
    if (pick(5) != 0) wire_.erase(wire_.begin() + std::ptrdiff_t(i));  // else it arrives again later
    Peer& p = peers_[blob.to];
    const unsigned damage = pick(20);
    if (damage < 2) {
      if (damage == 0)
        blob.bytes.resize(pick(unsigned(blob.bytes.size())));
      else
        blob.bytes[16 + pick(unsigned(blob.bytes.size() - 16))] ^= std::uint8_t(1 + pick(255));
      const RuvoValue before = note_value(p.doc);
      const VersionVector vv = p.doc.oplog_vv();
      EXPECT_FALSE(p.doc.import(blob.bytes)) << "a damaged blob was taken";
      EXPECT_EQ(note_value(p.doc), before);
      EXPECT_EQ(p.doc.oplog_vv(), vv);
      return;
    }
    take(p, blob);
  }

  // An undamaged blob imports, except into a trimmed history that cannot
  // place what it brings: ops concurrent with the receiver's shallow root.
  // The receiver then starts over from the sender's whole document.
  void take(Peer& p, const Blob& blob) {
    const bool shallow = is_shallow(p.doc);
    const bool may_refuse = shallow && brings_ops_before_root(p, blob);
    std::optional<DocImage> before;
    if (may_refuse) before = image_of(p.doc);
    auto r = p.doc.import(blob.bytes);
    if (!r && shallow && r.error().kind() == CrdtError::Kind::ImportUpdatesThatDependsOnOutdatedVersion) {
      ++counts_.refusals;
      ASSERT_TRUE(may_refuse) << "peer " << p.id << " refused as outdated a " << kind_name(blob)
                              << " blob whose every op builds on its shallow root";
      // Nothing could be placed: the document is as it was. Otherwise the
      // part that builds on the root stays, as the refusal reports.
      if (p.doc.oplog_vv() == before->oplog_vv) {
        EXPECT_TRUE(image_of(p.doc) == *before) << "peer " << p.id;
      }
      took_import(p);
      if (!is_shallow(peers_[blob.from].doc)) start_over(p, peers_[blob.from]);
      return;
    }
    ASSERT_TRUE(r) << "peer " << p.id << " refused a " << kind_name(blob) << " blob: " << r.error().message();
    took_import(p);
  }

  static const char* kind_name(const Blob& blob) {
    switch (blob.kind) {
      case Blob::Kind::Updates: return "updates";
      case Blob::Kind::Snapshot: return "snapshot";
      case Blob::Kind::Shallow: return "shallow snapshot";
      case Blob::Kind::ShallowAtCommon: return "shallow snapshot at the common root";
    }
    return "?";
  }

  // Whether the blob holds an op the receiver lacks whose causal past does
  // not hold the receiver's shallow start: per peer the first op it lacks
  // tells, as each later op of that peer has the earlier in its past. The
  // past is read off the sender's graph, not the receiver's.
  bool brings_ops_before_root(const Peer& to, const Blob& blob) {
    const PersistentVersionVector start = doc_core(to.doc).oplog->lock()->graph().shallow_start_vv();
    const VersionVector have = to.doc.oplog_vv();
    auto log = doc_core(peers_[blob.from].doc).oplog->lock();
    for (const auto& [peer, end] : blob.sender_vv) {
      const Counter first = have.get(peer);
      if (first >= end) continue;
      auto past = log->graph().vv_of_id(ID{peer, first});
      if (!past) continue;
      past->insert(peer, first);  // without the op itself
      bool holds_start = true;
      start.for_each([&](PeerID q, Counter c) { holds_start = holds_start && past->get(q) >= c; });
      if (!holds_start) return true;
    }
    return false;
  }

  // A fresh document takes the sender's snapshot, then what the old one
  // held beyond it: nothing of either is lost. What the old one held before
  // its root it cannot give; the other whole documents may. If none has it
  // all, the peer keeps its old document rather than lose its own ops and
  // type under their ids again.
  void start_over(Peer& p, const Peer& from) {
    RuvoDoc fresh = note_doc(p.id);
    auto r = fresh.import(exported(from.doc, ExportMode::snapshot()));
    ASSERT_TRUE(r) << "peer " << p.id << " cannot load the snapshot of " << from.id << ": " << r.error().message();
    ASSERT_TRUE(pull(fresh, p.doc)) << "peer " << p.id;
    for (const Peer& q : peers_)
      if (&q != &p && &q != &from && !is_shallow(q.doc)) {
        ASSERT_TRUE(pull(fresh, q.doc)) << "peer " << p.id;
      }
    const VersionVector had = p.doc.oplog_vv(), got = fresh.oplog_vv();
    for (const auto& [peer, c] : had)
      if (got.get(peer) < c) return;
    ++counts_.restarts;
    ASSERT_FALSE(is_shallow(fresh));
    if (doc_core(fresh).oplog->lock()->pending_changes().empty()) {
      const VersionVector got = fresh.oplog_vv();
      for (const VersionVector& had : {p.doc.oplog_vv(), from.doc.oplog_vv()})
        for (const auto& [peer, c] : had) EXPECT_GE(got.get(peer), c) << "peer " << p.id;
    }
    p.doc = std::move(fresh);
    took_import(p);
  }

  // The note store's way: a new document from the stored snapshot. Now and
  // then from its own shallow snapshot at the last common root instead.
  void rebuild(Peer& p) {
    const bool trimmed = common_ && pick(3) == 0;
    const Bytes snapshot =
        exported(p.doc, trimmed ? ExportMode::shallow_snapshot(*common_) : ExportMode::snapshot());
    RuvoDoc fresh = note_doc(p.id);
    auto r = fresh.import(snapshot);
    ASSERT_TRUE(r) << "peer " << p.id << " cannot reload its " << (trimmed ? "shallow " : "")
                   << "snapshot: " << r.error().message();
    ASSERT_EQ(note_value(fresh), note_value(p.doc)) << "peer " << p.id << (trimmed ? " from its shallow snapshot" : "");
    ASSERT_EQ(fresh.oplog_vv(), p.doc.oplog_vv()) << "peer " << p.id;
    p.doc = std::move(fresh);
  }

  void took_import(Peer& p) {
    p.model = body(p.doc).to_string();
    p.seen.push_back(p.doc.oplog_vv());
    if (p.seen.size() > 20) p.seen.erase(p.seen.begin());
  }

  // Everything still on the wire arrives undamaged, then the peers sync
  // pairwise until nothing is missing anywhere. One peer at least keeps its
  // whole history (the first to have any did), so a trimmed one refused
  // along the way starts over from it.
  void sync_all() {
    std::vector<Blob> wire = std::move(wire_);
    wire_.clear();
    for (const Blob& blob : wire) {
      take(peers_[blob.to], blob);
      if (::testing::Test::HasFatalFailure()) return;
    }
    auto same = [&] {
      for (const Peer& p : peers_)
        if (!(p.doc.oplog_vv() == peers_[0].doc.oplog_vv())) return false;
      return true;
    };
    for (int pass = 0; pass < 4 && (pass < 2 || !same()); ++pass)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
          if (a == b) continue;
          take(peers_[a], Blob{a, updates_since(peers_[b].doc, peers_[a].doc.oplog_vv()), Blob::Kind::Updates, b,
                               peers_[b].doc.oplog_vv()});
          if (::testing::Test::HasFatalFailure()) return;
        }
    const RuvoValue want = note_value(peers_[0].doc);
    for (Peer& p : peers_) {
      ASSERT_EQ(p.doc.oplog_vv(), peers_[0].doc.oplog_vv()) << "peer " << p.id;
      ASSERT_EQ(note_value(p.doc), want) << "peer " << p.id;
      ASSERT_TRUE(doc_core(p.doc).oplog->lock()->pending_changes().empty()) << "peer " << p.id;
    }
  }

  // A quiet point: once all agree, their version is the next common root.
  void quiet() {
    SCOPED_TRACE("quiet point");
    sync_all();
    if (::testing::Test::HasFatalFailure()) return;
    for (Peer& p : peers_) took_import(p);
    const Frontiers at = doc_core(peers_[0].doc).oplog->lock()->frontiers();
    if (!at.is_empty()) common_ = at;
  }

  void settle() {
    sync_all();
    if (::testing::Test::HasFatalFailure()) return;
    for (Peer& p : peers_) {
      EXPECT_TRUE(exports_reload(p.doc)) << "peer " << p.id;
      if (common_) expect_shallow_round_trip(p);
    }
  }

  // The peer's shallow snapshot at the last common root, in a fresh
  // document: the same value and version, and exports that load as the
  // source's do, its own shallow snapshot among them.
  void expect_shallow_round_trip(const Peer& p) {
    const Bytes shallow = exported(p.doc, ExportMode::shallow_snapshot(*common_));
    RuvoDoc copy = note_doc(p.id);
    auto r = copy.import(shallow);
    ASSERT_TRUE(r) << "peer " << p.id << " shallow snapshot refused: " << r.error().message();
    EXPECT_EQ(note_value(copy), note_value(p.doc)) << "peer " << p.id;
    EXPECT_EQ(copy.oplog_vv(), p.doc.oplog_vv()) << "peer " << p.id;
    EXPECT_EQ(doc_core(copy).oplog->lock()->frontiers(), doc_core(p.doc).oplog->lock()->frontiers()) << "peer " << p.id;
    EXPECT_TRUE(exports_reload(copy)) << "peer " << p.id;
    // Blocks may fall otherwise than in the source, so the bytes may differ;
    // what they load may not.
    RuvoDoc again = note_doc(p.id);
    auto r2 = again.import(exported(copy, ExportMode::shallow_snapshot(*common_)));
    ASSERT_TRUE(r2) << "peer " << p.id << " shallow snapshot of the copy refused: " << r2.error().message();
    EXPECT_EQ(note_value(again), note_value(p.doc)) << "peer " << p.id;
    EXPECT_EQ(again.oplog_vv(), p.doc.oplog_vv()) << "peer " << p.id;
  }

  std::mt19937_64 rng_;
  std::array<Peer, 3> peers_;
  std::vector<Blob> wire_;
  std::optional<Frontiers> common_;  // the version all agreed on at the last quiet point
  Counts counts_;
};

class ThreePeerSync : public ::testing::TestWithParam<std::uint64_t> {};

// None of it is news for a program that installs no log filter: no line
// at info.
TEST_P(ThreePeerSync, ConvergesOverAnUnreliableWire) {
  vael::testing::LogCapture log("info");
  Exchange(GetParam()).run(800);
  EXPECT_EQ(log.count(" INFO "), 0u) << log.matching({" INFO "}).front();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ThreePeerSync, ::testing::Values(1, 2, 3, 4));

TEST(ThreePeerSyncByHand, LongRun) {
  const char* seeds = std::getenv("VAEL_SYNC_SEEDS");
  const char* rounds = std::getenv("VAEL_SYNC_ROUNDS");
  if (!seeds || !rounds) GTEST_SKIP() << "set VAEL_SYNC_SEEDS and VAEL_SYNC_ROUNDS";
  const std::uint64_t count = std::strtoull(seeds, nullptr, 10);
  const char* first_seed = std::getenv("VAEL_SYNC_FIRST_SEED");
  const std::uint64_t first = first_seed ? std::strtoull(first_seed, nullptr, 10) : 1;
  std::uint64_t refusals = 0, restarts = 0;
  for (std::uint64_t seed = first; seed < first + count && !HasFatalFailure(); ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Exchange exchange(1000 + seed);
    exchange.run(std::atoi(rounds));
    refusals += exchange.counts().refusals;
    restarts += exchange.counts().restarts;
  }
  std::printf("seeds %llu..%llu: %llu refusals by a trimmed history, %llu peers started over\n",
              (unsigned long long)first, (unsigned long long)(first + count - 1), (unsigned long long)refusals,
              (unsigned long long)restarts);
}

}  // namespace
}  // namespace vael::crdt
