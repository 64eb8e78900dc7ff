/*
 * Each edit helper builds two things from one request, the op's content and the event hint that
 * describes the same edit, and passes both to apply, which runs them on the transaction the
 * document has open. The two must agree on position and length, so the helpers compute shared
 * numbers once. Nothing here commits. Handlers come from root, and text_of reads a container's
 * current value back through the core.
 */
#pragma once

// Edits through the document's open transaction, the way handles make
// them, for tests of the document core.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crdt/ruvo.hpp"

namespace vael::crdt::testing {

inline std::expected<void, CrdtError> apply(const RuvoDoc& doc, const Handler& h, RawOpContent content,
                                            EventHint hint, const RuvoDoc* via = nullptr) {
  auto g = doc.core().txn.lock();
  if (!*g) ADD_FAILURE() << "no open transaction";
  // The transaction comes from `doc` in either case; `via` only changes which document's inner is
  // handed to the op.
  return (*g)->apply_local_op(h.idx(), std::move(content), std::move(hint), *(via ? via : &doc)->inner());
}

inline std::uint32_t chars(std::string_view s) {
  std::uint32_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): for C3 A9 only C3 counts,
  // giving 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

inline std::expected<void, CrdtError> map_set(const RuvoDoc& doc, const Handler& h, std::string_view key,
                                              std::optional<RuvoValue> value) {
  return apply(doc, h, MapSet{InternalString(key), value}, EventHint::SetMap{InternalString(key), value});
}

inline std::expected<void, CrdtError> text_insert(const RuvoDoc& doc, const Handler& h, std::uint32_t pos,
                                                  std::string_view text) {
  const std::uint32_t n = chars(text);
  // `n` fills both lengths of the hint, so the event length is in code points here too; the empty
  // braces mean no styles.
  return apply(doc, h, RawTextInsert{std::string(text), n, pos}, EventHint::InsertText{pos, n, n, {}});
}

// A deletion run at `pos`: forward (len > 0) or backward (len < 0).
inline std::expected<void, CrdtError> text_delete(const RuvoDoc& doc, const Handler& h, std::int64_t pos,
                                                  std::int64_t len) {
  DeleteSpan span{pos, len};
  // The start id is a fixed 1, 0 and is not looked up from the deleted elements.
  return apply(doc, h, ListOp(DeleteSpanWithId{ID{1, 0}, span}), EventHint::DeleteText{span.atom_len(), span});
}

inline std::expected<void, CrdtError> list_insert(const RuvoDoc& doc, const Handler& h, std::uint32_t pos,
                                                  std::vector<RuvoValue> values) {
  // Counted first, because the call below moves `values` away.
  const auto n = std::uint32_t(values.size());
  return apply(doc, h, RawListInsert{std::move(values), pos}, EventHint::InsertList{n, pos});
}

inline std::expected<void, CrdtError> list_delete(const RuvoDoc& doc, const Handler& h, std::int64_t pos,
                                                  std::int64_t len) {
  DeleteSpan span{pos, len};
  return apply(doc, h, ListOp(DeleteSpanWithId{ID{1, 0}, span}), EventHint::DeleteList{span});
}

inline Handler root(const RuvoDoc& doc, std::string_view name, ContainerType::Kind kind) {
  auto h = doc.root_handle(name, ContainerType(kind));
  if (!h) ADD_FAILURE() << "no root " << name;
  return *h;
}

inline std::string text_of(const RuvoDoc& doc, const Handler& h) {
  RuvoValue v = doc.core().get_value(h.idx());
  const auto* s = v.as_string();
  return s ? std::string(s->str()) : std::string("<not a string>");
}

}  // namespace vael::crdt::testing
