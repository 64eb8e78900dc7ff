/*
 * Reads and edits one text container in whichever unit the caller counts in. An attached handle
 * goes through the document: reads take the state lock or ask for the value, edits become ops
 * applied through a transaction. A detached handle changes its own rope under its own lock. Edits
 * pass bound and boundary checks, then turn the position into entity indexes, which the ops carry,
 * and event positions, which the hints carry. The state lock is taken in short scopes that end
 * before a helper locks again or an op is applied, and new code has to keep to that.
 */
#include "crdt/document/text_handler.hpp"

#include <limits>

#include "crdt/common/append_only_bytes.hpp"
#include "crdt/document/handler.hpp"
#include "crdt/state/container_store/container_wrapper.hpp"
#include "crdt/state/richtext_container_state.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

constexpr const char* kTarget = "ruvo_internal::handler";

// The rich-text state of an attached text, decoded when needed.
RichtextState& doc_text(DocState& st, ContainerIdx idx) {
  // Creates the state when there is none, so a plain read that should leave the store as it is
  // goes through loaded_doc_text instead. The callers hold the state lock for as long as they use
  // the reference.
  auto* rt = st.store().get_or_create_state_mut(idx).as<RichtextContainerState>();
  if (!rt) vael::fatal("a text handle whose container state is not a text");
  return rt->state();
}

// The loaded rope of an attached text, or null when the state is still in
// stored form (or absent): reads then go by the text value.
RichtextState* loaded_doc_text(DocState& st, ContainerIdx idx) {
  ContainerWrapper* w = st.store().peek_wrapper(idx);
  if (!w || !w->state()) return nullptr;
  auto* rt = w->state()->as<RichtextContainerState>();
  return rt && rt->is_loaded() ? &rt->state() : nullptr;
}

bool has_styles(const RichtextState& t) { return t.style_ranges() && t.style_ranges()->has_style(); }

// The rope's rule of convert_pos; `len_in` gives the text's length in a unit.
std::optional<std::uint64_t> convert_pos_in_rope(const RichtextState& t, std::uint64_t index, PosType from, PosType to) {
  if (index > t.len(from)) return std::nullopt;
  // Unicode and Event positions are the same number here, so code points serve as the middle step
  // between any two units.
  std::uint64_t uni = (from == PosType::Unicode || from == PosType::Event) ? index : t.convert_pos(index, from);
  if (to == PosType::Unicode || to == PosType::Event) return uni;
  if (uni > t.len(PosType::Unicode)) return std::nullopt;
  return t.convert_pos_fixed(uni, to);
}

std::uint64_t str_len(std::string_view s, PosType unit) {
  switch (unit) {
    case PosType::Bytes: return s.size();
    case PosType::Utf16: return std::uint64_t(count_unicode_and_utf16(s).utf16);
    default: return count_unicode(s);
  }
}

// The styles typed text takes at entity position `entity` (> 0): inside a
// style-range run exactly that run's; at a boundary the keys whose set of
// style ops the runs on both sides share.
StyleAttrMap typed_styles(const RichtextState& t, std::uint64_t entity) {
  // Reads the run to the left of the position, which is why entity 0 must not get here.
  const Styles& before = t.style_at(entity - 1);
  const Styles& after = t.style_at(entity);
  if (&before == &after || Styles::eq(before, after)) return before.to_value_map();
  Styles kept;
  // With before = {bold: [a]} and after = {bold: [a], link: [b]}, bold is kept and link is never
  // looked at. With after = {bold: [c]} nothing is kept, since the key matches but its ops differ.
  for (const auto& [key, set] : before.styles) {
    auto it = after.styles.find(key);
    // The sizes are compared first so that the index loop below cannot run past the shorter set.
    if (it == after.styles.end() || it->second.size() != set.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < set.size(); ++i) same = set.ops()[i] == it->second.ops()[i];
    if (same) kept.styles.emplace(key, set);
  }
  return kept.to_value_map();
}

}  // namespace

