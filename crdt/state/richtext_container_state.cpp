/*
 * Applies remote diffs and local operations to a rich text, and for one of the paths also builds
 * the delta that describes the change. Both diff entry points run check_diff first, so a refused
 * diff changes nothing. apply_text_delta then tries the cheap ways in order: append to the
 * undecoded loader, rebuild the whole item list in one pass, or edit the tree piece by piece.
 * apply_diff always edits piece by piece, because it needs the event position of each edit. The
 * walks go left to right in entity positions, where a style anchor takes one entity but no room in
 * the event.
 */
#include "crdt/state/richtext_container_state.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "crdt/delta/delta_compose.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

using RichItem = RichtextDeltaKind::Elem;
using TextItem = TextDeltaKind::Elem;
using Attrs = std::shared_ptr<const ValueMap>;

// No styles gives a null pointer instead of an empty map. An entry whose value is null is kept,
// which is how a removed style key reaches the event.
Attrs to_attrs(const StyleAttrMap& m) {
  if (m.empty()) return nullptr;
  ValueMap out;
  for (const auto& [k, a] : m) out.emplace(std::string(k.as_str()), a.value);
  return std::make_shared<const ValueMap>(std::move(out));
}

// Appends a deletion of n: onto a last Replace, else as an empty Replace.
void push_delete(TextDeltaRope& rope, std::int64_t n) {
  // The length is changed inside the leaf, so the cached sums above it must be refreshed. A last
  // Replace that inserts "ab" and deletes 2 becomes, for n = 3, one that inserts "ab" and deletes
  // 5.
  if (n == 0) return;
  if (auto last = rope.last_leaf()) {
    if (auto* r = std::get_if<TextItem::Replace>(&rope.get_elem_mut(*last)->v)) {
      r->del += n;
      rope.refresh_leaf_cache(*last);
      return;
    }
  }
  rope.push(TextItem{TextItem::Replace{TextDeltaValue::from(""), nullptr, n}});
}

// Start anchors of one diff waiting for their End, by style identity or
// equal content.
struct PendingStarts {
  std::vector<std::pair<StyleOpRef, std::pair<std::uint64_t, std::uint64_t>>> v;  // (entity, event)
  // A second Start of the same style replaces the stored position, so one style has at most one
  // entry and take returns the latest.
  void put(const StyleOpRef& s, std::uint64_t entity, std::uint64_t event) {
    for (auto& e : v)
      if (same_style(*e.first, *s)) {
        e.second = {entity, event};
        return;
      }
    v.push_back({s, {entity, event}});
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> take(const StyleOp& s) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (same_style(*it->first, s)) {
        auto r = it->second;
        v.erase(it);
        return r;
      }
    return std::nullopt;
  }
};

// The (entity, Unicode) position of the first Start anchor of style. The
// diff check has made sure there is one.
std::pair<std::uint64_t, std::uint64_t> find_start(const RichtextState& st, const StyleOp& style) {
  // A linear scan that returns the position in front of the anchor. For "ab", some other anchor,
  // then the Start, it gives entity 3 and Unicode 2.
  std::uint64_t entity = 0, unicode = 0;
  auto it = st.tree().iter();
  while (const RichtextRopeItem* e = it.next()) {
    if (const StyleAnchor* a = e->anchor(); a && a->is_start() && same_style(*a->style, style)) return {entity, unicode};
    entity += e->entity_len();
    if (const TextChunk* t = e->text()) unicode += std::uint64_t(t->unicode_len);
  }
  vael::fatal("Style start not found");
}

const RichtextRopeItem& value_of(const RichItem::Replace& r) { return r.value.item; }
bool is_empty_text(const RichtextRopeItem& i) { return i.is_text() && i.text()->unicode_len == 0; }

// The division tests for overflow before multiplying, and a != 0 keeps it from dividing by zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Appends an item to a rebuilt list, joining a run it continues.
void append_item(std::vector<RichtextRopeItem>& out, RichtextRopeItem item) {
  if (!out.empty() && out.back().is_text() && item.is_text() && out.back().text()->can_merge(*item.text())) {
    out.back().text()->merge(*item.text());
    return;
  }
  out.push_back(std::move(item));
}

}  // namespace

