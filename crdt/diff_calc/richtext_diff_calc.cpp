/*
 * Computes the rich-text delta between two versions of a text container. start_tracking picks one
 * of two forms, apply_change feeds ops into it, and calculate_diff reads the result. The linear
 * form edits the delta directly, while the tracking form replays ops into a tracker whose
 * difference push_tracker_item converts piece by piece. Tracker anchors name their style by index
 * into a separate style list, so the two must be replaced together. When history starts at a
 * trimmed root, the tracker is first seeded from that root's state.
 */
#include "crdt/diff_calc/richtext_diff_calc.hpp"

#include <algorithm>
#include <map>

#include "crdt/delta/delta_compose.hpp"
#include "crdt/diff_calc/list_diff_calc.hpp"
#include "crdt/oplog/dag/iter.hpp"
#include "crdt/state/container_state.hpp"
#include "crdt/state/doc_state/shallow_root_state.hpp"
#include "crdt/state/richtext_container_state.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

using RElem = RichtextDeltaKind::Elem;

// Fatal on content that is not a list op, so callers can go straight to testing which kind of list
// op it is.
const ListOp& text_op(const ContextualOp& op) {
  const ListOp* l = op.op().content.as_list();
  if (!l) vael::fatal("internal error: entered unreachable code");
  return *l;
}

RichDeltaValue anchor_value(StyleOpRef style, AnchorType type) {
  return RichDeltaValue{RichtextRopeItem{StyleAnchor{std::move(style), type}}};
}

// A refusal does not stop the replay. The flag is only ever set here, not cleared, so one refused
// op marks the whole feed for a caller that supplied it.
void warn_refused(const ContextualOp& op, const CrdtError& e) {
  if (op.refused) *op.refused = true;
  VAEL_WARN(kDiffCalcTarget, "tracker refused a text op", {"id", ID{op.peer, op.op().counter}.to_string()},
            {"error", e.message()});
}

// Deletes the n elements whose ids start at `target` wherever the tracker
// holds them: positions of ops older than a trimmed root need not match the
// tracker, ids do.
void delete_by_id(RichtextTracker& tracker, ID op_id, ID target, std::uint32_t n, bool reversed,
                  const ContextualOp& op) {
  // A piece of the target range found in one span: its first target counter, its position among
  // active elements, and its length.
  struct Run {
    Counter counter;
    std::uint32_t pos, len;
  };
  std::vector<Run> runs;
  std::uint32_t active = 0;
  const Counter t_end = target.counter + Counter(n);
  for (const FugueSpan& s : tracker.rope().spans()) {
    const std::uint32_t len = s.content_len();
    // An inactive span takes up no position and has nothing left to delete, so it is passed over
    // without advancing `active`.
    if (!s.status.is_active()) continue;
    const ID sid = s.real_id ? ID{s.real_id->peer, s.real_id->counter} : s.id.id();
    if (sid.peer == target.peer) {
      // Cuts the span to the target range. With targets 5..8 (t_end 9) and a span of counters 3..6
      // starting at position 10, lo is 5 and hi is 7, giving the run {5, 12, 2}.
      const Counter lo = std::max(sid.counter, target.counter), hi = std::min(sid.counter + Counter(len), t_end);
      if (lo < hi) runs.push_back({lo, active + std::uint32_t(lo - sid.counter), std::uint32_t(hi - lo)});
    }
    active += len;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.pos < b.pos; });
  auto del = [&](Counter op_counter, const Run& r, std::uint32_t pos) {
    auto res = tracker.delete_range(ID{op_id.peer, op_counter}, ID{target.peer, r.counter}, pos, r.len, reversed);
    if (!res) warn_refused(op, res.error());
  };
  // Forward, the op's atom k deletes target k, so both counters share one offset. Each deletion
  // moves what follows to the left: after a run of 3 at position 2, a run recorded at 8 is deleted
  // at 5.
  if (!reversed) {
    std::uint32_t deleted = 0;
    for (const Run& r : runs) {
      del(op_id.counter + (r.counter - target.counter), r, r.pos >= deleted ? r.pos - deleted : 0);
      deleted += r.len;
    }
  } else {
    // Reversed, the op's first atom deletes the last target. For n = 5, a run at target offset 1
    // of length 2 gets op offset 5 - 1 - 2 = 2. Going from the back leaves the positions of the
    // remaining runs valid, so none is corrected.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
      del(op_id.counter + Counter(n - std::uint32_t(it->counter - target.counter) - it->len), *it, it->pos);
  }
}

