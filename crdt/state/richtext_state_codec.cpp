/*
 * Turns a richtext state into bytes and back. Encoding writes the whole text first, then walks the
 * items again to collect span rows, style keys and marks, and puts the peer table that the rows
 * index in front of them. Decoding reads in the same byte order, then replays the rows against a
 * text offset, a mark position and a map of open styles, pushing each item into a loader rather
 * than building a tree. It succeeds when text and marks are used up exactly and each style start
 * has met its end.
 */
#include "crdt/state/richtext_state_codec.hpp"

#include <map>

#include "crdt/columnar/record_values.hpp"
#include "crdt/columnar/state_columns.hpp"
#include "crdt/state/state_codec.hpp"
#include "crdt/state/value_parts.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// The two caps bound what is reserved on the word of a count in the input. Larger tables still
// decode, as the vectors grow while entries are really read.
constexpr std::size_t kKeyReserveCap = 65536;
constexpr std::size_t kMarkReserveCap = 26214;

// Visits the items in rope order from whichever form the state is in. A pending loader is read
// directly, so encoding does not force the tree to be built.
template <class F>
void for_each_item(const RichtextContainerState& state, F&& f) {
  if (const RichtextStateLoader* l = state.loader()) {
    for (const auto& item : l->items) f(item);
    return;
  }
  // state() materialises, which a loaded state already is.
  const_cast<RichtextContainerState&>(state).state().tree().for_each(f);
}

}  // namespace

std::string richtext_text(const RichtextContainerState& state) {
  // The first pass sums byte lengths so that the second appends into a string reserved once. Style
  // anchors carry no text and are skipped in both.
  std::size_t total = 0;
  for_each_item(state, [&](const RichtextRopeItem& item) {
    if (const TextChunk* t = item.text()) total += t->byte_len();
  });
  std::string out;
  out.reserve(total);
  for_each_item(state, [&](const RichtextRopeItem& item) {
    if (const TextChunk* t = item.text()) out += t->text();
  });
  return out;
}

void encode_richtext_state(const RichtextContainerState& state, std::vector<std::uint8_t>& out) {
  write_text_value(out, richtext_text(state));
  // Both registers hand out table indexes while the rope is walked, so the tables can be written
  // only after the walk, although the peer table comes before the rows in the output.
  PeerRegister peers;
  ValueRegister<InternalString, InternalStringHash> keys;
  std::vector<RichtextSpanRow> spans;
  std::vector<StyleMarkRecord> marks;
  for_each_item(state, [&](const RichtextRopeItem& item) {
    if (const TextChunk* t = item.text()) {
      // A length of 0 marks a style start and -1 a style end, so an empty run would be read back
      // as an anchor.
      if (t->unicode_len <= 0) vael::fatal("a text run of no characters in the rope");
      // The row stores lamport minus counter. A run at counter 10 and lamport 25 stores 15, and
      // the decoder adds 10 back to get 25.
      spans.push_back({peers.register_value(t->id.peer), t->id.counter,
                       lamport_minus_counter(t->id.lamport, t->id.counter), t->unicode_len});
      return;
    }
    const StyleAnchor* a = item.anchor();
    const StyleOp& s = *a->style;
    const std::uint64_t peer = peers.register_value(s.peer);
    if (a->is_start()) {
      spans.push_back({peer, s.cnt, lamport_minus_counter(s.lamport, s.cnt), 0});
      // Marks are pushed together with their start rows and carry no position of their own. The
      // decoder pairs the nth start with the nth mark, so this order must not change.
      marks.push_back({keys.register_value(s.key), s.value, s.info.data});
    } else {
      // The end anchor is the style op's second atom.
      spans.push_back({peer, Counter(std::uint32_t(s.cnt) + 1), lamport_minus_counter(s.lamport, s.cnt), -1});
    }
  });
  write_peer_table(out, peers);
  auto record = encode_state_value_columns(spans, keys.values(), marks);
  out.insert(out.end(), record.begin(), record.end());
}