std::expected<void, CrdtError> RichtextContainerState::check_diff(const RichtextDeltaRope& diff) const {
  // The length comes from whichever form the state is in. This method is const and must not build
  // the tree just to check a diff.
  const auto* loader = state_.source();
  std::uint64_t len = loader ? loader->pos : state_.value()->len(PosType::Entity);
  // Every End must find its Start when it is applied: one inserted earlier
  // by the diff, or one of the text that no earlier delete removed. The
  // text's Starts are only gathered when an End needs them.
  std::vector<StyleOpRef> inserted_starts;
  std::optional<std::vector<std::pair<std::uint64_t, StyleOpRef>>> old_starts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> deleted;  // old entity ranges, ascending
  // Records each Start of the text before the diff with its old entity position, the same
  // coordinates as the ranges in deleted.
  auto gather_old_starts = [&] {
    old_starts.emplace();
    std::uint64_t at = 0;
    auto visit = [&](const RichtextRopeItem& e) {
      if (const StyleAnchor* a = e.anchor(); a && a->is_start()) old_starts->push_back({at, a->style});
      at += e.entity_len();
    };
    if (loader) {
      for (const auto& e : loader->items) visit(e);
    } else {
      auto it = state_.value()->tree().iter();
      while (const RichtextRopeItem* e = it.next()) visit(*e);
    }
  };
  // Starts inserted by this diff need no delete check, since later deletes only reach text after
  // them. An old Start at entity 4 is gone if [2, 5) was deleted, but not if [2, 4) was.
  auto start_present = [&](const StyleOp& style) {
    for (const auto& s : inserted_starts)
      if (same_style(*s, style)) return true;
    if (!old_starts) gather_old_starts();
    for (const auto& [at, s] : *old_starts) {
      if (!same_style(*s, style)) continue;
      bool gone = std::any_of(deleted.begin(), deleted.end(), [at = at](auto r) { return r.first <= at && at < r.second; });
      if (!gone) return true;
    }
    return false;
  };
  // len - p is the amount of old text not yet walked: a retain or delete lowers it and an insert
  // leaves it alone. With 10 entities, delete 3, insert 5 and retain 2 give p = 7, old = 5 and len
  // = 12, so 5 remain.
  std::uint64_t p = 0, old = 0;  // positions in the text being built and in the text before
  auto it = diff.iter();
  while (const RichItem* e = it.next()) {
    if (const auto* r = std::get_if<RichItem::Retain>(&e->v)) {
      p += std::uint64_t(r->len);
      old += std::uint64_t(r->len);
      if (r->len < 0 || p > len) return std::unexpected(CrdtError::decode_error("Delta retain exceeds source length"));
      continue;
    }
    const auto& r = std::get<RichItem::Replace>(e->v);
    // The sign is tested first, because a negative del would wrap when cast to unsigned.
    if (r.del < 0 || p + std::uint64_t(r.del) > len)
      return std::unexpected(CrdtError::decode_error("Delta delete exceeds source length"));
    // Recorded before the inserted item is looked at, so an End in the same Replace does not count
    // a Start that this very delete removes.
    if (r.del > 0) deleted.push_back({old, old + std::uint64_t(r.del)});
    old += std::uint64_t(r.del);
    len -= std::uint64_t(r.del);
    const RichtextRopeItem& v = value_of(r);
    // A pure deletion is a Replace with empty text, so there is nothing to insert and no position
    // to advance.
    if (is_empty_text(v)) continue;
    if (const StyleAnchor* a = v.anchor()) {
      if (a->is_start()) inserted_starts.push_back(a->style);
      else if (!start_present(*a->style)) return std::unexpected(CrdtError::decode_error("Style start not found"));
    }
    len += v.entity_len();
    p += v.entity_len();
  }
  return {};
}

RichtextState& RichtextContainerState::state() {
  return state_.force([](RichtextStateLoader l) { return RichtextState::from_loader(std::move(l)); });
}

void RichtextContainerState::apply_local_op(const ListOp& op, IdFull id) {
  ++changes_;
  if (const auto* t = op.get_if<ListOp::InsertText>()) {
    state().insert_at_entity_index(t->pos, t->slice, id);
  } else if (const auto* d = op.get_if<ListOp::Delete>()) {
    const DeleteSpan& s = d->span;
    // A negative length deletes backwards from pos, inclusive. With pos 5 and signed_len -3 the
    // start is 3, and entities 3, 4 and 5 go.
    std::int64_t from = s.signed_len >= 1 ? s.pos : s.pos + s.signed_len + 1;
    if (from < 0) vael::fatal("local delete before the text start: pos=" + std::to_string(s.pos));
    state().drain_by_entity_index(std::uint64_t(from), s.atom_len());
  } else if (const auto* m = op.get_if<ListOp::StyleStart>()) {
    // The operation's own id becomes the identity of the style, and mark gets the whole range at
    // once, which is why the later StyleEnd has nothing to do.
    auto style = std::make_shared<const StyleOp>(StyleOp{id.lamport, id.peer, id.counter, m->key, m->value, TextStyleInfo{m->info}});
    state().mark(m->start, m->end, style);
  } else if (op.get_if<ListOp::StyleEnd>() || op.get_if<ListOp::Set>()) {
    // The StyleStart placed both anchors already.
  } else {
    vael::fatal("a list insert or move on text");
  }
}