// Whether the n elements from position p carry ids target.counter.. in order.
bool targets_at(const RichtextTracker& tracker, ID target, std::uint32_t p, std::uint32_t n) {
  std::uint32_t active = 0;
  Counter c = target.counter;
  std::uint32_t left = n;
  for (const FugueSpan& s : tracker.rope().spans()) {
    if (left == 0) break;
    if (!s.status.is_active()) continue;
    const std::uint32_t len = s.content_len();
    // Skips spans that end at or before p. With p = 4 and spans of 3 and 5 elements, the first is
    // passed and the second is entered at offset 1.
    if (active + len <= p) {
      active += len;
      continue;
    }
    const std::uint32_t off = p - active;
    const ID sid = s.real_id ? ID{s.real_id->peer, s.real_id->counter} : s.id.id();
    if (sid.peer != target.peer || sid.counter + Counter(off) != c) return false;
    const std::uint32_t k = std::min(left, len - off);
    // Moving p to the end of the matched part makes the next active span start at offset 0, so its
    // first element must carry the next counter.
    p += k;
    c += Counter(k);
    left -= k;
    active += len;
  }
  // False when the spans run out before n elements matched; true for n = 0.
  return left == 0;
}

// Whether the tracker holds any element of ids [target, target + n), deleted
// ones included.
bool holds_any(const RichtextTracker& tracker, ID target, std::uint32_t n) {
  const Counter t_end = target.counter + Counter(n);
  // Inactive spans are not skipped here, unlike in targets_at: a deleted target still has a known
  // id. Two half-open ranges overlap when each starts before the other ends, as 5..7 and 7..8 do
  // at 7.
  for (const FugueSpan& s : tracker.rope().spans()) {
    const ID sid = s.real_id ? ID{s.real_id->peer, s.real_id->counter} : s.id.id();
    if (sid.peer == target.peer && sid.counter < t_end && target.counter < sid.counter + Counter(s.content_len()))
      return true;
  }
  return false;
}

// Whether the n visible elements from position p are all text the tracker
// starts with and knows no ids of (what a trimmed root left behind).
bool unknown_root_text_at(const RichtextTracker& tracker, std::uint32_t p, std::uint32_t n) {
  std::uint32_t active = 0;
  const std::uint32_t end = p + n;
  for (const FugueSpan& s : tracker.rope().spans()) {
    if (active >= end) break;
    if (!s.status.is_active()) continue;
    const std::uint32_t len = s.content_len();
    // The break above drops spans starting at or after `end`, so this tests just the spans that
    // touch the range. One span with an id of its own is enough to fail.
    if (active + len > p && (s.id.peer != kPeerIdMax || s.real_id)) return false;
    active += len;
  }
  return active >= end;
}

// One element run of the root's state as the tracker takes it.
struct Seed {
  IdFull id;
  RichtextChunk content;
};