std::optional<std::uint64_t> convert_pos_in_str(std::string_view s, std::uint64_t index, PosType from, PosType to) {
  // Comes before the Entity and bound checks, so equal units give back any index, even one past
  // the end.
  if (from == to) return index;
  if (from == PosType::Entity || to == PosType::Entity) return std::nullopt;
  if (index > str_len(s, from)) return std::nullopt;
  std::uint64_t uni = 0;
  if (from == PosType::Unicode || from == PosType::Event) {
    uni = index;
  } else {
    // Walk code points until the next one would start past index: a
    // position inside a code point lands on it.
    std::uint64_t at = 0;
    // For "aé😀" (1 + 2 + 4 bytes) and byte index 4, the walk takes a and é (at = 3, uni = 2) and
    // stops because 3 + 4 > 4. The result is code point 2, the emoji that byte 4 lies in.
    for (std::size_t i = 0; i < s.size();) {
      const std::uint32_t n = utf8_seq_len(std::uint8_t(s[i]));
      // A code point of four UTF-8 bytes is a surrogate pair in UTF-16; the shorter ones take one
      // unit.
      const std::uint64_t units = from == PosType::Bytes ? n : (n == 4 ? 2 : 1);
      if (at + units > index) break;
      at += units;
      i += n;
      ++uni;
    }
  }
  switch (to) {
    case PosType::Unicode:
    case PosType::Event: return uni;
    case PosType::Bytes: return unicode_to_utf8_offset(s, uni);
    case PosType::Utf16:
      if (uni > count_unicode(s)) return std::nullopt;
      return utf16_units_before(s, uni);
    case PosType::Entity: break;
  }
  return std::nullopt;
}

TextHandler TextHandler::new_detached() { return TextHandler(new_detached_handler(ContainerType::Kind::Text)); }

TextHandler::TextHandler(Handler h) : h_(std::move(h)) {
  if (h_.kind().kind() != ContainerType::Kind::Text) vael::fatal("a text handle of a container that is not a text");
}

std::uint64_t TextHandler::len_by_unit(PosType unit) const {
  if (DocInner* doc = attached_doc(h_)) {
    auto st = doc->core->state->lock();
    // The cast relies on TextLenUnit numbering its units as PosType does, so the two enums have to
    // change together. A container with no length to report counts as empty.
    return st->text_len(h_.idx(), TextLenUnit(std::uint8_t(unit))).value_or(0);
  }
  auto g = detached_state(h_).local.lock();
  return local_as<RichtextState>(*g).len(unit);
}

std::string TextHandler::to_string() const {
  if (DocInner* doc = attached_doc(h_)) {
    RuvoValue v = doc->core->get_value(h_.idx());
    const RuvoStringValue* s = v.as_string();
    if (!s) vael::fatal("the value of a text container is not a string");
    return std::string(s->str());
  }
  auto g = detached_state(h_).local.lock();
  return local_as<RichtextState>(*g).to_string();
}

std::optional<std::uint64_t> TextHandler::convert_pos(std::uint64_t index, PosType from, PosType to) const {
  if (from == to) return index;
  if (from == PosType::Entity || to == PosType::Entity) return std::nullopt;
  if (DocInner* doc = attached_doc(h_)) {
    auto st = doc->core->state->lock();
    if (RichtextState* t = loaded_doc_text(*st, h_.idx())) return convert_pos_in_rope(*t, index, from, to);
    // Works on the value so that a mere position query does not load the rope. No value is treated
    // as an empty text: index 0 converts, anything larger gives none.
    std::optional<RuvoValue> v = st->store().with_value(h_.idx());
    const RuvoStringValue* s = v ? v->as_string() : nullptr;
    return convert_pos_in_str(s ? s->str() : std::string_view(), index, from, to);
  }
  auto g = detached_state(h_).local.lock();
  return convert_pos_in_rope(local_as<RichtextState>(*g), index, from, to);
}

// Converts pos to code points and back; only a boundary survives the round trip. In "é", byte 1
// lands on code point 0, which goes back to byte 0, so 1 is refused. Unicode, Event and Entity
// positions pass unchecked.
std::expected<void, CrdtError> TextHandler::check_char_boundary(std::uint64_t pos, PosType unit) const {
  if (unit != PosType::Bytes && unit != PosType::Utf16) return {};
  const std::uint64_t len = len_by_unit(unit);
  // When the length equals the code point count, each code point takes one unit and no position
  // can fall inside one, which saves the two conversions for plain ASCII.
  if (len < pos || len == len_unicode()) return {};
  if (auto uni = convert_pos(pos, unit, PosType::Unicode))
    if (auto back = convert_pos(*uni, PosType::Unicode, unit); back && *back == pos) return {};
  return std::unexpected(unit == PosType::Bytes ? CrdtError::utf8_in_unicode_code_point(pos)
                                                : CrdtError::utf16_in_unicode_code_point(pos));
}

