// Sync along a real editing history: the recorded paper trace (one person
// typing a paper, kept in bench/data) replayed into a leader whose
// increments followers take one by one, and typed by several authors who
// fork from and merge into each other.
//
// The authors type a part of the trace in CI; VAEL_TRACE_AUTHOR_TXNS=<n>
// (0: all of it) and VAEL_TRACE_AUTHOR_SEED=<seed> change that by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "crdt/testing/paper_trace.hpp"
#include "crdt/tests/note_doc_fixture.hpp"
#include "crdt/utils/utf16.hpp"

namespace vael::crdt {
namespace {

using namespace vael::crdt::testing;

const vael::bench::PaperTrace& paper_trace() {
  static const vael::bench::PaperTrace trace = [] {
    std::string why;
    auto t = vael::bench::load_paper_trace(VAEL_SOURCE_DIR "/bench/data/paper.json.gz", why);
    if (!t) ADD_FAILURE() << why;
    return t.value_or(vael::bench::PaperTrace{});
  }();
  return trace;
}

void apply_txn(const TextHandler& text, const std::vector<vael::bench::PaperPatch>& txn) {
  for (const auto& p : txn) {
    if (p.del > 0) {
      ASSERT_TRUE(text.remove(p.pos, p.del, PosType::Unicode));
    }
    if (!p.ins.empty()) {
      ASSERT_TRUE(text.insert(p.pos, p.ins, PosType::Unicode));
    }
  }
}

// Followers that pull the leader's increment every 100 and every 500
// transactions stay at the leader's version and end with its text.
TEST(TraceSync, FollowersTakeEveryIncrementOfTheWholeTrace) {
  const auto& trace = paper_trace();
  ASSERT_EQ(trace.txns.size(), 259778u);
  ASSERT_EQ(trace.end_content.substr(0, 16), "\\documentclass[1");
  RuvoDoc leader = note_doc(1);
  struct Follower {
    RuvoDoc doc;
    std::size_t every;
  };
  Follower followers[] = {{note_doc(2), 100}, {note_doc(3), 500}};
  const TextHandler text = body(leader);
  for (std::size_t i = 0; i < trace.txns.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(apply_txn(text, trace.txns[i]));
    leader.commit();
    for (Follower& f : followers) {
      if ((i + 1) % f.every != 0 && i + 1 != trace.txns.size()) continue;
      ASSERT_TRUE(pull(f.doc, leader)) << "transaction " << i << ", every " << f.every;
      ASSERT_EQ(f.doc.oplog_vv(), leader.oplog_vv()) << "transaction " << i;
    }
  }
  EXPECT_EQ(text.to_string(), trace.end_content);
  for (Follower& f : followers) {
    EXPECT_EQ(body(f.doc).to_string(), trace.end_content) << "every " << f.every;
    EXPECT_TRUE(exports_reload(f.doc));
  }
}

// `authors` people type trace transactions [from, to) into their own
// copies, a run of transactions each before another takes over. Each types
// where their own last edit left off, moved as the trace moves: bursts of
// typing and backspacing stay together however merges shift the text.
// Authors join by loading a snapshot of someone's copy, and now and then
// one takes another's edits.
void type_together(int authors, std::size_t from, std::size_t to, std::uint64_t seed) {
  const auto& trace = paper_trace();
  ASSERT_LE(to, trace.txns.size());
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
  struct Author {
    RuvoDoc doc;
    std::optional<ID> at;       // the character the last edit left the cursor after
    std::int64_t trace_at = 0;  // where that edit left the trace's cursor
  };
  std::vector<Author> people;
  people.push_back({note_doc(1), std::nullopt, 0});
  std::size_t typist = 0;
  std::size_t merges = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (int(people.size()) < authors && (pick(400) == 0 || i + 1 == to)) {
      Author joined{note_doc(PeerID(people.size() + 1)), std::nullopt, 0};
      ASSERT_TRUE(joined.doc.import(exported(people[pick(people.size())].doc, ExportMode::snapshot())));
      people.push_back(std::move(joined));
    }
    if (pick(20) == 0) typist = pick(people.size());
    Author& a = people[typist];
    const TextHandler text = body(a.doc);
    for (const auto& p : trace.txns[i]) {
      const std::int64_t len = std::int64_t(text.len_unicode());
      const std::int64_t here = std::int64_t(position_after(text, a.at)) + (std::int64_t(p.pos) - a.trace_at);
      const std::uint64_t pos = std::uint64_t(std::clamp<std::int64_t>(here, 0, len));
      const std::uint64_t del = std::min(p.del, std::uint64_t(len) - pos);
      if (del > 0) {
        ASSERT_TRUE(text.remove(pos, del, PosType::Unicode));
      }
      if (!p.ins.empty()) {
        ASSERT_TRUE(text.insert(pos, p.ins, PosType::Unicode));
      }
      ASSERT_EQ(text.len_unicode(), std::uint64_t(len) - del + count_unicode(p.ins));
      a.at = cursor_before(text, pos + count_unicode(p.ins));
      a.trace_at = std::int64_t(p.pos + count_unicode(p.ins));
    }
    a.doc.commit();
    if (people.size() > 1 && pick(6) == 0) {
      const std::size_t x = pick(people.size());
      const std::size_t y = (x + 1 + pick(people.size() - 1)) % people.size();
      ASSERT_TRUE(pull(people[x].doc, people[y].doc)) << "transaction " << i << ": author " << x + 1 << " from " << y + 1;
      ++merges;
    }
    if ((i - from) % 1500 == 1499) {
      ASSERT_TRUE(exports_reload(people[pick(people.size())].doc)) << "transaction " << i;
    }
  }
  ASSERT_EQ(int(people.size()), authors);
  EXPECT_GT(merges, (to - from) / 10);
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t x = 0; x < people.size(); ++x)
      for (std::size_t y = 0; y < people.size(); ++y)
        if (x != y) {
          ASSERT_TRUE(pull(people[x].doc, people[y].doc));
        }
  const std::string want = body(people[0].doc).to_string();
  for (std::size_t x = 0; x < people.size(); ++x) {
    EXPECT_EQ(people[x].doc.oplog_vv(), people[0].doc.oplog_vv()) << "author " << x + 1;
    EXPECT_EQ(body(people[x].doc).to_string(), want) << "author " << x + 1;
    EXPECT_TRUE(exports_reload(people[x].doc)) << "author " << x + 1;
  }
}

// The part of the trace the authors type: [from, from + n), n from
// VAEL_TRACE_AUTHOR_TXNS when set (0 for everything from `from` on).
std::pair<std::size_t, std::size_t> author_txns(std::size_t from, std::size_t n) {
  const std::size_t total = paper_trace().txns.size();
  if (const char* env = std::getenv("VAEL_TRACE_AUTHOR_TXNS")) n = std::strtoull(env, nullptr, 10);
  const std::size_t to = n == 0 ? total : std::min(total, from + n);
  return {std::min(from, to), to};
}

std::uint64_t author_seed(std::uint64_t fallback) {
  const char* env = std::getenv("VAEL_TRACE_AUTHOR_SEED");
  return env ? std::strtoull(env, nullptr, 10) : fallback;
}

TEST(TraceSync, TwoAuthorsForkAndMerge) {
  const auto [from, to] = author_txns(50000, 4000);
  type_together(2, from, to, author_seed(2));
}

TEST(TraceSync, ThreeAuthorsForkAndMerge) {
  const auto [from, to] = author_txns(100000, 4000);
  type_together(3, from, to, author_seed(3));
}

}  // namespace
}  // namespace vael::crdt