// Counts seeded elements by their place in the state's order, so that a
// run placed later in id order lands among those placed before it.
class PlacedCounts {
 public:
  // A binary indexed tree with slots from 1 to n; slot 0 stays unused, hence the extra element.
  explicit PlacedCounts(std::size_t n) : sums_(n + 1, 0) {}
  void add(std::size_t i, std::uint32_t n) {
    // `i & (~i + 1)` is the lowest set bit of i. With four seeds, add(1, 5) writes slots 2 and 4;
    // before(3) then reads slots 3 and 2 and gets 5. Both calls take logarithmic time.
    for (++i; i < sums_.size(); i += i & (~i + 1)) sums_[i] += n;
  }
  // Sums the seeds with index below i, so a seed's own length is not part of its place.
  std::uint32_t before(std::size_t i) const {
    std::uint32_t n = 0;
    for (; i > 0; i -= i & (~i + 1)) n += sums_[i];
    return n;
  }

 private:
  std::vector<std::uint32_t> sums_;
};

// The root's version a seed reaches to: the trimmed root's own, or `vv`
// where that lies before it or beside it.
VersionVector seed_version(const OpLog& oplog, const VersionVector& vv) {
  const CausalGraph& g = oplog.graph();
  // If the start frontiers do not convert to a version vector, the graph's shallow start vector
  // stands in for them.
  auto root = g.frontiers_to_vv(g.shallow_start_frontiers());
  VersionVector v = root ? std::move(*root) : VersionVector::from_persistent_map(g.shallow_start_vv());
  const VersionOrder o = vv.partial_cmp(v);
  if (o == VersionOrder::Less || o == VersionOrder::Concurrent) return vv;
  return v;
}

}  // namespace

// Works in two passes: the first collects runs in the state's order, the second inserts them in id
// order at places worked out from the first.
void seed_from_shallow_state(ContainerIdx idx, const OpLog& oplog, RichtextTracker& tracker,
                             std::vector<StyleRecord>& styles, const VersionVector& vv) {
  if (!is_shallow(oplog)) return;
  tracker = RichtextTracker();
  styles.clear();
  const VersionVector at = seed_version(oplog, vv);
  const auto& root = oplog.shallow_root_state();
  // With no state for this container, no seeds are collected, but the tracker is still emptied and
  // set to the root's version below.
  ContainerState* state = root ? root_container_state(*root, idx) : nullptr;
  auto* text = state ? state->as<RichtextContainerState>() : nullptr;
  if (state && !text) vael::fatal("a text container's root state is no text state");

  std::vector<Seed> seeds;
  if (text) {
    std::map<ID, std::size_t> style_of;  // StyleStart id -> index in `styles`
    std::uint32_t placed = 0;
    text->state().tree().for_each([&](const RichtextRopeItem& item) {
      if (const TextChunk* c = item.text()) {
        // Clips the run to the seeded version, summing in 64 bits so that a high counter cannot
        // overflow. Counter 4 with length 6 and a version of 7 gives hi = 7, that is three
        // elements.
        const std::int64_t hi =
            std::min<std::int64_t>(std::int64_t(c->id.counter) + c->unicode_len, at.get(c->id.peer));
        if (c->id.counter < 0 || c->id.counter >= hi) return;
        // Only the length is stored. When such a run comes out as an insert, push_tracker_item
        // fetches its text by id.
        seeds.push_back({c->id, RichtextChunk::unknown(std::uint32_t(hi - c->id.counter))});
        placed += std::uint32_t(hi - c->id.counter);
        return;
      }
      const StyleAnchor& a = *item.anchor();
      const StyleOp& st = *a.style;
      // A style takes two consecutive counters: a start at 7 has its end anchor at 8. If the
      // version stops at 8, the start is kept and the end is left out.
      const std::int64_t own = a.is_start() ? st.cnt : std::int64_t(st.cnt) + 1;
      if (own < 0 || own >= at.get(st.peer)) return;
      // Both anchors of a style share one record, created by whichever comes first in the state.
      auto [it, first] = style_of.try_emplace(st.id(), styles.size());
      if (first)
        styles.push_back(StyleRecord{st.key, st.value, st.peer, st.lamport, st.cnt, st.info.data, placed});
      // `end` is stored so that the end anchor sits at end + 1, the rule track_text_op also uses.
      // A start anchor at 2 and three characters put the end anchor at 6, so `end` is 5.
      if (!a.is_start()) styles[it->second].end = placed == 0 ? 0 : placed - 1;
      seeds.push_back({IdFull{st.peer, st.lamport + (a.is_start() ? 0 : 1), Counter(own)},
                       RichtextChunk::style_anchor(std::uint32_t(it->second), a.anchor_type)});
      ++placed;
    });
  }

  // The id index takes each peer's runs in counter order; their places come
  // from the runs already placed before them in the state's order.
  std::vector<std::size_t> order(seeds.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(seeds[a].id.peer, seeds[a].id.counter) < std::pair(seeds[b].id.peer, seeds[b].id.counter);
  });
  // A stored state that names an id twice (damaged, though it decoded) keeps
  // the first: the index takes each id once.
  PlacedCounts counts(seeds.size());
  std::optional<ID> last_end;
  for (const std::size_t i : order) {
    const Seed& sd = seeds[i];
    const ID first = sd.id.id();
    // A skipped run is dropped whole and adds nothing to `counts`, so the places of later runs do
    // not count it.
    if (last_end && last_end->peer == first.peer && first.counter < last_end->counter) continue;
    last_end = ID{first.peer, Counter(std::int64_t(first.counter) + sd.content.len())};
    // If the state holds X (3 elements) before Y (2) but Y has the lower id, Y goes in at 0 first;
    // X then also gets place 0 and lands ahead of it, restoring the state's order.
    tracker.insert_without_version(sd.id, counts.before(i), sd.content);
    counts.add(i, sd.content.len());
  }
  // Runs even when there were no seeds, so later checkouts start from the root's version.
  tracker.set_versions(at, at);
}