std::expected<void, CrdtError> TextHandler::insert(std::uint64_t pos, std::string_view text, PosType unit) const {
  DocInner* doc = attached_doc(h_);
  if (!doc || text.empty()) {
    // Only a detached or empty insert is checked here. An attached one with text is checked in
    // insert_with_txn, once the transaction is held.
    if (const std::uint64_t len = len_by_unit(unit); pos > len)
      return std::unexpected(CrdtError::out_of_bound_here(pos, len));
    if (auto r = check_char_boundary(pos, unit); !r) return r;
    // An attached empty insert ends here, without opening a transaction.
    if (doc || text.empty()) return {};
    auto g = detached_state(h_).local.lock();
    RichtextState& t = local_as<RichtextState>(*g);
    // Style anchors take up entity positions but no text, so several entity positions can stand
    // for one text position; the rope picks which one to use.
    const std::uint64_t entity = t.get_entity_index_for_text_insert(pos, unit).entity_index;
    AppendOnlyBytes bytes;
    // Detached inserts all carry this one fixed id, as no transaction is there to assign a real
    // one.
    t.insert_at_entity_index(entity, bytes.push_str(text), IdFull{std::numeric_limits<PeerID>::max(), 0, 0});
    return {};
  }
  return with_txn(*doc, [&](Transaction& txn) { return insert_with_txn(txn, pos, text, unit); });
}

std::expected<void, CrdtError> TextHandler::insert_with_txn(Transaction& txn, std::uint64_t pos, std::string_view text,
                                                            PosType unit) const {
  if (text.empty()) return {};
  DocInner* doc = attached_doc(h_);
  std::optional<std::uint64_t> entity, event;
  StyleAttrMap styles;
  switch (unit) {
    case PosType::Bytes:
    case PosType::Utf16:
    case PosType::Event:
      // Event positions are bounded by the code point count, the same number here.
      if (const std::uint64_t len = len_by_unit(unit == PosType::Event ? PosType::Unicode : unit); pos > len)
        return std::unexpected(CrdtError::out_of_bound_here(pos, len));
      break;
    case PosType::Unicode: {
      if (!doc) return std::unexpected(CrdtError::misuse_detached_container("inner_state"));
      auto st = doc->core->state->lock();
      RichtextState& t = doc_text(*st, h_.idx());
      const std::uint64_t len = t.len(PosType::Unicode);
      if (pos > len) return std::unexpected(CrdtError::out_of_bound_here(pos, len));
      // Setting entity here skips the whole block below, with its second lock and its conversions.
      // The state lock goes at the end of this case, before check_char_boundary takes it again.
      if (!has_styles(t)) entity = event = pos;  // never styled: every unit is the code point
      break;
    }
    case PosType::Entity: break;
  }
  if (!entity) {
    if (auto r = check_char_boundary(pos, unit); !r) return r;
    if (!doc) return std::unexpected(CrdtError::misuse_detached_container("inner_state"));
    auto st = doc->core->state->lock();
    RichtextState& t = doc_text(*st, h_.idx());
    entity = t.get_entity_index_for_text_insert(pos, unit).entity_index;
    // Derived from the chosen entity index and not from pos, so that the hint and the op describe
    // the same place.
    event = unit == PosType::Event ? pos : t.convert_pos(*entity, PosType::Entity);
    // Entity 0 has no run to its left to compare with, so text typed there takes no styles.
    if (has_styles(t) && *entity > 0) styles = typed_styles(t, *entity);
  }
  const std::uint32_t n = count_unicode(text);
  // n appears twice in the hint because the event length and the code point length are equal here.
  return txn.apply_local_op(h_.idx(), RawTextInsert{std::string(text), n, std::uint32_t(*entity)},
                            EventHint::InsertText{std::uint32_t(*event), n, n, std::move(styles)}, *doc);
}

std::expected<void, CrdtError> TextHandler::remove(std::uint64_t pos, std::uint64_t len, PosType unit) const {
  if (len == 0) return {};
  // Caps the sum instead of letting it wrap: pos 5 with the largest len would come out as 4 and
  // pass the check below, while the capped end is refused as out of bound.
  const std::uint64_t end = pos > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                                                   : pos + len;
  if (const std::uint64_t total = len_by_unit(unit); end > total)
    return std::unexpected(CrdtError::out_of_bound_here(end, total));
  if (auto r = check_char_boundary(pos, unit); !r) return r;
  if (auto r = check_char_boundary(end, unit); !r) return r;
  if (DocInner* doc = attached_doc(h_))
    return with_txn(*doc, [&](Transaction& txn) { return remove_in_txn(txn, pos, len, unit); });

  auto g = detached_state(h_).local.lock();
  RichtextState& t = local_as<RichtextState>(*g);
  const IdRangePieces pieces = t.convert_range(pos, len, unit);
  // Last to first, so the earlier ranges keep their positions.
  for (const IdRangePiece* p = pieces.end(); p != pieces.begin();) {
    // With entity ranges [2, 4) and [6, 9), draining the first one first would move the second to
    // [4, 7) and its stored start would be wrong.
    --p;
    t.drain_by_entity_index(p->start, p->end - p->start);
  }
  return {};
}