std::expected<RichtextContainerState, CrdtError> decode_richtext_state(const RuvoValue& value,
                                                                       std::span<const std::uint8_t> state) {
  RecordReader r(state);
  auto peers = read_peer_table(r, kRichtextStateContext);
  if (!peers) return std::unexpected(peers.error());
  const RuvoStringValue* s = value.as_string();
  if (!s) return std::unexpected(state_error(kRichtextStateContext, "value is not a string"));
  const std::string_view text = s->str();

  // Failures in the column and record layer get the "invalid spans" prefix. Checks on the meaning
  // of a row report their own text under the same context.
  auto spans_fail = [](const std::string& detail) {
    return std::unexpected(state_error(kRichtextStateContext, "invalid spans: " + detail));
  };
  ColumnCursor cursor(r.rest());
  auto record = FieldReader::open(cursor);
  if (!record) return spans_fail(serde_text(record.error()));
  // The four columns are peer index, counter, lamport minus counter and length, in the order the
  // row iterator below unpacks them.
  auto cols = read_column_table(*record, 4);
  if (!cols) return spans_fail(cols.error());
  if (auto f = record->take_field(); !f) return spans_fail(serde_text(f.error()));
  auto n_keys = read_varint_u64(cursor);
  if (!n_keys) return spans_fail(serde_text(n_keys.error()));
  std::vector<InternalString> keys;
  // The count comes from the input, so the reservation is also held to the bytes left. The loop
  // still runs to the full count and stops at the first key that fails to read.
  keys.reserve(std::size_t(std::min<std::uint64_t>({*n_keys, kKeyReserveCap, cursor.remaining()})));
  for (std::uint64_t i = 0; i < *n_keys; ++i) {
    auto k = read_byte_string(cursor);
    if (!k) return spans_fail(serde_text(k.error()));
    std::string_view kt(reinterpret_cast<const char*>(k->data()), k->size());
    if (check_utf8(kt)) return spans_fail(serde_text(SerdeErrorKind::InvalidUtf8));
    keys.emplace_back(kt);
  }
  if (auto f = record->take_field(); !f) return spans_fail(serde_text(f.error()));
  auto n_marks = read_varint_u64(cursor);
  if (!n_marks) return spans_fail(serde_text(n_marks.error()));
  std::vector<StyleMarkRecord> marks;
  marks.reserve(std::size_t(std::min<std::uint64_t>({*n_marks, kMarkReserveCap, cursor.remaining()})));
  for (std::uint64_t i = 0; i < *n_marks; ++i) {
    auto mark = FieldReader::open(cursor);
    if (!mark) return spans_fail(serde_text(mark.error()));
    StyleMarkRecord m;
    if (auto f = mark->take_field(); !f) return spans_fail(serde_text(f.error()));
    auto key_idx = read_varint_u64(cursor);
    if (!key_idx) return spans_fail(serde_text(key_idx.error()));
    if (auto f = mark->take_field(); !f) return spans_fail(serde_text(f.error()));
    auto v = decode_record_value(cursor);
    if (!v) return spans_fail(serde_text(v.error()));
    if (auto f = mark->take_field(); !f) return spans_fail(serde_text(f.error()));
    auto info = cursor.read_byte();
    if (!info) return spans_fail(serde_text(info.error()));
    // The key index is only stored here. It is checked when a start row takes the mark, and since
    // unused marks are an error, no bad index survives a successful decode.
    m.key_idx = *key_idx;
    m.value = std::move(*v);
    m.info = *info;
    marks.push_back(std::move(m));
  }

  // Rows are read one at a time: each valid one uses up text, a mark or
  // an open style, so forged run lengths end at the first row too many.
  ColumnRowIter<DeltaRleDecoder<std::uint64_t>, DeltaRleDecoder<std::int32_t>, DeltaRleDecoder<std::int32_t>,
                DeltaRleDecoder<std::int32_t>>
      rows{DeltaRleDecoder<std::uint64_t>{(*cols)[0]}, DeltaRleDecoder<std::int32_t>{(*cols)[1]},
           DeltaRleDecoder<std::int32_t>{(*cols)[2]}, DeltaRleDecoder<std::int32_t>{(*cols)[3]}};

  AppendOnlyBytes buf;
  // Text runs become slices of this one buffer, cut at the byte offsets tracked in `pos`.
  BytesSlice whole = buf.push_str(text);
  RichtextStateLoader loader;
  std::size_t pos = 0;  // byte offset into the text
  std::size_t next_mark = 0;
  // Styles whose start has been read and whose end has not, keyed by the peer and counter of the
  // start.
  std::map<std::pair<PeerID, Counter>, StyleOpRef> open;
  std::size_t starts = 0, ends = 0;
  for (;;) {
    auto row = rows.next();
    // The outer result tells a column error from a good read, and the inner one is empty once the
    // rows have run out.
    if (!row) return spans_fail(row.error().message());
    if (!*row) break;
    auto [peer_idx, counter, diff, len] = **row;
    auto peer = peer_at(*peers, peer_idx, kRichtextStateContext);
    if (!peer) return std::unexpected(peer.error());
    auto lamport = lamport_from_counter(counter, diff, kRichtextStateContext);
    if (!lamport) return std::unexpected(lamport.error());
    if (len > 0) {
      // Lengths count Unicode scalar values while slices need bytes. For the text "aéb", a row of
      // length 2 covers 3 bytes, so `pos` moves to 3 and the next run begins at "b".
      auto bytes = unicode_to_utf8_offset(text.substr(pos), std::uint64_t(len));
      if (!bytes) return std::unexpected(state_error(kRichtextStateContext, "text span exceeds value length"));
      BytesSlice piece = whole.slice(std::uint32_t(pos), std::uint32_t(pos + *bytes));
      RichtextState::push_item_pairing_styles(loader,
                                              RichtextRopeItem{TextChunk::from_slice(piece, {*peer, *lamport, counter})});
      pos += *bytes;
    } else if (len == 0) {
      if (next_mark == marks.size()) return std::unexpected(state_error(kRichtextStateContext, "missing style mark"));
      StyleMarkRecord& m = marks[next_mark++];
      if (m.key_idx >= keys.size())
        return std::unexpected(state_error(kRichtextStateContext, "style key index out of range"));
      // The start and end anchors share this one op. The value can be moved out because each mark
      // is taken once, but the key is copied since several marks may name it.
      auto op = std::make_shared<const StyleOp>(StyleOp{*lamport, *peer, counter, keys[std::size_t(m.key_idx)],
                                                        std::move(m.value), TextStyleInfo{m.info}});
      open[{*peer, counter}] = op;
      ++starts;
      RichtextState::push_item_pairing_styles(loader, RichtextRopeItem{StyleAnchor{op, AnchorType::Start}});
    } else if (len == -1) {
      // An end row carries the start's counter plus one, so counter 6 looks up the start at 5.
      // Counter 0 looks up -1, which no start can have because negative counters were refused
      // above.
      const Counter start = counter == INT32_MIN ? counter : Counter(counter - 1);
      auto it = open.find({*peer, start});
      if (it == open.end()) return std::unexpected(state_error(kRichtextStateContext, "unmatched style end"));
      StyleOpRef op = std::move(it->second);
      // Removing the entry makes a second end for the same start fail as unmatched.
      open.erase(it);
      ++ends;
      RichtextState::push_item_pairing_styles(loader, RichtextRopeItem{StyleAnchor{op, AnchorType::End}});
    } else {
      return std::unexpected(state_error(kRichtextStateContext, "invalid text span length"));
    }
  }
  // Rows that stop early would silently drop the tail of the text, so the offset must land exactly
  // on its end.
  if (pos != text.size()) return std::unexpected(state_error(kRichtextStateContext, "text value not fully covered"));
  if (next_mark != marks.size()) return std::unexpected(state_error(kRichtextStateContext, "unused style mark"));
  // A start that reused an open start's id left that one without an end.
  if (!open.empty() || starts != ends)
    return std::unexpected(state_error(kRichtextStateContext, "unclosed style mark"));
  return RichtextContainerState(std::move(loader));
}

}  // namespace vael::crdt