// Makes a new StyleOp on each call, so the two anchors built from one record hold equal but
// separate objects.
StyleOpRef StyleRecord::to_style() const {
  return std::make_shared<const StyleOp>(StyleOp{lamport, peer, counter, key, value, TextStyleInfo{info}});
}

// Call before feeding ops. Once the linear form is taken, nothing here goes back to tracking, so a
// later call with another route is fatal.
void RichtextDiffCalc::start_tracking(const VersionVector& lca_vv, DiffRoute route) {
  if (route == DiffRoute::Linear) {
    form_ = Linear{};
    return;
  }
  auto* t = std::get_if<Tracking>(&form_);
  if (!t) vael::fatal("internal error: entered unreachable code");
  t->saw_non_forward_op = false;
  // The tracker is kept only if the common ancestor lies between its start and what it has
  // applied. With start {A:2} and applied {A:9}, {A:5} keeps it and {A:1} starts anew.
  if (!(vv_covers(lca_vv, t->start_vv) && vv_covers(t->tracker->applied_vv(), lca_vv))) {
    t->tracker = std::make_unique<RichtextTracker>();
    t->styles.clear();
    t->start_vv = lca_vv;
    // Makes apply_change seed the new tracker at its first op if the history is trimmed.
    t->shallow_seeded = false;
  }
  t->tracker->checkout_to(lca_vv, false);
}

