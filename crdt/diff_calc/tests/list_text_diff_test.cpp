// The list and text calculators: kept and rebuilt trackers, reported child
// containers, style anchors, the linear form, and the shallow-document
// rules for positions and deletes.

#include <gtest/gtest.h>

#include "crdt/diff_calc/tests/diff_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using Result = CalcResult;

// Tests the sequence calculators on two levels: through DiffCalculator on a replica's op log, and
// by feeding ops straight to a calculator or tracker to reach cases a normal log does not give.
// The helpers shape, rich_shape and active_ids turn deltas and tracker contents into short
// strings, so a case can list its whole expected result. The expected ids follow from commit
// order, because each inserted element, character or style anchor takes one counter.
constexpr PeerID kA = 1, kB = 2;

// The delta's items as text: "r2", "d1", "i3" (inserted elements).
std::vector<std::string> shape(const SeqDelta& d) {
  std::vector<std::string> out;
  for (const SeqDeltaItem& i : d.items()) {
    if (auto* r = std::get_if<SeqDeltaItem::Retain>(&i.v)) out.push_back("r" + std::to_string(r->retain));
    if (auto* x = std::get_if<SeqDeltaItem::Delete>(&i.v)) out.push_back("d" + std::to_string(x->del));
    if (auto* n = std::get_if<SeqDeltaItem::Insert>(&i.v)) {
      // A range counts its elements; an insert in another form counts as one.
      const auto* range = std::get_if<SliceRange>(&n->insert.values);
      out.push_back("i" + std::to_string(range ? range->atom_len() : 1));
    }
  }
  // Items keep the delta's order, so positions can be read off by adding up the lengths before
  // them.
  return out;
}

TEST(ListDiffCalc, ForwardOnAKeptTrackerReplaysNothingBackwardRebuilds) {
  Replica r(kA);
  r.commit({r.list_insert({RuvoValue::from_i64(1), RuvoValue::from_i64(2)})});
  const VersionVector v1 = r.vv();
  const Frontiers f1 = r.frontiers();
  DiffCalculator keep(RetainMode::Keep);
  // Diffing from the empty version builds the tracker that the next calculation is expected to
  // reuse.
  calc(r, keep, {}, {}, v1, f1);
  // Serves only to compare addresses. The backward diff replaces the tracker, so this pointer must
  // not be followed after that.
  const RichtextTracker* kept = keep.calculator(r.list)->as<ListDiffCalc>()->tracker.get();

  r.commit({r.list_insert({RuvoValue::from_i64(3)}, 1)});
  // The list goes from [1, 2] to [1, 3, 2]: keep one element, insert one. The diff starts at the
  // version where the kept tracker's last calculation ended.
  Result fwd = calc(r, keep, v1, f1, r.vv(), r.frontiers());
  EXPECT_EQ(shape(*raw_of(fwd, r.list)->as_list()), (std::vector<std::string>{"r1", "i1"}));
  EXPECT_EQ(keep.calculator(r.list)->as<ListDiffCalc>()->tracker.get(), kept) << "no rebuild on a forward diff";

  // The source is now the newer version, so the element at index 1 has to be deleted again.
  Result back = calc(r, keep, r.vv(), r.frontiers(), v1, f1);
  EXPECT_EQ(shape(*raw_of(back, r.list)->as_list()), (std::vector<std::string>{"r1", "d1"}));
  EXPECT_NE(keep.calculator(r.list)->as<ListDiffCalc>()->tracker.get(), kept) << "rebuilt over both versions";
}

// The child stands first and last with a plain number between, so three elements are inserted but
// two reports are due. Inside a movable list the same values must give none.
TEST(ListDiffCalc, ReportsContainerValuesOncePerOccurrenceButNotInsideAMovableList) {
  const ContainerID child = ContainerID::normal(kA, 0, ContainerType(ContainerType::Kind::Map));
  for (bool movable : {false, true}) {
    Replica r(kA);
    const RuvoValue v = RuvoValue::from_container(child);
    r.commit({movable ? r.mov_insert({v, RuvoValue::from_i64(0), v}) : r.list_insert({v, RuvoValue::from_i64(0), v})});
    auto log = r.oplog->lock();
    const VersionVector to = log->vv();
    ListDiffCalc l;
    l.start_tracking({});
    const ContainerIdx idx = movable ? r.mov : r.list;
    visit_ops_in_causal_order(idx, log->graph(), to, [&](const VersionVector& before, const RichOp& op) {
      if (!movable) {
        // The calculator gets the version the op was made at, because the op's position refers to
        // the list as it was then.
        l.apply_change(contextual_of(op), &before);
      } else {
        // Movable-list ops are fed to the tracker directly, so the test itself has to move the
        // tracker to the op's version first.
        l.tracker->checkout_to(before, false);
        RichtextTracker::MovedElements moved;
        ASSERT_TRUE(l.tracker->apply_change_ops(moved, nullptr, op.peer, op.lamport, op.op));
      }
    });
    int reported = 0;
    const VersionVector empty;
    const Frontiers none;
    const DiffCalcVersionInfo info{empty, to, none, log->frontiers(), empty};
    // The callback adds one for each report of the child, so a repeated report shows up in the
    // count.
    SeqDelta d = l.calculate_diff(idx, *log, info, [&](const ContainerID& id) { reported += id == child; }, movable);
    EXPECT_EQ(shape(d), (std::vector<std::string>{"i3"}));
    EXPECT_EQ(reported, movable ? 0 : 2);
  }
}