// Works only while the state is still a loader without styles, and only for diffs that insert
// plain text at the very end.
bool RichtextContainerState::try_append_unloaded(const RichtextDeltaRope& diff) {
  auto* l = state_.source();
  if (!l || !l->style_ranges.empty() || !l->open_starts.empty()) return false;
  std::uint64_t p = 0, end = l->pos;
  // Items are gathered first and pushed after the whole diff has qualified, so returning false
  // leaves the loader untouched for the slower paths. The pointers refer into diff, which outlives
  // them.
  std::vector<const RichtextRopeItem*> add;
  auto it = diff.iter();
  while (const RichItem* e = it.next()) {
    if (const auto* r = std::get_if<RichItem::Retain>(&e->v)) {
      p += std::uint64_t(r->len);
      if (p > end) return false;
      continue;
    }
    const auto& r = std::get<RichItem::Replace>(e->v);
    const RichtextRopeItem& v = value_of(r);
    if (r.del != 0 || !v.is_text() || v.text()->unicode_len == 0 || p != end) return false;
    add.push_back(&v);
    end += v.entity_len();
    // Keeps p at the grown end, so several inserts in a row qualify. From 10 entities, retain 10
    // and insert "abc" give p = end = 13.
    p = end;
  }
  for (const RichtextRopeItem* v : add) RichtextState::push_item_pairing_styles(*l, *v);
  return true;
}

// Needs a built tree, which the caller ensures through state(). The new state is made from items
// alone, so a text with style ranges or a diff with anchors is turned down.
bool RichtextContainerState::try_rebuild(const RichtextDeltaRope& diff) {
  RichtextState& st = *state_.value();
  if (st.style_ranges() && st.style_ranges()->has_style()) return false;
  std::uint64_t t = 0;
  auto it = diff.iter();
  while (const RichItem* e = it.next()) {
    const auto* r = std::get_if<RichItem::Replace>(&e->v);
    if (!r) continue;
    if (!value_of(*r).is_text()) return false;
    // A Replace that both deletes and inserts counts as two edits, as it would cost two descents
    // in the tree.
    if (r->del > 0) ++t;
    if (!is_empty_text(value_of(*r))) ++t;
  }
  auto covered = std::uint64_t(std::max<std::int64_t>(diff.root_cache().delta_len, 1));
  if (!text_delta_rebuild_pays(t, covered, std::uint64_t(st.tree().node_count()) + st.tree().leaf_count())) return false;

  std::vector<RichtextRopeItem> old = st.tree().to_vec(), out;
  std::size_t i = 0;
  std::uint32_t off = 0;  // entities of old[i] already taken
  // Consumes n entities of the old items, copying them to out or skipping them. With an item of
  // 10, retain 4 then delete 3 copies 0 to 4 and leaves off at 7, and the tail step below copies 7
  // to 10.
  auto take = [&](std::uint64_t n, bool keep, const char* overrun) {
    while (n > 0) {
      if (i >= old.size()) vael::fatal(overrun);
      std::uint32_t len = old[i].entity_len();
      auto k = std::uint32_t(std::min<std::uint64_t>(n, len - off));
      if (keep) append_item(out, off == 0 && k == len ? old[i] : old[i].slice(off, off + k));
      off += k;
      n -= k;
      if (off == len) {
        ++i;
        off = 0;
      }
    }
  };
  it = diff.iter();
  while (const RichItem* e = it.next()) {
    if (const auto* r = std::get_if<RichItem::Retain>(&e->v)) {
      take(std::uint64_t(r->len), true, "Delta retain exceeds source length");
      continue;
    }
    const auto& r = std::get<RichItem::Replace>(e->v);
    take(std::uint64_t(r.del), false, "Delta delete exceeds source length");
    if (!is_empty_text(value_of(r))) append_item(out, value_of(r));
  }
  // An item the diff stopped inside still owes its remainder. It must go out before the untouched
  // items, which can then be moved whole.
  if (i < old.size() && off > 0) {
    append_item(out, old[i].slice(off, old[i].entity_len()));
    ++i;
  }
  for (; i < old.size(); ++i) append_item(out, std::move(old[i]));
  state_.set(RichtextState::from_items(std::move(out)));
  return true;
}