void RichtextDiffCalc::apply_change(const OpLog& oplog, const ContextualOp& op, const VersionVector* vv) {
  if (auto* t = std::get_if<Tracking>(&form_)) {
    const bool shallow = is_shallow(oplog);
    // Seeding waits for the first op because start_tracking knows neither the op log nor the
    // container. It replaces the tracker's contents, so it must come before the checkout below.
    if (shallow && !t->shallow_seeded) {
      seed_from_shallow_state(op.op().container, oplog, *t->tracker, t->styles, t->start_vv);
      t->shallow_seeded = true;
    }
    // Without a version, the op is replayed at the version where the tracker already stands.
    if (vv) t->tracker->checkout_to(*vv, false);
    track_text_op(oplog, *t->tracker, t->styles, op, shallow);
    return;
  }
  // Each position here refers to the text as the previous ops left it, so the linear form depends
  // on ops arriving in order.
  Linear& l = std::get<Linear>(form_);
  const ListOp& lop = text_op(op);
  const IdFull id = op.id_start();
  if (const auto* ins = lop.get_if<ListOp::InsertText>()) {
    BytesSlice bytes = oplog.arena().slice_text_by_unicode(ins->unicode_start, ins->unicode_start + ins->unicode_len);
    insert_value_at(l.rope, std::int64_t(ins->pos), RichDeltaValue{RichtextRopeItem{TextChunk::from_slice(bytes, id)}});
  } else if (const auto* del = lop.get_if<ListOp::Delete>()) {
    const std::int64_t len = del->span.signed_len;
    // A negative length runs backwards from `pos`: pos 7 with length -3 covers 5, 6 and 7, so the
    // index is 5.
    std::int64_t index = len < 0 ? del->span.pos + len + 1 : del->span.pos;
    compose_replace(l.rope, RichDeltaValue{RichtextRopeItem{TextChunk::empty()}}, AttrPtr{},
                    std::int64_t(del->span.atom_len()), index);
  } else if (const auto* st = lop.get_if<ListOp::StyleStart>()) {
    // Kept so that the end anchor can share this very StyleOp with the start anchor.
    l.pending = std::make_shared<const StyleOp>(StyleOp{id.lamport, id.peer, id.counter, st->key, st->value,
                                                        TextStyleInfo{st->info}});
    l.pending_end = st->end;
    insert_value_at(l.rope, std::int64_t(st->start), anchor_value(l.pending, AnchorType::Start));
  } else if (lop.get_if<ListOp::StyleEnd>()) {
    StyleOpRef style = std::exchange(l.pending, nullptr);
    std::uint64_t end = l.pending_end;
    // No start is waiting when the fed range begins between a style's start and its end; the start
    // is then looked up in the change store.
    if (!style) {
      auto rec = style_record_for_end(oplog, op);
      if (!rec) vael::fatal("Unhandled checkout case");
      style = rec->to_style();
      end = rec->end;
    }
    // Compared in 64 bits, so subtracting 1 cannot wrap at the lowest counter.
    if (style->peer != id.peer || std::int64_t(style->cnt) != std::int64_t(id.counter) - 1)
      vael::fatal("assertion failed: a style end follows its style start");
    // The start anchor has itself taken a position. For a style over 2 to 5 (5 excluded), it
    // pushes the covered text to 3..5, and the end anchor belongs at 6.
    insert_value_at(l.rope, std::int64_t(end) + 1, anchor_value(std::move(style), AnchorType::End));
  } else {
    vael::fatal("internal error: entered unreachable code");
  }
}

