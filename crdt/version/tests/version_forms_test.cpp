// Diagnostic forms of versions.

#include <gtest/gtest.h>

#include "crdt/common/tests/form_checks.hpp"
#include "crdt/version/frontiers.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {
namespace {

TEST(VersionForms, CompactAndAlternate) {
  VersionVector vv;
  // Peer 12 is C in hexadecimal, so the check with HexMode::Upper can tell whether the option
  // reached the key; 6 reads the same in both bases.
  vv.set_max(12, 6);
  struct Case {
    std::string compact, alternate;
  };
  // The alternate layout puts nested pieces on lines of their own, indented by four spaces and
  // closed by a comma. A span such as 0~5 or an id such as 5@12 stays in one piece.
  const Case cases[] = {
      {to_debug(VersionVector()), to_debug(VersionVector(), FmtOptions{true})},
      {to_debug(vv), to_debug(vv, FmtOptions{true})},
      {to_debug(Frontiers()), to_debug(Frontiers(), FmtOptions{true})},
      {to_debug(Frontiers::from_ids({ID{12, 5}})), to_debug(Frontiers::from_ids({ID{12, 5}}), FmtOptions{true})},
      {to_debug(IdSpan{1, {0, 5}}), to_debug(IdSpan{1, {0, 5}}, FmtOptions{true})},
  };
  // Row i holds the texts expected for cases[i], so the two tables must keep the same length and
  // order.
  const Case want[] = {
      {"VersionVector({})", "VersionVector({})"},
      {"VersionVector({12: 6})", "VersionVector(\n    {\n        12: 6,\n    },\n)"},
      {"Frontiers([])", "Frontiers([])"},
      {"Frontiers([5@12])", "Frontiers(\n    [\n        5@12,\n    ],\n)"},
      {"IdSpan { peer: 1, counter: 0~5 }", "IdSpan {\n    peer: 1,\n    counter: 0~5,\n}"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].compact, want[i].compact);
    EXPECT_EQ(cases[i].alternate, want[i].alternate);
  }
  // Peers and counters follow the hexadecimal option; ids inside Frontiers do not.
  EXPECT_EQ(to_debug(vv, FmtOptions{false, HexMode::Upper}), "VersionVector({C: 6})");
  // In hexadecimal this id would read a@ff; it has to stay decimal.
  EXPECT_EQ(to_debug(Frontiers::from_ids({ID{255, 10}}), FmtOptions{false, HexMode::Lower}), "Frontiers([10@255])");
  // The empty ones are one piece in every layout, nested too.
  EXPECT_EQ(to_debug(std::vector<Frontiers>{Frontiers()}, FmtOptions{true}), "[\n    Frontiers([]),\n]");
  EXPECT_EQ(to_debug(VersionVector(), FmtOptions{true, HexMode::Lower}), "VersionVector({})");
  // The vector needs an entry here: an empty one is written by a single call, which leaves just
  // one write to fail.
  testing::expect_stops_at_every_failing_write(vv, FmtOptions{true});
}

}  // namespace
}  // namespace vael::crdt