using RElem = RichtextDeltaKind::Elem;

// The rope's items as text: "r3", "d1", "'abc'", "<", ">" (anchors).
std::vector<std::string> rich_shape(const RichtextDeltaRope& rope) {
  std::vector<std::string> out;
  rope.for_each([&](const RElem& e) {
    if (auto* r = std::get_if<RElem::Retain>(&e.v)) {
      out.push_back("r" + std::to_string(r->len));
      return;
    }
    const auto& rep = std::get<RElem::Replace>(e.v);
    if (const TextChunk* t = rep.value.item.text()) {
      // A pure delete comes as a replacement with empty text, so the text is left out and only the
      // "d" item below is written.
      if (t->unicode_len > 0) out.push_back("'" + std::string(t->text()) + "'");
    } else {
      out.push_back(rep.value.item.anchor()->is_start() ? "<" : ">");
    }
    // One element can both insert and delete; the insert is written first, so replacing one entity
    // with "ab" reads "'ab'", "d1".
    if (rep.del > 0) out.push_back("d" + std::to_string(rep.del));
  });
  return out;
}

RawOp style_start(Replica& r, std::uint32_t start, std::uint32_t end) {
  return RawOp{0, r.text, ListOp(ListOp::StyleStart{start, end, InternalString::intern("bold"), RuvoValue::from_bool(true), 1})};
}
RawOp style_end(Replica& r) { return RawOp{0, r.text, ListOp(ListOp::StyleEnd{})}; }

// Anchors count as entities. For a style over 1 to 3 of "abcd" the start goes before "b", and the
// end, behind "a", "<", "b" and "c", lands at entity 4, one more than its text position.
TEST(RichtextDiffCalc, StyleAnchorsLandAtStartAndEndPlusOneInBothForms) {
  struct Case {
    RetainMode mode;
    bool only_the_end;  // the StyleStart lies before the visited range
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {RetainMode::Once, false, {"r1", "<", "r2", ">"}},
      {RetainMode::Keep, false, {"r1", "<", "r2", ">"}},
      {RetainMode::Once, true, {"r4", ">"}},
      {RetainMode::Keep, true, {"r4", ">"}},
  };
  for (const Case& c : cases) {
    Replica r(kA);
    r.commit({r.text_insert("abcd")});  // A:0..3
    VersionVector from = r.vv();
    Frontiers from_f = r.frontiers();
    r.commit({style_start(r, 1, 3), style_end(r)});  // A:4, A:5
    if (c.only_the_end) {
      // Version 5 of this peer covers counters 0 to 4, so the source already holds the start
      // anchor and only A:5 is visited. Retaining "a", "<", "b", "c" gives "r4".
      from = vv_of({{kA, 5}});
      from_f = Frontiers(ID{kA, 4});
    }
    DiffCalculator d(c.mode);
    Result res = calc(r, d, from, from_f, r.vv(), r.frontiers());
    // Stops here when the text has no diff, as the next line follows the pointer.
    ASSERT_NE(raw_of(res, r.text), nullptr);
    EXPECT_EQ(rich_shape(*raw_of(res, r.text)->as_richtext()), c.want)
        << (c.mode == RetainMode::Once ? "linear" : "tracking") << (c.only_the_end ? ", end only" : "");
  }
}

// The op log is empty and the calculator has been given no other op, so the start belonging to
// 5@99 can be found neither in the calculator nor in the log. Both forms are expected to abort
// instead of dropping the anchor.
TEST(RichtextDiffCalc, AStyleEndWhoseStartIsNowhereIsFatal) {
  Replica r(kA);
  auto log = r.oplog->lock();
  const Op end{5, r.text, ListOp(ListOp::StyleEnd{})};
  ContextualOp op;
  // Only borrowed, so `end` has to outlive the contextual op.
  op.borrowed = &end;
  op.peer = 99;
  op.lamport = 5;
  op.end = 1;
  for (DiffRoute route : {DiffRoute::Linear, DiffRoute::Checkout}) {
    RichtextDiffCalc c;
    c.start_tracking({}, route);
    // The death check runs the call in a child process, so the abort does not end the loop over
    // the routes.
    EXPECT_DEATH(c.apply_change(*log, op, nullptr), "Unhandled checkout case");
  }
}