std::expected<void, CrdtError> RichtextContainerState::apply_text_delta(const RichtextDeltaRope& diff) {
  if (auto ok = check_diff(diff); !ok) return ok;
  ++changes_;
  // Must come before state(), which builds the tree and so ends the loader form this shortcut
  // depends on.
  if (try_append_unloaded(diff)) return {};
  RichtextState& st = state();
  if (try_rebuild(diff)) return {};
  PendingStarts pending;
  std::uint64_t p = 0;
  auto it = diff.iter();
  while (const RichItem* e = it.next()) {
    if (const auto* r = std::get_if<RichItem::Retain>(&e->v)) {
      p += std::uint64_t(r->len);
      continue;
    }
    const auto& r = std::get<RichItem::Replace>(e->v);
    // Deleting first keeps p valid for the insert: the new item lands where the removed entities
    // began.
    if (r.del > 0) st.drain_by_entity_index(p, std::uint64_t(r.del));
    const RichtextRopeItem& v = value_of(r);
    if (is_empty_text(v)) continue;
    st.insert_elem_at_entity_index(p, v);
    if (const StyleAnchor* a = v.anchor()) {
      if (a->is_start()) {
        // The event position is 0 because this path builds no event and reads only the entity half
        // of the pair.
        pending.put(a->style, p, 0);
      } else {
        auto start = pending.take(*a->style);
        std::uint64_t s = start ? start->first : find_start(st, *a->style).first;
        // The range includes both anchors. With the Start at entity 2, four characters, and the
        // End at 7, it is [2, 8).
        st.insert_style_range(s, p + 1, a->style);
      }
    }
    p += v.entity_len();
  }
  return {};
}

