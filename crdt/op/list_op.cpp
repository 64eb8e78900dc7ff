/*
 * Implements the list operations: how runs of inserts, text and deletions are measured, cut,
 * joined and printed. A caller asks is_mergeable before merge, because merge repeats only part of
 * the tests and ends in a fatal error where those fail. ListOp passes deletions on to
 * DeleteSpanWithId, which looks after the ids, and that in turn relies on DeleteSpan for positions
 * and direction. Slices and merges use the same layout of positions and ids, so neighbouring parts
 * of a run can be joined again.
 */
#include "crdt/op/list_op.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "crdt/common/debug_fmt.hpp"
#include "crdt/op/style_op.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

// ---- delete spans ----------------------------------------------------------

bool DeleteSpan::can_merge(const DeleteSpan& next) const {
  // A single deletion has no direction yet, so it can start either kind of run. After a deletion
  // at 5, another at 5 makes a forward run and one at 4 a backward run.
  if (atom_len() == 1) {
    if (next.atom_len() == 1) return next.pos == pos || next.pos == pos - 1;
    if (next.is_forward()) return next.pos == pos;
    return next.pos == pos - 1;
  }
  if (next.atom_len() == 1) return next.pos == next_pos();
  return next.pos == next_pos() && next.is_forward() == is_forward();
}

// Only signed_len changes, since pos stays where the first deletion happened. Singles at 5 and 4
// become pos 5 with signed_len -2; adding a single at 3 makes it -3.
void DeleteSpan::merge(const DeleteSpan& next) {
  const bool self_single = atom_len() == 1;
  const bool next_single = next.atom_len() == 1;
  if (self_single && next_single) {
    if (pos == next.pos)
      signed_len = 2;
    else if (pos == next.pos + 1)
      signed_len = -2;
    else
      vael::fatal("DeleteSpan::merge: single deletions are not adjacent");
    return;
  }
  // The result takes its sign from next, so it does not matter whether this single deletion is
  // stored as 1 or -1. A single at 5 followed by pos 4, signed_len -2 gives -3.
  if (self_single) {
    if (next.is_forward() && pos == next.pos)
      signed_len = next.signed_len + 1;
    else if (!next.is_forward() && pos == next.pos + 1)
      signed_len = next.signed_len - 1;
    else
      vael::fatal("DeleteSpan::merge: the run does not continue the deletion");
    return;
  }
  if (next_pos() != next.pos) vael::fatal("DeleteSpan::merge: the deletion does not continue the run");
  if (next_single) {
    // The step follows this run's direction and ignores the sign stored in the single deletion.
    signed_len += is_forward() ? 1 : -1;
    return;
  }
  // Lengths of opposite sign would cancel out in the sum below and lose deletions.
  if (next.is_forward() != is_forward()) vael::fatal("DeleteSpan::merge: runs of different directions");
  signed_len += next.signed_len;
}

// In both directions id_start is the lowest counter of the run. A backward run therefore gives its
// highest counter to the position it deletes first, and b, though it comes later in the list of
// deletions, has the lower ids.
bool DeleteSpanWithId::is_mergeable(const DeleteSpanWithId& b) const {
  const DeleteSpanWithId& a = *this;
  if (a.id_start.peer != b.id_start.peer) return false;
  const bool a_single = a.span.atom_len() == 1;
  const bool b_single = b.span.atom_len() == 1;
  // Forward join: b deletes at the same position, its ids follow a's.
  if ((a_single || a.span.is_forward()) && (b_single || b.span.is_forward()) && a.span.pos == b.span.pos) {
    // With a at pos 5, counter 10 and length 3, b must be at pos 5 with counter 13. The answer is
    // final, as equal positions rule out the backward join.
    return b.id_start.counter == saturating_counter_add(a.id_start.counter, std::int64_t(a.span.atom_len()));
  }
  // Backward join: b ends just below a, its ids come before a's.
  if (b_single || !b.span.is_forward()) {
    // Stays false when a is a forward run of more than one. For a at pos 7 with signed_len -2, b
    // must be at 5; if b has two atoms and a starts at counter 10, b must start at 8.
    bool touches = false;
    if (a_single)
      touches = a.span.pos == b.span.pos + 1;
    else if (!a.span.is_forward())
      touches = a.span.pos + a.span.signed_len == b.span.pos;
    if (touches)
      return a.id_start.counter == saturating_counter_add(b.id_start.counter, std::int64_t(b.span.atom_len()));
  }
  return false;
}