TEST(RichtextDiffCalc, LinearFormJoinsAdjoiningInsertsIntoOneChunk) {
  Replica r(kA);
  r.commit({r.text_insert("ab")});
  r.commit({r.text_insert("cd", 2)});
  r.commit({r.text_delete({kA, 0}, 0, 1)});
  DiffCalculator once(RetainMode::Once);
  // Seen from the empty version, the deleted "a" was never there, so no delete item appears and
  // the two inserts come out as the single chunk "bcd".
  Result res = calc(r, once, {}, {}, r.vv(), r.frontiers());
  ASSERT_EQ(res.second, DiffRoute::Linear);
  EXPECT_EQ(rich_shape(*raw_of(res, r.text)->as_richtext()), (std::vector<std::string>{"'bcd'"}));
}

// Active elements of the tracker by id, in order (the root content left out).
std::vector<std::string> active_ids(const RichtextTracker& t) {
  std::vector<std::string> out;
  for (const FugueSpan& s : t.rope().spans()) {
    // Inactive spans, such as deleted characters, stay in the rope but are not part of the visible
    // text.
    if (!s.status.is_active() || s.id.peer == kPeerIdMax) continue;
    // A span stands for a run of consecutive counters: one starting at 0@1 with length 3 becomes
    // 0@1, 1@1, 2@1.
    for (std::uint32_t k = 0; k < s.content_len(); ++k) out.push_back(ID{s.id.peer, s.id.counter + Counter(k)}.to_string());
  }
  return out;
}

TEST(RichtextDiffCalc, ShallowDocumentsClampPositionsAndDeleteByIdWhenPositionsMiss) {
  Replica r(kA);
  auto log = r.oplog->lock();
  auto text_op = [&](Counter counter, std::string s, std::uint32_t pos) {
    // The characters go into the replica's arena; the op itself holds only a slice and its place
    // there.
    StrAllocation a = r.arena.alloc_str(s);
    ListOp::InsertText t;
    t.slice = a.slice;
    t.unicode_start = a.unicode_start;
    t.unicode_len = a.unicode_len();
    t.pos = pos;
    return Op{counter, r.text, ListOp(t)};
  };
  auto ctx = [](const Op& op, PeerID peer, Lamport lamport) {
    ContextualOp c;
    c.borrowed = &op;
    c.peer = peer;
    c.lamport = lamport;
    // Marks the op as used over its whole length rather than in part.
    c.end = std::uint64_t(op.atom_len());
    return c;
  };
  struct Case {
    bool shallow;
    std::int64_t pos, signed_len;
    std::vector<std::string> want;
  };
  // "XY" (B) before "abc" (A); the delete names A:1.. but positions of a
  // shallow document's old ops may not match the tracker.
  const Case cases[] = {
      {false, 1, 1, {"0@2", "0@1", "1@1", "2@1"}},          // by position: Y goes
      {true, 1, 1, {"0@2", "1@2", "0@1", "2@1"}},           // by id: b goes
      {true, 3, 1, {"0@2", "1@2", "0@1", "2@1"}},           // the position hits: b goes
      {true, 0, -2, {"0@2", "1@2", "0@1"}},                 // reversed, by id: c and b go
  };
  for (const Case& c : cases) {
    RichtextTracker t;
    std::vector<StyleRecord> styles;
    const Op abc = text_op(0, "abc", 0), xy = text_op(0, "XY", 0);
    track_text_op(*log, t, styles, ctx(abc, kA, 0), c.shallow);
    // XY is applied with "abc" already visible. Placed at position 0 it gives X, Y, a, b, c, the
    // order the four cases count their positions in.
    t.checkout_to(vv_of({{kA, 3}}), false);
    track_text_op(*log, t, styles, ctx(xy, kB, 3), c.shallow);
    t.checkout_to(vv_of({{kA, 3}, {kB, 2}}), false);
    // The target id 1@1 is "b", at index 3 of the combined text. Position 1 is "Y", so that case
    // shows whether the position or the id was followed.
    const Op del{5, r.text, ListOp(DeleteSpanWithId{{kA, 1}, {c.pos, c.signed_len}})};
    track_text_op(*log, t, styles, ctx(del, kB, 5), c.shallow);
    EXPECT_EQ(active_ids(t), c.want) << "shallow " << c.shallow << " pos " << c.pos << " len " << c.signed_len;
  }
  // Past the tracker's length: a shallow document places it at the end.
  RichtextTracker t;
  std::vector<StyleRecord> styles;
  const Op far = text_op(0, "z", 0x7FFFFFF0);
  track_text_op(*log, t, styles, ctx(far, kA, 0), true);
  // The span at the very end of the rope is the new one, so the insert went behind the root
  // content.
  ASSERT_EQ(t.rope().spans().back().id.peer, kA);
}

}  // namespace
}  // namespace vael::crdt
