/*
 * Checks which note ids union_manifests selects from two manifests of notes and tombstones. A
 * table gives both inputs and the expected ids, and each row runs in both argument orders, since
 * the result must not depend on which side is named first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/src/sync/sync_manifest.hpp"

namespace vael::core {
namespace {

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
  // Notes are {id, generation} and tombstones {id, timestamp, generation}. An id is selected when
  // its highest note generation exceeds its highest tombstone generation: 4 and 2 against 3 is in,
  // 3 against 3 is out. Without the cap, the peer generation past i64::MAX would wrongly beat its
  // tombstone.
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

}  // namespace
}  // namespace vael::core