DeleteSpanWithId DeleteSpanWithId::slice(std::uint64_t from, std::uint64_t to) const {
  if (!(from < to) || to > span.atom_len()) vael::fatal("DeleteSpanWithId::slice: range outside the run");
  // Each deletion of a forward run happens at the same pos, because what follows moves down, so
  // only the counter advances by from.
  if (span.signed_len >= 1)
    return {{id_start.peer, saturating_counter_add(id_start.counter, std::int64_t(from))},
            {span.pos, std::int64_t(to - from)}};
  const std::int64_t len = -span.signed_len;
  // Counters are taken from the far end of the run. For pos 7, signed_len -3 and counter 10, the
  // part 0 to 1 is pos 7 with counter 12, and the part 1 to 3 is pos 6, signed_len -2 with counter
  // 10.
  return {{id_start.peer, saturating_counter_add(id_start.counter, len - std::int64_t(to))},
          {span.pos - std::int64_t(from), std::int64_t(from) - std::int64_t(to)}};
}

// ---- list ops ---------------------------------------------------------------

namespace {

// Byte offset of character `index` of UTF-8 `text`; index == count gives the end.
std::uint32_t utf8_byte_offset(std::string_view text, std::uint64_t index) {
  const auto at = unicode_to_utf8_offset(text, index);
  if (!at) vael::fatal("unicode index should be valid");
  return std::uint32_t(*at);
}

}  // namespace

// Text is counted in Unicode characters, not in bytes. Move, Set and the two style ops are one
// atom each.
std::uint64_t ListOp::atom_len() const {
  return std::visit(
      [](const auto& op) -> std::uint64_t {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Insert>)
          return op.slice.atom_len();
        else if constexpr (std::is_same_v<T, InsertText>)
          return op.unicode_len;
        else if constexpr (std::is_same_v<T, Delete>)
          return op.span.atom_len();
        else
          return 1;
      },
      v_);
}

// Cuts out the atoms from `from` up to but not including `to`; an empty or overlong range is
// fatal. The part's position moves by from, as if the atoms before it were already in place: an
// insert of 100..105 at pos 10, cut 2 to 4, gives 102..104 at pos 12.
ListOp ListOp::slice(std::uint64_t from, std::uint64_t to) const {
  if (const auto* ins = get_if<Insert>()) {
    if (!(from < to) || to > atom_len()) vael::fatal("ListOp::slice: range outside the insert");
    Insert out = *ins;
    // An unknown slice has only a length to keep, so the part is a new unknown slice of that
    // length.
    if (ins->slice.is_unknown()) {
      out.slice = SliceRange::unknown(std::uint32_t(to - from));
    } else {
      out.slice = {ins->slice.start + std::uint32_t(from), ins->slice.start + std::uint32_t(to)};
    }
    out.pos = ins->pos + from;
    return out;
  }
  if (const auto* text = get_if<InsertText>()) {
    if (!(from < to) || to > text->unicode_len) vael::fatal("ListOp::slice: range outside the text");
    const std::string_view bytes = text->slice.as_str();  // checks the slice against its buffer
    std::uint32_t b_from = std::uint32_t(from), b_to = std::uint32_t(to);
    // Equal byte and character counts mean that each character takes one byte, so the indexes
    // already are byte offsets. Otherwise they are looked up: in "aé", which is 3 bytes long, the
    // part 1 to 2 covers bytes 1 to 3.
    if (bytes.size() != text->unicode_len) {
      b_from = utf8_byte_offset(bytes, from);
      b_to = utf8_byte_offset(bytes, to);
    }
    InsertText out;
    out.slice = text->slice.slice(b_from, b_to);
    // The start moves along with the cut, which is_mergeable needs to see two neighbouring parts
    // as continuous.
    out.unicode_start = text->unicode_start + std::uint32_t(from);
    out.unicode_len = std::uint32_t(to - from);
    out.pos = text->pos + std::uint32_t(from);
    return out;
  }
  if (const auto* del = get_if<Delete>()) return del->slice(from, to);
  if (from != 0 || to != 1) vael::fatal("ListOp::slice: this op cannot be split");
  return *this;
}

bool ListOp::is_mergeable(const ListOp& next) const {
  // Equal indexes also guarantee that the get_if calls on next below do not return null.
  if (v_.index() != next.v_.index()) return false;
  if (const auto* a = get_if<Insert>()) {
    const auto& b = *next.get_if<Insert>();
    // The next insert has to begin right after this one: two atoms at pos 3 are continued only at
    // pos 5.
    if (a->pos + a->slice.atom_len() != b.pos) return false;
    return a->slice.end == b.slice.start || (a->slice.is_unknown() && b.slice.is_unknown());
  }
  if (const auto* a = get_if<InsertText>()) {
    const auto& b = *next.get_if<InsertText>();
    // The text must continue in position, in the buffer and in character offset. The sums are made
    // in 64 bits so that a large value cannot wrap round and match by chance.
    return std::uint64_t(a->pos) + a->unicode_len == b.pos && a->slice.can_merge(b.slice) &&
           std::uint64_t(a->unicode_start) + a->unicode_len == b.unicode_start;
  }
  if (const auto* a = get_if<Delete>()) return a->is_mergeable(*next.get_if<Delete>());
  return false;
}