void track_text_op(const OpLog& oplog, RichtextTracker& tracker, std::vector<StyleRecord>& styles,
                   const ContextualOp& op, bool shallow) {
  const ListOp& lop = text_op(op);
  const IdFull id = op.id_start();
  // In a trimmed history an op's position may lie past the tracker's length; with the full history
  // it is passed on unchanged.
  auto clamp = [&](std::uint64_t p) {
    return shallow ? std::uint32_t(std::min<std::uint64_t>(p, tracker.rope().len())) : std::uint32_t(p);
  };
  std::expected<void, CrdtError> r;
  if (const auto* ins = lop.get_if<ListOp::InsertText>()) {
    r = tracker.insert(id, clamp(ins->pos), RichtextChunk::text(ins->unicode_start, ins->unicode_start + ins->unicode_len));
  } else if (const auto* st = lop.get_if<ListOp::StyleStart>()) {
    // The index is taken before the record is appended, and records are only added at the back, so
    // indexes held by earlier anchors stay valid.
    const auto i = std::uint32_t(styles.size());
    styles.push_back(StyleRecord{st->key, st->value, id.peer, id.lamport, id.counter, st->info, st->end});
    r = tracker.insert(id, clamp(st->start), RichtextChunk::style_anchor(i, AnchorType::Start));
  } else if (lop.get_if<ListOp::StyleEnd>()) {
    std::optional<std::size_t> found;
    // Searches from the newest record, and matches on the start's id, which is one counter below
    // the end's.
    for (std::size_t i = styles.size(); i-- > 0;) {
      if (styles[i].peer == id.peer && std::int64_t(styles[i].counter) == std::int64_t(id.counter) - 1) {
        found = i;
        break;
      }
    }
    // Adds the record so that the end anchor has an index to name; no start anchor is inserted for
    // it.
    if (!found) {
      auto rec = style_record_for_end(oplog, op);
      if (!rec) vael::fatal("Unhandled checkout case");
      styles.push_back(std::move(*rec));
      found = styles.size() - 1;
    }
    // Limited to the tracker's length for full histories too, unlike the positions that go through
    // `clamp`.
    const auto pos = std::uint32_t(std::min<std::uint64_t>(styles[*found].end + 1, tracker.rope().len()));
    r = tracker.insert(id, pos, RichtextChunk::style_anchor(std::uint32_t(*found), AnchorType::End));
  } else if (const auto* del = lop.get_if<ListOp::Delete>()) {
    const auto n = std::uint32_t(del->span.atom_len());
    const bool reversed = del->span.signed_len < 0;
    const std::int64_t p0 = reversed ? del->span.pos + del->span.signed_len + 1 : del->span.pos;
    // Text from before a trimmed root is in the tracker by position only:
    // a delete of it that the tracker holds no id of goes by position.
    if (!shallow || n == 0 || targets_at(tracker, del->id_start, std::uint32_t(p0), n) ||
        (!holds_any(tracker, del->id_start, n) && unknown_root_text_at(tracker, std::uint32_t(p0), n))) {
      r = tracker.delete_range(id.id(), del->id_start, std::uint32_t(p0), n, reversed);
    } else {
      // Reports its own refusals run by run, so `r` stays a success here.
      delete_by_id(tracker, id.id(), del->id_start, n, reversed, op);
    }
  } else {
    vael::fatal("internal error: entered unreachable code");
  }
  if (!r) warn_refused(op, r.error());
}

std::optional<StyleRecord> style_record_for_end(const OpLog& oplog, const ContextualOp& style_end) {
  const Counter c = style_end.op().counter;
  // The guard keeps the subtraction from overflowing at the lowest counter.
  const ID start{style_end.peer, c == std::numeric_limits<Counter>::min() ? c : c - 1};
  auto found = oplog.change_store().find_change_containing(start);
  // An absent change is left for the caller to judge, whereas a found op that is not a style start
  // is fatal.
  if (!found) return std::nullopt;
  const Change& ch = (*found->block->changes())[found->change_index];
  const Op& op = ch.ops[found->op_index];
  const ListOp* l = op.content.as_list();
  const auto* st = l ? l->get_if<ListOp::StyleStart>() : nullptr;
  if (!st) vael::fatal("internal error: entered unreachable code");
  // The Lamport timestamp advances with the counter inside a change: if the change starts at
  // counter 10 with Lamport 40, a start at 13 gets 43.
  return StyleRecord{st->key, st->value, start.peer, ch.lamport + Lamport(start.counter - ch.id.counter),
                     start.counter, st->info, st->end};
}