std::expected<void, CrdtError> TextHandler::remove_in_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                                          PosType unit) const {
  DocInner* doc = attached_doc(h_);
  // Cannot wrap, since remove has already refused a pair whose sum overflows.
  const std::uint64_t end = pos + len;
  // Measured again: the public check ran before the transaction was taken.
  if (const std::uint64_t total = len_by_unit(unit); end > total) {
    VAEL_ERROR(kTarget, "pos=" + std::to_string(pos) + " len=" + std::to_string(len) + " len=" + std::to_string(total));
    return std::unexpected(CrdtError::out_of_bound_here(end, total));
  }
  if (auto r = check_char_boundary(pos, unit); !r) return r;
  if (auto r = check_char_boundary(end, unit); !r) return r;
  VAEL_TRACE(kTarget, "delete", {"pos", std::to_string(pos)}, {"len", std::to_string(len)});

  // Filled inside the scope below and used after it, so the state lock is released before the ops
  // are applied.
  IdRangePieces pieces;
  std::uint64_t event_end = 0;
  {
    auto st = doc->core->state->lock();
    RichtextState& t = doc_text(*st, h_.idx());
    std::uint64_t event_start = pos;
    event_end = end;
    // In a text without styles a Unicode position already is the event position; in the other
    // cases both ends are converted before the range is split.
    if (unit != PosType::Unicode || has_styles(t)) {
      event_start = t.convert_pos(pos, unit);
      event_end = t.convert_pos(end, unit);
    }
    pieces = t.convert_range(event_start, event_end - event_start, PosType::Event);
  }
  std::uint64_t after = 0;  // event length of the ranges already recorded
  for (const IdRangePiece* p = pieces.end(); p != pieces.begin();) {
    --p;
    after += p->len;
    // Deleting event range [2, 10) as pieces of 3 and 5: the last piece gets 10 - 5 = 5, the first
    // 10 - 8 = 2. Each position holds at the moment its op is applied, as only text behind it has
    // gone by then.
    const std::int64_t event_pos = std::int64_t(event_end - after);
    // Measured in entities, whereas p->len counts event units; the hint needs both.
    const std::int64_t entity_len = std::int64_t(p->end - p->start);
    ListOp op(ListOp::Delete{p->id, DeleteSpan{std::int64_t(p->start), entity_len}});
    if (auto r = txn.apply_local_op(h_.idx(), std::move(op),
                                    EventHint::DeleteText{std::uint64_t(entity_len), DeleteSpan{event_pos, std::int64_t(p->len)}},
                                    *doc);
        !r)
      return r;
  }
  return {};
}

std::optional<TextCursor> TextHandler::get_cursor(std::uint64_t pos, Side side, bool event_pos) const {
  DocInner* doc = attached_doc(h_);
  if (!doc) return std::nullopt;
  auto st = doc->core->state->lock();
  RichtextState& t = doc_text(*st, h_.idx());
  const std::uint64_t len = t.len(PosType::Unicode);
  // An empty text has no character to stick to, so the cursor has no id and its position is 0
  // whatever pos was. Middle needs a character as well and becomes Left.
  if (len == 0) return TextCursor{std::nullopt, h_.id(), side == Side::Middle ? Side::Left : side, 0};
  // Past the last character the requested side is dropped and the position is cut to the length:
  // on a text of 3, both pos 3 and pos 9 give Right at 3.
  if (pos >= len) return TextCursor{std::nullopt, h_.id(), Side::Right, len};
  if (std::optional<ID> id = t.range_at(pos, event_pos ? PosType::Event : PosType::Unicode))
    return TextCursor{*id, h_.id(), side, pos};
  return std::nullopt;
}

void TextHandler::for_each_run(const std::function<void(const ID&, std::uint32_t)>& visit) const {
  DocInner* doc = attached_doc(h_);
  if (!doc) return;
  auto st = doc->core->state->lock();
  doc_text(*st, h_.idx()).tree().for_each([&](const RichtextRopeItem& e) {
    // Rope items without text, such as style anchors, and empty chunks are passed over, so visit
    // never gets a length of 0.
    if (const TextChunk* t = e.text(); t && t->unicode_len > 0) visit(t->id.id(), std::uint32_t(t->unicode_len));
  });
}

bool debug_fmt(Formatter& f, const TextHandler& h) { return debug_fmt_handle(f, h.handler()); }

}  // namespace vael::crdt
