// GCC 12 misjudges memcmp's bound in the byte-vector compare this file's ordered sets or maps instantiate, naming no line of ours (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
// The op-log part of a snapshot: what an encoding holds, what a flush
// rewrites, the store of a version range, and the checks of an import,
// each failing on a snapshot mutated in one way.

#include <gtest/gtest.h>

#include <map>

#include "crdt/kv_store/mem_kv_store.hpp"
#include "crdt/oplog/tests/graph_fixture.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;

// Checks that a stored op log loads back and that a damaged one is refused. entries unpacks an
// encoding into a plain map, a test alters entries in it, build packs the map again and load feeds
// the result to a fresh replica. The key-value encoding is thus rebuilt around each mutation, and
// a refusal comes from what the entries say. History supplies the log most of this starts from:
// P's ops 0 to 5999 and Q's ops 0 and 1. The last test repeats the pattern on an export whose
// early ops were left out.
constexpr PeerID kP = 1, kQ = 2, kR = 3;

using Entries = std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> key_of(std::string_view s) { return {s.begin(), s.end()}; }
// Gives the store key of the block that starts at id, as a vector so that it can index an Entries
// map.
std::vector<std::uint8_t> key_of(ID id) {
  const BlockKey k = block_key(id);
  return {k.begin(), k.end()};
}

// Copies every key and value, so the map stays valid once kv is gone. The import is checked with
// EXPECT because gtest's ASSERT macros return void and do not compile in a function with a result.
Entries entries(const std::vector<std::uint8_t>& bytes) {
  auto kv = MemKvStore::with_defaults();
  EXPECT_TRUE(kv->import_all(SharedBytes(bytes)));
  Entries out;
  auto scan = kv->scan(Bound::unbounded(), Bound::unbounded());
  while (auto e = scan->next())
    out.emplace(std::vector<std::uint8_t>(e->first.span().begin(), e->first.span().end()),
                std::vector<std::uint8_t>(e->second.span().begin(), e->second.span().end()));
  return out;
}

std::vector<std::uint8_t> build(const Entries& es) {
  auto kv = MemKvStore::with_defaults();
  for (const auto& [k, v] : es) kv->set(k, SharedBytes(v));
  auto bytes = kv->export_all();
  EXPECT_TRUE(bytes);
  return {bytes->span().begin(), bytes->span().end()};
}

std::expected<void, CrdtError> load(const std::vector<std::uint8_t>& bytes) {
  Replica r(kP);
  return r.oplog->lock()->load_from_change_store(SharedBytes(bytes));
}

// P typed 6 x 1000 characters (several blocks), Q one change on P's last op.
struct History {
  Replica r{kP};
  History() {
    // Each insert goes in at position 0, yet counters follow commit order: the 'a' run is
    // P:0..999, the 'b' run P:1000..1999, and the 'f' run ends at P:5999.
    for (int i = 0; i < 6; ++i) r.commit({r.text_insert(std::string(1000, char('a' + i)), 0)});
    r.append({r.text_change(kQ, 0, 2, 6000, one(kP, 5999))});
  }
  std::vector<ID> block_keys() {
    std::vector<ID> out;
    for (const auto& [id, b] : r.oplog->lock()->change_store().inner_blocks()) out.push_back(id);
    return out;
  }
};

TEST(OpLogSnapshot, EncodingsAndFlushes) {
  Replica empty(kP);
  const Entries e = entries(empty.snapshot());
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e.contains(key_of("vv")) && e.contains(key_of("fr")));

  History h;
  auto log = h.r.oplog->lock();
  log->change_store().flush_to_kv(log->vv(), log->frontiers());
  auto kv = log->change_store().external_kv();
  // Collects the addresses of the stored values of the first P and Q blocks. Comparing contents
  // would miss a block rewritten with identical bytes; an unchanged address shows that the flush
  // left the value in place.
  auto stored = [&] {
    std::vector<const std::uint8_t*> out;
    std::lock_guard g(kv->mutex);
    for (const ID& id : std::vector<ID>{{kP, 0}, {kQ, 0}}) out.push_back(kv->store->get(key_of(id))->data());
    return out;
  };
  const auto before = stored();
  log->change_store().flush_to_kv(log->vv(), log->frontiers());
  EXPECT_EQ(stored(), before) << "a flush without changes rewrites no block";

  // The store of a version range: equal versions hold no block but all four keys.
  const Entries range = entries(log->change_store().export_from(log->vv(), log->frontiers(), log->vv(), log->frontiers()));
  EXPECT_EQ(range.size(), 4u);
  for (const char* k : {"vv", "fr", "sv", "sf"}) EXPECT_TRUE(range.contains(key_of(k))) << k;
}