namespace {

// Folds the delete into a preceding replace, so an insert followed by a delete becomes one
// element.
void push_delete(RichtextDeltaRope& rope, std::uint32_t len) {
  if (len == 0) return;
  if (auto last = rope.last_leaf()) {
    RElem* e = rope.get_elem_mut(*last);
    if (auto* rep = std::get_if<RElem::Replace>(&e->v)) {
      rep->del += len;
      // The element was edited in place, so the rope's cached lengths must be brought up to date.
      rope.refresh_leaf_cache(*last);
      return;
    }
    // An empty retain at the end is removed, so it does not stay in front of the delete.
    if (std::get<RElem::Retain>(e->v).len == 0) rope.remove_leaf(*last);
  }
  rope.push(RichtextDeltaKind::delete_only(len));
}

// Text of `peer`'s ids [from, end) whose ops a trimmed root dropped: the
// state at the root still holds it. Pieces in counter order.
void push_root_text(RichtextDeltaRope& rope, const OpLog& oplog, ContainerIdx idx, PeerID peer, Counter from,
                    Counter end) {
  const auto& root = oplog.shallow_root_state();
  ContainerState* state = root ? root_container_state(*root, idx) : nullptr;
  if (!state) return;
  auto* text = state->as<RichtextContainerState>();
  if (!text) vael::fatal("a text container's root state is no text state");
  std::vector<TextChunk> pieces;
  text->state().tree().for_each([&](const RichtextRopeItem& item) {
    const TextChunk* c = item.text();
    if (!c || c->id.peer != peer) return;
    // Example: for ids 5..8 and a chunk of counters 3..6, lo is 5 and hi is 7, which cuts
    // characters 2 and 3 out of the chunk.
    const Counter lo = std::max(from, c->id.counter), hi = std::min(end, c->id.counter + Counter(c->unicode_len));
    if (lo < hi) pieces.push_back(c->slice_by_unicode(std::uint32_t(lo - c->id.counter), std::uint32_t(hi - c->id.counter)));
  });
  // The tree is walked in document order, which need not follow the ids.
  std::sort(pieces.begin(), pieces.end(), [](const TextChunk& a, const TextChunk& b) { return a.id.counter < b.id.counter; });
  for (TextChunk& c : pieces) push_insert(rope, RichtextRopeItem{std::move(c)});
}

// Text the tracker does not hold, read from the change store (and, below a
// trimmed root, from the root's state).
void push_untracked_text(RichtextDeltaRope& rope, const OpLog& oplog, ContainerIdx idx, ID first, std::uint32_t n) {
  const Counter end = first.counter + Counter(n);
  // Splits the range at the root: for ids 4..9 and a root starting at counter 7, 4..6 come from
  // the root's state. They are pushed first, so the output stays in counter order.
  const Counter root_end = std::min(end, oplog.graph().shallow_start_vv().get(first.peer));
  if (first.counter < root_end) push_root_text(rope, oplog, idx, first.peer, first.counter, root_end);
  for_each_untracked_op(oplog, first, n, [&](const Change& c, const Op& op, std::uint32_t s, std::uint32_t e) {
    const ListOp* l = op.content.as_list();
    const auto* ins = l ? l->get_if<ListOp::InsertText>() : nullptr;
    if (!ins) vael::fatal("internal error: entered unreachable code: " + to_debug(op));
    // This is the id of the op's first character, because the chunk is built from the whole op and
    // only then cut to the offsets s and e.
    const IdFull id{first.peer, c.lamport + Lamport(op.counter - c.id.counter), op.counter};
    TextChunk chunk = TextChunk::from_slice(ins->slice, id);
    if (s != 0 || e != std::uint32_t(chunk.unicode_len)) chunk = chunk.slice_by_unicode(s, e);
    push_insert(rope, RichtextRopeItem{std::move(chunk)});
  });
}

}  // namespace

