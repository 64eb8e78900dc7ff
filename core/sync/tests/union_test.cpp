/*
 * Checks union_manifests, which lists the ids that two manifests together still hold, ascending
 * and without repeats. An id is in when a note names it and either no tombstone does or its
 * highest note generation is above its highest tombstone generation, with values past i64::MAX
 * counted as i64::MAX. One test uses a table of edge cases, the other compares random manifests
 * with a plain map version of the rule. Both swap the arguments and want the same list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>

#include "core/sync/sync_manifest.hpp"

namespace vael::core {
namespace {

// Sets just the first byte, so equal numbers give equal ids.
NoteId id(std::uint8_t n) {
  NoteId i;
  i.bytes[0] = n;
  return i;
}

struct UnionCase {
  const char* name;
  SyncManifest a, b;
  std::vector<NoteId> expected;
};

TEST(SyncUnion, NotesAgainstTombstones) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A manifest reads {notes, tombstones}, and a tombstone's last number is its generation. A tie
  // is out: 3 > 3 fails, while max(4, 2) = 4 beats 3. Repeats take the highest on each side, so 7
  // beats 6.
  const UnionCase cases[] = {
      {"gen 3 vs tombstone 3: out", {{{id(1), 3}}, {}}, {{}, {{id(1), 50, 3}}}, {}},
      {"gens 4 and 2 vs tombstone 3: in", {{{id(1), 4}}, {{id(1), 50, 3}}}, {{{id(1), 2}}, {}}, {id(1)}},
      {"no gen, tombstone 1: out", {{{id(1), 0}}, {}}, {{}, {{id(1), 9, 1}}}, {}},
      {"no gen, no tombstone: in", {{{id(1), 0}}, {}}, {}, {id(1)}},
      {"tombstone only: out", {{}, {{id(2), 9, 1}}}, {{}, {{id(2), 10, 1}}}, {}},
      {"sorted and unique", {{{id(3), 1}, {id(1), 1}}, {}}, {{{id(2), 1}, {id(1), 2}, {id(3), 1}}, {}},
       {id(1), id(2), id(3)}},
      {"repeated ids count with their highest", {{{id(1), 1}, {id(1), 7}}, {{id(1), 1, 5}, {id(1), 2, 6}}}, {}, {id(1)}},
      // A peer's generation past i64::MAX means i64::MAX, as the store keeps it.
      {"peer gen past i64::MAX vs tombstone i64::MAX: out", {{}, {{id(1), 1, kI64Max}}}, {{{id(1), kMax}}, {}}, {}},
      {"two empty manifests", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(union_manifests(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(union_manifests(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
}


// Random manifests over a few ids, with repeats and generations at the
// edges, against the rule written out with ordered maps.
TEST(SyncUnion, MatchesTheRuleOnRandomManifests) {
  constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t gens[] = {0, 1, 2, 3, 4, kI64Max, std::numeric_limits<std::uint64_t>::max()};
  std::mt19937_64 rng(7);
  // Gives an index from 0 to n - 1; n must not be 0, or n - 1 wraps around.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Every other round each list comes sorted, as the program sends its own.
  auto random_manifest = [&](bool sorted) {
    SyncManifest m;
    // Up to 11 entries share 8 ids, so repeats are common.
    for (std::size_t i = pick(12); i > 0; --i) m.notes.push_back({id(std::uint8_t(pick(8))), gens[pick(7)]});
    for (std::size_t i = pick(12); i > 0; --i) m.tombstones.push_back({id(std::uint8_t(pick(8))), 5, gens[pick(7)]});
    if (sorted) {
      std::sort(m.notes.begin(), m.notes.end(),
                [](const auto& x, const auto& y) { return std::pair(x.id, x.generation) < std::pair(y.id, y.generation); });
      std::sort(m.tombstones.begin(), m.tombstones.end(),
                [](const auto& x, const auto& y) { return std::pair(x.note_id, x.gen) < std::pair(y.note_id, y.gen); });
    }
    return m;
  };
  for (int round = 0; round < 2000; ++round) {
    // Four rounds cover each mix: both sorted, only b, only a, neither.
    const auto a = random_manifest(round % 2 == 0), b = random_manifest(round % 4 < 2);
    std::map<NoteId, std::uint64_t> note_gen, tomb_gen;
    for (const auto* m : {&a, &b}) {
      // operator[] starts a missing id at 0, so a note of generation 0 still gets an entry.
      for (const auto& n : m->notes) note_gen[n.id] = std::max(note_gen[n.id], std::min(n.generation, kI64Max));
      for (const auto& t : m->tombstones) tomb_gen[t.note_id] = std::max(tomb_gen[t.note_id], std::min(t.gen, kI64Max));
    }
    std::vector<NoteId> expected;
    // The map yields ids in ascending order. Asking count first matters: a generation 0 note
    // without a tombstone is in, yet 0 > 0 would drop it.
    for (const auto& [i, g] : note_gen)
      if (!tomb_gen.count(i) || g > tomb_gen[i]) expected.push_back(i);
    ASSERT_EQ(union_manifests(a, b), expected) << "round " << round;
    ASSERT_EQ(union_manifests(b, a), expected) << "round " << round << " (swapped)";
  }
}

}  // namespace
}  // namespace vael::core