TEST(OpLogSnapshot, ImportChecksEveryPart) {
  History h;
  const std::vector<std::uint8_t> good = h.r.snapshot();
  const Entries base = entries(good);
  const std::vector<ID> keys = h.block_keys();
  // The mutations use keys[0] and keys[1] as blocks of P, and removing keys[1] only leaves a gap
  // if P's history spans several blocks.
  ASSERT_GE(keys.size(), 3u);
  // The control: if the unmutated snapshot did not load, the failures below would prove nothing.
  ASSERT_TRUE(load(good));

  // R occurs nowhere in History, so its block is well formed but belongs to a peer the snapshot's
  // version vector does not name.
  Replica other(kR);
  other.commit({other.text_insert("zz")});
  const Entries stray_source = entries(other.snapshot());

  using Mutate = void (*)(Entries&, const std::vector<ID>&, const Entries&);
  // The mutations are captureless lambdas held as function pointers, so the block keys and the
  // stray entries reach them as arguments. In "blocks past vv", for example, the version claims P
  // up to 5000 while P's blocks still run to 6000.
  struct Case {
    const char* name;
    Mutate mutate;
  } cases[] = {
      {"no vv", [](Entries& e, const std::vector<ID>&, const Entries&) { e.erase(key_of("vv")); }},
      {"no fr", [](Entries& e, const std::vector<ID>&, const Entries&) { e.erase(key_of("fr")); }},
      {"undecodable vv", [](Entries& e, const std::vector<ID>&, const Entries&) { e[key_of("vv")] = {0x05}; }},
      {"frontier in no block",
       [](Entries& e, const std::vector<ID>&, const Entries&) { e[key_of("fr")] = one(kP, 9999).encode(); }},
      {"block under another key",
       [](Entries& e, const std::vector<ID>& k, const Entries&) {
         // Taken by value, since the erase on the next line destroys the map's own copy. The block
         // then sits under a counter one higher than the one it starts at.
         auto v = e[key_of(k[1])];
         e.erase(key_of(k[1]));
         e[key_of(ID{kP, k[1].counter + 1})] = v;
       }},
      {"gap", [](Entries& e, const std::vector<ID>& k, const Entries&) { e.erase(key_of(k[1])); }},
      {"blocks past vv",
       [](Entries& e, const std::vector<ID>&, const Entries&) { e[key_of("vv")] = vv_of({{kP, 5000}, {kQ, 2}}).encode(); }},
      {"stray peer",
       [](Entries& e, const std::vector<ID>&, const Entries& s) { e[key_of(ID{kR, 0})] = s.at(key_of(ID{kR, 0})); }},
      {"truncated block",
       [](Entries& e, const std::vector<ID>& k, const Entries&) { e[key_of(k[0])].pop_back(); }},
      {"garbage block",
       [](Entries& e, const std::vector<ID>& k, const Entries&) {
         auto& v = e[key_of(k[0])];
         for (std::size_t i = v.size() / 2; i < v.size(); ++i) v[i] = 0xFF;
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the mutations from adding up.
    Entries e = base;
    c.mutate(e, keys, stray_source);
    auto loaded = load(build(e));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), CrdtError::Kind::DecodeDataCorruptionError) << c.name;
  }
  // These bytes are not a key-value encoding at all, which is reported as DecodeError, while a
  // readable store with bad entries gives DecodeDataCorruptionError.
  auto garbage = load({1, 2, 3, 4, 5});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), CrdtError::Kind::DecodeError);
}

TEST(OpLogSnapshot, ShallowStarts) {
  History h;
  std::vector<std::uint8_t> shallow;
  {
    auto log = h.r.oplog->lock();
    // The version {P: 3000} counts P:0..2999 as left out, so the first op kept is P:3000, and that
    // op is also the start frontier.
    shallow = log->change_store().export_from(vv_of({{kP, 3000}}), one(kP, 3000), log->vv(), log->frontiers());
  }
  {
    Replica r(kP);
    auto log = r.oplog->lock();
    ASSERT_TRUE(log->load_from_change_store(SharedBytes(shallow)));
    EXPECT_EQ(log->graph().shallow_start_frontiers(), one(kP, 3000));
    EXPECT_EQ(log->graph().shallow_start_vv().get(kP), 3000);
    // The root depends on the op just before the start, which is no longer in the log.
    EXPECT_EQ(log->graph().shallow_root_deps(), one(kP, 2999));
    // P keeps 6000 - 3000 = 3000 ops and Q adds its 2.
    EXPECT_EQ(log->op_count()->load(), 3002);
  }
  const Entries base = entries(shallow);
  struct Case {
    const char* name;
    Frontiers sf;
  } bad[] = {{"several ids", Frontiers::from_ids({{kP, 3000}, {kQ, 0}})}, {"not the start", one(kP, 3001)}};
  for (const Case& c : bad) {
    Entries e = base;
    // Only "sf" is replaced; "sv" still says 3000, so the two entries disagree about where the
    // history starts.
    e[key_of("sf")] = c.sf.encode();
    auto loaded = load(build(e));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), CrdtError::Kind::DecodeDataCorruptionError) << c.name;
  }
  // An empty "sv" means a complete history, whatever "sf" says.
  Entries full = entries(h.r.snapshot());
  full[key_of("sv")] = VersionVector().encode();
  full[key_of("sf")] = one(kP, 3000).encode();
  Replica r(kP);
  auto log = r.oplog->lock();
  ASSERT_TRUE(log->load_from_change_store(SharedBytes(build(full))));
  EXPECT_TRUE(log->graph().shallow_start_vv().empty());
  EXPECT_TRUE(log->graph().shallow_start_frontiers().is_empty());
}

}  // namespace
}  // namespace vael::crdt
#pragma GCC diagnostic pop