void push_tracker_item(RichtextDeltaRope& rope, ContainerIdx idx, const OpLog& oplog,
                       const std::vector<StyleRecord>& styles, const CrdtRopeDiffItem& item) {
  if (const auto* r = std::get_if<CrdtRopeDiffItem::Retain>(&item.v)) {
    push_retain<RichtextDeltaKind>(rope, r->len);
    return;
  }
  if (const auto* d = std::get_if<CrdtRopeDiffItem::Delete>(&item.v)) {
    push_delete(rope, d->len);
    return;
  }
  const auto& ins = std::get<CrdtRopeDiffItem::Insert>(item.v);
  // The meaning of start and end depends on the kind: arena offsets for text, a marker and a style
  // index for an anchor, and the length in `end` for unknown content.
  const RichtextChunk& c = ins.content;
  if (c.is_text()) {
    if (!ins.lamport) vael::fatal("a text insert item without a Lamport timestamp");
    BytesSlice bytes = oplog.arena().slice_text_by_unicode(std::uint32_t(c.start), std::uint32_t(c.end));
    push_insert(rope, RichtextRopeItem{TextChunk::from_slice(bytes, IdFull{ins.id.peer, *ins.lamport, ins.id.counter})});
  } else if (c.start == RichtextChunk::kStyleStart || c.start == RichtextChunk::kStyleEnd) {
    if (c.end < 0 || std::size_t(c.end) >= styles.size()) vael::fatal("a style anchor outside the style list");
    push_insert(rope, RichtextRopeItem{StyleAnchor{styles[std::size_t(c.end)].to_style(),
                                                   c.start == RichtextChunk::kStyleStart ? AnchorType::Start
                                                                                          : AnchorType::End}});
  } else if (c.is_unknown()) {
    push_untracked_text(rope, oplog, idx, ins.id, std::uint32_t(c.end));
  } else {
    vael::fatal("internal error: entered unreachable code");
  }
}

std::pair<RichtextDeltaRope, DiffRoute> RichtextDiffCalc::calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                                         const DiffCalcVersionInfo& info) {
  // The linear result was built as ops arrived, so the versions in `info` are not consulted; the
  // exchange leaves an empty rope behind.
  if (auto* l = std::get_if<Linear>(&form_)) return {std::exchange(l->rope, RichtextDeltaRope()), DiffRoute::Linear};
  Tracking& t = std::get<Tracking>(form_);
  RichtextDeltaRope rope;
  // The fed tracker is usable only when the target contains the whole source, the source is itself
  // the common ancestor, and no non-forward op was seen. Going from {A:5} back to {A:3} fails the
  // first test and rebuilds.
  const bool fits = !VersionVectorSubIter(info.from_vv, info.to_vv).next() && info.lca_vv.equals(info.from_vv) &&
                    !t.saw_non_forward_op && !is_shallow(oplog);
  if (!fits) {
    VersionVector all = info.from_vv;
    all.merge(info.to_vv);
    auto tracker = std::make_unique<RichtextTracker>();
    std::vector<StyleRecord> styles;
    const bool shallow = is_shallow(oplog);
    // Seeds up to the merged version, and does nothing when the history is whole.
    seed_from_shallow_state(idx, oplog, *tracker, styles, all);
    // Replays the container's ops over both versions, putting the tracker at the version given
    // with each op so that its positions apply.
    visit_ops_in_causal_order(idx, oplog.graph(), all, [&](const VersionVector& before, const RichOp& op) {
      tracker->checkout_to(before, false);
      track_text_op(oplog, *tracker, styles, contextual_of(op), shallow);
    });
    t.tracker = std::move(tracker);
    // Must move along with the tracker, whose anchors index this very list.
    t.styles = std::move(styles);
  }
  auto it = t.tracker->diff(info.from_vv, info.to_vv);
  while (auto item = it.next()) push_tracker_item(rope, idx, oplog, t.styles, *item);
  return {std::move(rope), DiffRoute::Checkout};
}

// The tracker is left alone so that the next start_tracking may reuse it. Clearing `pending` keeps
// a style end of the next diff from pairing with a start of this one.
void RichtextDiffCalc::reset_after_diff() {
  if (auto* l = std::get_if<Linear>(&form_)) {
    l->rope = RichtextDeltaRope();
    l->pending = nullptr;
  }
}

}  // namespace vael::crdt