std::expected<TextDeltaRope, CrdtError> RichtextContainerState::apply_diff(const RichtextDeltaRope& diff) {
  if (auto ok = check_diff(diff); !ok) return std::unexpected(ok.error());
  ++changes_;
  // Insertions and deletions go into event, while restyling is collected in styles and laid over
  // event at the end.
  TextDeltaRope event, styles;
  std::vector<TextDeltaRope> deferred;
  // w is the event position up to which event has been written, and p is the entity position of
  // the walk. They drift apart by the anchors passed, so neither can stand in for the other.
  std::uint64_t w = 0, p = 0;
  PendingStarts pending;
  // Covers the untouched stretch before an edit: with w at 5 and an edit at 9 it retains 4. A
  // deletion does not move w, because it takes no room in the new text.
  auto retain_to = [&](std::uint64_t e) {
    if (w < e) {
      push_retain(event, std::int64_t(e - w));
      w = e;
    }
  };
  auto it = diff.iter();
  while (const RichItem* e = it.next()) {
    if (const auto* r = std::get_if<RichItem::Retain>(&e->v)) {
      p += std::uint64_t(r->len);
      continue;
    }
    const auto& r = std::get<RichItem::Replace>(e->v);
    // Fetched only at a Replace, so a diff made of retains alone does not build a tree.
    RichtextState& st = state();
    if (r.del > 0) {
      // Keys of the anchors being deleted. They are needed after the drain, when the remaining
      // ranges no longer tell which keys were lost.
      std::vector<InternalString> removed_keys;
      DrainResult d = st.drain_by_entity_index(p, std::uint64_t(r.del), [&](RichtextRopeItem item) {
        if (const StyleAnchor* a = item.anchor()) removed_keys.push_back(a->style->key);
      });
      retain_to(d.event_start);
      if (d.styles_changed) {
        if (d.style_entity_end > st.len(PosType::Entity)) vael::fatal("style change beyond the text");
        TextDeltaRope sd;
        push_retain(sd, std::int64_t(d.style_event_start));
        // The runs from the one holding the range's start.
        const StyleRangeMap& map = *st.style_ranges();
        QueryResult first = map.locate(d.style_entity_start);
        // Steps back to the start of the run that holds the range's start. For a range from 12 in
        // a run that starts at 10, offset is 2 and at is 10, while prev_event still begins at the
        // range itself.
        std::uint64_t at = d.style_entity_start - first.offset;
        std::uint64_t prev_event = d.style_event_start;
        for (std::optional<LeafIndex> l = first.leaf; l && at < d.style_entity_end; l = map.tree().next_leaf(*l)) {
          const StyleRangeElem& run = *map.tree().get_elem(*l);
          std::uint64_t b = std::min(at + std::uint64_t(run.len), d.style_entity_end);
          at += std::uint64_t(run.len);
          StyleAttrMap attrs = run.styles.to_value_map();
          // A lost key that no other style still sets on this run is reported as null, telling the
          // receiver to clear it. A key still in force keeps its value.
          for (const auto& k : removed_keys)
            if (!attrs.count(k)) attrs.emplace(k, StyleAttr{RuvoValue::null(), 0, 0});
          std::uint64_t eb = st.convert_pos(b, PosType::Entity);
          // A run that holds only anchors has no width in the event, so nothing is written for it.
          if (eb > prev_event) push_retain(sd, std::int64_t(eb - prev_event), to_attrs(attrs));
          prev_event = eb;
        }
        drop_trailing_plain_retain(sd);
        styles = compose_text(styles, sd);
      }
      push_delete(event, std::int64_t(d.event_end - d.event_start));
    }
    const RichtextRopeItem& v = value_of(r);
    if (is_empty_text(v)) continue;
    // The insert also returns the styles in force at that point, so new text inside a styled range
    // carries its attributes in the event.
    auto [ev, in_force] = st.insert_elem_at_entity_index(p, v);
    retain_to(ev);
    if (const TextChunk* t = v.text()) {
      push_insert(event, std::string(t->text()), to_attrs(std::move(in_force).into_value_map()));
      // The inserted text is already in event, so w moves past it. Otherwise the next retain would
      // cover it a second time.
      w = ev + std::uint64_t(t->unicode_len);
      p += std::uint64_t(t->unicode_len);
      continue;
    }
    const StyleAnchor& a = *v.anchor();
    if (a.is_start()) {
      pending.put(a.style, p, ev);
    } else {
      ++changes_;
      auto start = pending.take(*a.style);
      // A Start placed by this diff is still in pending with both positions. One from the older
      // text has to be searched for in the tree.
      if (!start) start = find_start(st, *a.style);
      TextDeltaRope sd;
      push_retain(sd, std::int64_t(start->second));
      AnnotateSink sink;
      // Sets the sink to the entity where the range begins, so its records can be compared with p
      // + 1 and passed to convert_pos.
      sink.pos = start->first;
      st.insert_style_range(start->first, p + 1, a.style, &sink);
      if (sink.records.empty() || sink.records.back().end != p + 1)
        vael::fatal("style ranges do not close at the End anchor");
      std::optional<std::uint64_t> prev_start, prev_end_entity, prev_end_event;
      for (const auto& rec : sink.records) {
        if (prev_start && rec.start <= *prev_start) vael::fatal("style records out of order");
        prev_start = rec.start;
        // Adjacent records share a border, so the last conversion is reused. Records [2, 5) and
        // [5, 8) need conversions of 2, 5 and 8 only.
        std::uint64_t es = prev_end_entity == rec.start ? *prev_end_event : st.convert_pos(rec.start, PosType::Entity);
        std::uint64_t ee = st.convert_pos(rec.end, PosType::Entity);
        prev_end_entity = rec.end;
        prev_end_event = ee;
        if (ee > es) push_retain(sd, std::int64_t(ee - es), to_attrs(rec.attributes));
      }
      drop_trailing_plain_retain(sd);
      deferred.push_back(std::move(sd));
    }
    p += 1;
  }
  // Each deferred delta covers text before the point the walk had reached, which later edits do
  // not move. They are composed last, in diff order, and so land on top of the restyling from
  // deletions.
  for (const auto& d : deferred) styles = compose_text(styles, d);
  return compose_text(event, styles);
}

bool text_delta_rebuild_pays(std::uint64_t edits, std::uint64_t covered, std::uint64_t nodes) {
  // Many edits, dense over the text, and more of them than a descent each
  // would cost against one linear pass.
  if (edits < 256 || std::max<std::uint64_t>(covered, 1) / edits > 32) return false;
  // The floor of the base 2 logarithm, used as an estimate of tree depth. The max keeps an empty
  // tree from giving bit width 0 and wrapping below zero.
  std::uint64_t log = std::uint64_t(std::bit_width(std::max<std::uint64_t>(nodes, 1)) - 1);
  // With 1024 nodes, log + 1 is 11: 600 edits give 6600 against 4 * 1624 = 6496 and pay, while 512
  // edits give 5632 against 6144 and do not. Saturation keeps huge counts from wrapping to a small
  // number.
  return saturating_mul(edits, log + 1) >= saturating_mul(4, saturating_add(nodes, edits));
}

// ---- composing text deltas ---------------------------------------------------------

TextDeltaRope compose_text(const TextDeltaRope& a, const TextDeltaRope& b) {
  // compose changes its first argument in place, so it works on a clone and the caller's a stays
  // as it was.
  TextDeltaRope out = clone_rope(a);
  compose(out, b);
  return out;
}

}  // namespace vael::crdt
