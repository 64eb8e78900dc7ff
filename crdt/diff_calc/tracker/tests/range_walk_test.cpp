// The range walk over the insert records of one insertion fragment: each
// record's counters clipped to the query, in record order.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "crdt/diff_calc/tracker/id_index.hpp"

namespace vael::crdt {
namespace {

TEST(InsertRangeWalk, ClipsRecordsToTheQuery) {
  // Records of lengths 2, 3 and 4 from counter 10: 10-11, 12-14, 15-18.
  std::vector<IdToCursorFragment> records;
  for (std::uint32_t len : {2u, 3u, 4u}) records.push_back({IdToCursorFragment::Insert{Index{len, 1}}, len});
  records.push_back({IdToCursorFragment::Insert{Index{9, 1}}, 0});  // a record of length 0
  const InsertPieces pieces = records;
  const auto& held = std::get<std::vector<IdToCursorFragment>>(pieces);
  struct Case {
    Counter low, high;
    std::vector<std::pair<Counter, Counter>> spans;
    std::vector<std::size_t> records;  // which record each span came from
  };
  const Case cases[] = {
      {11, 16, {{11, 12}, {12, 15}, {15, 16}}, {0, 1, 2}},
      {12, 15, {{12, 15}}, {1}},  // touching is not overlapping
      {19, 25, {}, {}},
      {13, 13, {}, {}},  // an empty query
      {0, 100, {{10, 12}, {12, 15}, {15, 19}}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    InsertRangeIter it(pieces, 10, c.low, c.high);
    std::vector<std::pair<Counter, Counter>> spans;
    std::vector<std::size_t> from;
    while (auto p = it.next()) {
      spans.emplace_back(p->start, p->end);
      from.push_back(std::size_t(p->fragment - held.data()));
    }
    EXPECT_EQ(spans, c.spans) << c.low << ".." << c.high;
    EXPECT_EQ(from, c.records) << c.low << ".." << c.high;
    EXPECT_FALSE(it.next().has_value());  // used up stays used up
  }
}

}  // namespace
}  // namespace vael::crdt