// Extends this op in place by next. The insert branch tests nothing beyond the kind, and the
// delete branch tests positions but not ids, so is_mergeable must have said yes before.
void ListOp::merge(const ListOp& next) {
  if (v_.index() != next.v_.index()) vael::fatal("ListOp::merge: different kinds of op");
  if (auto* a = get_if<Insert>()) {
    const auto& b = *next.get_if<Insert>();
    // Unknown slices do not follow on from each other, so the length of b is added to the end
    // instead of taking over b's end.
    if (a->slice.is_unknown())
      a->slice.end += b.slice.atom_len();
    else
      a->slice.end = b.slice.end;
    return;
  }
  if (auto* a = get_if<InsertText>()) {
    const auto& b = *next.get_if<InsertText>();
    if (!a->slice.can_merge(b.slice)) vael::fatal("MergeFailed");
    a->slice.merge(b.slice);
    // The position and unicode_start remain those of the first part; only the length grows.
    a->unicode_len += b.unicode_len;
    return;
  }
  if (auto* a = get_if<Delete>()) {
    const auto& b = *next.get_if<Delete>();
    // A backward join puts b's ids before a's, so the run now starts at b's counter: 10 and 8 give
    // 8. In a forward join a's counter is already the lower one.
    a->id_start.counter = std::min(a->id_start.counter, b.id_start.counter);
    a->span.merge(b.span);
    return;
  }
  vael::fatal("ListOp::merge: this op does not merge");
}

// Compares the text itself, so equal text held in different buffers is equal. The offsets and the
// position must match as well.
bool operator==(const ListOp::InsertText& a, const ListOp::InsertText& b) {
  return a.unicode_start == b.unicode_start && a.unicode_len == b.unicode_len && a.pos == b.pos &&
         a.slice.as_str() == b.slice.as_str();
}

bool operator==(const ListOp& a, const ListOp& b) { return a.v_ == b.v_; }

// ---- debug forms --------------------------------------------------------------

bool debug_fmt(Formatter& f, const SliceRange& v) {
  return DebugTuple(f, "SliceRange").field(debug_range(v.start, v.end)).finish();
}

bool debug_fmt(Formatter& f, const DeleteSpan& v) {
  return DebugStruct(f, "DeleteSpan").field("pos", v.pos).field("signed_len", v.signed_len).finish();
}

bool debug_fmt(Formatter& f, const DeleteSpanWithId& v) {
  return DebugStruct(f, "DeleteSpanWithId").field("id_start", v.id_start).field("span", v.span).finish();
}

// Inserts, moves and the like print their own fields. A deletion is wrapped as Delete(...) around
// the form of its span with id, and StyleEnd has no fields, so its bare name is written.
bool debug_fmt(Formatter& f, const ListOp& v) {
  return std::visit(
      [&](const auto& op) -> bool {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ListOp::Insert>)
          return DebugStruct(f, "Insert").field("slice", op.slice).field("pos", op.pos).finish();
        else if constexpr (std::is_same_v<T, ListOp::InsertText>)
          return DebugStruct(f, "InsertText")
              .field("slice", op.slice)
              .field("unicode_start", op.unicode_start)
              .field("unicode_len", op.unicode_len)
              .field("pos", op.pos)
              .finish();
        else if constexpr (std::is_same_v<T, ListOp::Delete>)
          return DebugTuple(f, "Delete").field(op).finish();
        else if constexpr (std::is_same_v<T, ListOp::Move>)
          return DebugStruct(f, "Move").field("from", op.from).field("elem_id", op.elem_id).field("to", op.to).finish();
        else if constexpr (std::is_same_v<T, ListOp::Set>)
          return DebugStruct(f, "Set").field("elem_id", op.elem_id).field("value", op.value).finish();
        else if constexpr (std::is_same_v<T, ListOp::StyleStart>)
          return DebugStruct(f, "StyleStart")
              .field("start", op.start)
              .field("end", op.end)
              .field("key", op.key)
              .field("value", op.value)
              .field("info", TextStyleInfo{op.info})
              .finish();
        else
          return f.write("StyleEnd");
      },
      v.variant());
}

}  // namespace vael::crdt
