// Sequence ops: slicing text by characters, delete runs cut into atoms and
// melted back, insert adjacency, and the positional merge rule of deletions.

#include <gtest/gtest.h>

#include "crdt/op/list_op.hpp"

namespace vael::crdt {
namespace {

// Appends s to buf and wraps the resulting slice. unicode_len is taken on trust, so the caller
// must pass the number of characters in s, not its bytes.
ListOp text_op(AppendOnlyBytes& buf, std::string_view s, std::uint32_t unicode_len, std::uint32_t unicode_start,
               std::uint32_t pos) {
  ListOp::InsertText t;
  t.slice = buf.push_str(s);
  t.unicode_start = unicode_start;
  t.unicode_len = unicode_len;
  t.pos = pos;
  return t;
}

TEST(ListOp, TextSlicesByCharacters) {
  AppendOnlyBytes buf;
  buf.push_str("xy");  // the op does not start at byte 0
  // The four characters take 1, 2, 3 and 1 bytes. The literal is split before the last letter
  // because b is a hex digit and would otherwise extend the escape.
  ListOp op = text_op(buf, "a\xC3\xA9\xE2\x82\xAC" "b", 4, 10, 20);
  // Characters 1 and 2 begin after one single-byte character, so the byte start is 2 + 1 = 3,
  // while unicode_start and pos each move by one character, to 11 and 21.
  ListOp mid = op.slice(1, 3);
  const auto* t = mid.get_if<ListOp::InsertText>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->slice.as_str(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(t->slice.start(), 3u);
  EXPECT_EQ(t->unicode_len, 2u);
  EXPECT_EQ(t->unicode_start, 11u);
  EXPECT_EQ(t->pos, 21u);
  EXPECT_EQ(op.slice(3, 4).get_if<ListOp::InsertText>()->slice.as_str(), "b");

  // Cut pieces melt back into the whole.
  ListOp joined = op.slice(0, 1);
  ASSERT_TRUE(joined.is_mergeable(mid));
  joined.merge(mid);
  joined.merge(op.slice(3, 4));
  EXPECT_EQ(joined, op);

  // ASCII: bytes are characters.
  ListOp ascii = text_op(buf, "hello", 5, 0, 0);
  EXPECT_EQ(ascii.slice(1, 4).get_if<ListOp::InsertText>()->slice.as_str(), "ell");
}

// The op a covers bytes 0 and 1 at position 5, so a continuation needs byte 2, unicode start 2 and
// position 7. Each rejected row breaks just one of these conditions; the other-buffer row has
// equal text at equal offsets, so only the buffer's identity can tell it apart.
TEST(ListOp, TextMergesOnlyAdjacentBytesOfOneBuffer) {
  AppendOnlyBytes buf, other;
  buf.push_str("abcd");
  other.push_str("abcd");
  auto op = [](BytesSlice slice, std::uint32_t unicode_start, std::uint32_t pos) {
    ListOp::InsertText t;
    // The length must be read before the slice is moved from.
    t.unicode_len = slice.len();
    t.slice = std::move(slice);
    t.unicode_start = unicode_start;
    t.pos = pos;
    return ListOp(t);
  };
  const ListOp a = op(buf.slice(0, 2), 0, 5);
  struct Case {
    const char* name;
    ListOp next;
    bool mergeable;
  } cases[] = {
      {"continues", op(buf.slice(2, 3), 2, 7), true},
      {"bytes not adjacent", op(buf.slice(3, 4), 2, 7), false},
      {"another buffer", op(other.slice(2, 3), 2, 7), false},
      {"position gap", op(buf.slice(2, 3), 2, 8), false},
      {"unicode gap", op(buf.slice(2, 3), 3, 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(a.is_mergeable(c.next), c.mergeable) << c.name;
}

TEST(ListOp, InsertSlicesAndMerges) {
  ListOp ins = ListOp::Insert{{4, 10}, 2};
  EXPECT_EQ(ins.atom_len(), 6u);
  // Cutting at offset 2 shifts both the arena start, 4 to 6, and the position, 2 to 4; the end is
  // 4 + 5 = 9.
  EXPECT_EQ(ins.slice(2, 5), ListOp(ListOp::Insert{{6, 9}, 4}));
  ListOp unknown = ListOp::Insert{SliceRange::unknown(5), 0};
  // An unknown range keeps its marker start when cut; only the length and the position change.
  // Adding the offset to the start would make it look like a known range.
  EXPECT_EQ(unknown.slice(1, 4), ListOp(ListOp::Insert{SliceRange::unknown(3), 1}));

  ListOp a = ListOp::Insert{{4, 10}, 2};
  EXPECT_TRUE(a.is_mergeable(ListOp::Insert{{10, 12}, 8}));
  EXPECT_FALSE(a.is_mergeable(ListOp::Insert{{11, 12}, 8})) << "arena ranges not adjacent";
  EXPECT_FALSE(a.is_mergeable(ListOp::Insert{{10, 12}, 9})) << "positions not adjacent";
  a.merge(ListOp::Insert{{10, 12}, 8});
  EXPECT_EQ(a, ListOp(ListOp::Insert{{4, 12}, 2}));

  // Unknown ranges merge whatever their ends, and grow by the other's length.
  ListOp u = ListOp::Insert{SliceRange::unknown(2), 0};
  // Both ranges start at the marker, so v does not start where u ends and the usual adjacency test
  // would refuse them. Positions must still follow on: 0 + 2 = 2.
  ListOp v = ListOp::Insert{SliceRange::unknown(3), 2};
  ASSERT_TRUE(u.is_mergeable(v));
  u.merge(v);
  EXPECT_EQ(u.atom_len(), 5u);
  EXPECT_TRUE(u.get_if<ListOp::Insert>()->slice.is_unknown());
}

// The position and element id each atom of a run deletes.
struct Atom {
  std::int64_t pos;
  Counter id;
};
// Works out the expected atoms without calling slice. A backward run meets the highest id first,
// because id_start belongs to the lowest position: position 10, length -4 and id 100 give 10/103,
// 9/102, 8/101 and 7/100.
std::vector<Atom> atoms_of(const DeleteSpanWithId& d) {
  std::vector<Atom> out;
  const auto n = std::int64_t(d.span.atom_len());
  for (std::int64_t i = 0; i < n; ++i) {
    if (d.span.signed_len > 0)
      out.push_back({d.span.pos, d.id_start.counter + Counter(i)});
    else
      out.push_back({d.span.pos - i, d.id_start.counter + Counter(n - 1 - i)});
  }
  return out;
}

TEST(DeleteSpan, RunsCutIntoAtomsAndMeltBack) {
  const DeleteSpanWithId runs[] = {
      {{7, 100}, {10, 4}},
      {{7, 100}, {10, -4}},
      {{7, 100}, {0, 1}},
      {{7, 100}, {3, -1}},
  };
  for (const auto& run : runs) {
    const auto expected = atoms_of(run);
    const auto n = run.span.atom_len();
    // Rebuilding starts from atom 0, so the loop merges only from the second atom onwards.
    ListOp rebuilt = ListOp::Delete(run.slice(0, 1));
    for (std::uint64_t i = 0; i < n; ++i) {
      DeleteSpanWithId atom = run.slice(i, i + 1);
      EXPECT_EQ(atom.span.atom_len(), 1u);
      EXPECT_EQ(atom.span.pos, expected[i].pos) << i;
      EXPECT_EQ(atom.id_start.counter, expected[i].id) << i;
      if (i > 0) {
        ASSERT_TRUE(rebuilt.is_mergeable(ListOp::Delete(atom))) << i;
        rebuilt.merge(ListOp::Delete(atom));
      }
    }
    // A run of one atom is checked by position and id alone, which leaves the sign of its cut
    // length open.
    if (n > 1) {
      EXPECT_EQ(rebuilt, ListOp(run));
    }
  }
  // Middle cut of a backward run.
  EXPECT_EQ((DeleteSpanWithId{{7, 100}, {10, -3}}).slice(1, 2), (DeleteSpanWithId{{7, 101}, {9, -1}}));
}

// A single atom has no fixed direction: after a delete at 5, another at 5 makes the run forward
// and one at 4 makes it backward. Longer runs keep their direction, so a backward run ending at 3
// takes a lone atom at 2 but not a forward pair there. Rejected rows leave merged empty, as it is
// not read.
TEST(DeleteSpan, MergeRules) {
  struct Case {
    DeleteSpan a, b;
    bool mergeable;
    DeleteSpan merged;
  } cases[] = {
      {{5, 1}, {5, 1}, true, {5, 2}},
      {{5, 1}, {4, 1}, true, {5, -2}},
      {{5, 1}, {7, 1}, false, {}},
      {{5, 1}, {5, 3}, true, {5, 4}},
      {{5, 1}, {4, -3}, true, {5, -4}},
      {{5, 1}, {5, -3}, false, {}},
      {{5, 3}, {5, 1}, true, {5, 4}},
      {{5, -3}, {2, 1}, true, {5, -4}},
      {{5, 3}, {5, 2}, true, {5, 5}},
      {{5, -3}, {2, -2}, true, {5, -5}},
      {{5, -3}, {2, 2}, false, {}},
      {{5, 3}, {6, 1}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.can_merge(c.b), c.mergeable) << c.a.pos << "," << c.a.signed_len << " + " << c.b.pos << ","
                                                << c.b.signed_len;
    if (c.mergeable) {
      // Merging changes its target, so it works on a copy, and only for accepted rows because a
      // refused merge is fatal.
      DeleteSpan m = c.a;
      m.merge(c.b);
      EXPECT_EQ(m, c.merged);
    }
  }
}

TEST(DeleteSpan, IdsMustContinueAndPeersMatch) {
  const DeleteSpanWithId a{{7, 10}, {5, 1}};
  // A second delete at the same position removes the element that slid in, whose id is one higher.
  // A delete one position lower removes the preceding element, so its id must be one lower, 9
  // after 10.
  EXPECT_TRUE(a.is_mergeable({{7, 11}, {5, 1}}));
  EXPECT_FALSE(a.is_mergeable({{7, 12}, {5, 1}})) << "id gap";
  EXPECT_FALSE(a.is_mergeable({{8, 11}, {5, 1}})) << "other peer";
  EXPECT_TRUE(a.is_mergeable({{7, 9}, {4, 1}})) << "backspace: lower element";
  EXPECT_FALSE(a.is_mergeable({{7, 11}, {4, 1}})) << "backspace needs the lower id";
}

TEST(ListOpDeathTest, IndivisibleAndOutOfRangeSlicesStop) {
  ListOp move = ListOp::Move{1, {2, 3}, 4};
  EXPECT_DEATH(move.slice(0, 2), "cannot be split");
  ListOp ins = ListOp::Insert{{0, 3}, 0};
  // An empty cut is fatal even though offset 2 lies within the three atoms.
  EXPECT_DEATH(ins.slice(2, 2), "outside");
  ListOp a = ListOp::StyleEnd{};
  EXPECT_DEATH(a.merge(ListOp::StyleEnd{}), "does not merge");
  DeleteSpan d{5, 1};
  // After a single delete at 5, only positions 5 and 4 can continue the run, so 9 is fatal.
  EXPECT_DEATH(d.merge({9, 1}), "not adjacent");
}

}  // namespace
}  // namespace vael::crdt
