/*
 * Applies single raw operations to a document's open transaction and turns the events that come
 * back into short strings for comparison. The edit helpers build an operation together with the
 * event hint that describes it and pass both to apply, which takes the transaction lock for the
 * duration of the call. None of them commits, so a test must have a transaction open beforehand
 * and commit by itself to see events. On the way out, EventLog receives each delivered batch and
 * runs its diffs through the render overloads, which pick a text form by the kind of diff.
 */
#pragma once

// Edits through the document's open transaction, the way handles make
// them, for tests of the document core.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crdt/document/doc_core.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/ruvo_doc_private.hpp"

namespace vael::crdt::testing {

// The guard g lives until the return, so the operation is applied under the transaction lock.
// `via` replaces only the document handed in as the last argument: the transaction still comes
// from `doc`, which lets a test pair a transaction with some other document. The error, if there
// is one, goes back to the caller unchecked.
inline std::expected<void, CrdtError> apply(const RuvoDoc& doc, const Handler& h, RawOpContent content,
                                            EventHint hint, const RuvoDoc* via = nullptr) {
  auto g = doc_core(doc).txn.lock();
  if (!*g) ADD_FAILURE() << "no open transaction";
  return (*g)->apply_local_op(h.idx(), std::move(content), std::move(hint), *doc_inner(via ? *via : doc));
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "a\xC3\xA9"
// has three bytes and gives 2. The input has to be valid UTF-8 for the count to mean anything.
inline std::uint32_t chars(std::string_view s) {
  std::uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A missing value stands for removing the key. Operation and hint each get their own copy of key
// and value, so the event tells the same story as the operation.
inline std::expected<void, CrdtError> map_set(const RuvoDoc& doc, const Handler& h, std::string_view key,
                                              std::optional<RuvoValue> value) {
  return apply(doc, h, MapSet{InternalString(key), value}, EventHint::SetMap{InternalString(key), value});
}

inline std::expected<void, CrdtError> text_insert(const RuvoDoc& doc, const Handler& h, std::uint32_t pos,
                                                  std::string_view text) {
  // The count is in code points, not bytes, and fills both length fields of the hint; the style
  // map stays empty, so the text is hinted as unstyled.
  const std::uint32_t n = chars(text);
  return apply(doc, h, RawTextInsert{std::string(text), n, pos}, EventHint::InsertText{pos, n, n, {}});
}

// A deletion run at `pos`: forward (len > 0) or backward (len < 0).
inline std::expected<void, CrdtError> text_delete(const RuvoDoc& doc, const Handler& h, std::int64_t pos,
                                                  std::int64_t len) {
  // The span is signed but atom_len is not: {5, -2} covers positions 5 and 4 and has length 2. The
  // ID is a fixed filler that is the same for every call; the helper does not look up which atoms
  // are being deleted.
  DeleteSpan span{pos, len};
  return apply(doc, h, ListOp(DeleteSpanWithId{ID{1, 0}, span}), EventHint::DeleteText{span.atom_len(), span});
}

inline std::expected<void, CrdtError> list_insert(const RuvoDoc& doc, const Handler& h, std::uint32_t pos,
                                                  std::vector<RuvoValue> values) {
  // The size must be read before the call below: the vector is moved into the operation there, and
  // the order in which the arguments are evaluated is not fixed. Note that the list hint takes
  // length first and position second, the reverse of the text hint.
  const auto n = std::uint32_t(values.size());
  return apply(doc, h, RawListInsert{std::move(values), pos}, EventHint::InsertList{n, pos});
}

inline std::expected<void, CrdtError> list_delete(const RuvoDoc& doc, const Handler& h, std::int64_t pos,
                                                  std::int64_t len) {
  // Same signed span as in text_delete, but the list hint carries the span alone, with no separate
  // length.
  DeleteSpan span{pos, len};
  return apply(doc, h, ListOp(DeleteSpanWithId{ID{1, 0}, span}), EventHint::DeleteList{span});
}

inline Handler root(const RuvoDoc& doc, std::string_view name, ContainerType::Kind kind) {
  auto h = doc.root_handle(name, ContainerType(kind));
  if (!h) ADD_FAILURE() << "no root " << name;
  return *h;
}

// Reads the value from the document core by container index. A container whose value is no string
// yields a marker text, so a comparison fails with something readable instead of a null
// dereference.
inline std::string text_of(const RuvoDoc& doc, const Handler& h) {
  RuvoValue v = doc_core(doc).get_value(h.idx());
  const auto* s = v.as_string();
  return s ? std::string(s->str()) : std::string("<not a string>");
}

}  // namespace vael::crdt::testing

namespace vael::crdt::testing {

// The guard is passed by reference and stays with the caller: the returned reference is good only
// as long as the caller holds it and the slot keeps its transaction.
inline Transaction& open_txn(TxnGuard& g) {
  if (!g->has_value()) ADD_FAILURE() << "no open transaction";
  return **g;
}

// EventLog does not do this by itself, so a test that logs events calls both.
inline void record_events(const RuvoDoc& doc) { doc_core(doc).state->lock()->set_recording_for_tests(true); }

// A delta as a short text: r<n> keeps, +"<text>" or +[v, ..] inserts
// (handles as h:<id>), -<n> deletes; attributes and moves in braces.
inline std::string render(const TextDeltaRope& rope) {
  std::string out;
  auto it = rope.iter();
  while (const auto* e = it.next()) {
    if (!out.empty()) out += ' ';
    if (const auto* r = std::get_if<TextDeltaKind::Elem::Retain>(&e->v)) {
      out += "r" + std::to_string(r->len);
      if (r->attr && !r->attr->empty()) out += "{attr}";
      continue;
    }
    const auto& rep = std::get<TextDeltaKind::Elem::Replace>(e->v);
    // Insertion comes before deletion within one element, parted by a space: replacing two
    // characters by "hi" gives +"hi" -2, a plain deletion gives -2.
    if (rep.value.text.byte_len()) out += "+\"" + std::string(rep.value.text.as_str()) + "\"";
    if (rep.del) out += (rep.value.text.byte_len() ? " -" : "-") + std::to_string(rep.del);
  }
  return out;
}

inline std::string render(const HandlerOrValue& v) {
  // The entry holds either a handle or a value, so once the handle is ruled out the value can be
  // dereferenced.
  if (const Handler* h = v.as_handler()) return "h:" + h->id().to_string();
  return to_debug(*v.as_value());
}

inline std::string render(const ListDeltaRope& rope) {
  std::string out;
  auto it = rope.iter();
  while (const auto* e = it.next()) {
    if (!out.empty()) out += ' ';
    if (const auto* r = std::get_if<ListDeltaKind::Elem::Retain>(&e->v)) {
      out += "r" + std::to_string(r->len);
      continue;
    }
    const auto& rep = std::get<ListDeltaKind::Elem::Replace>(e->v);
    // The move mark belongs to the inserted values; an element that only deletes prints just its
    // count, even if its attribute says it came from a move.
    if (!rep.value.values.empty()) {
      out += "+[";
      for (std::size_t i = 0; i < rep.value.values.size(); ++i) out += (i ? ", " : "") + render(rep.value.values[i]);
      out += "]";
      if (rep.attr.from_move) out += "{move}";
    }
    if (rep.del) out += (rep.value.values.empty() ? "-" : " -") + std::to_string(rep.del);
  }
  return out;
}

inline std::string render(const Diff& d) {
  if (const auto* t = d.as_text()) return render(*t);
  if (const auto* l = d.as_list()) return render(*l);
  if (const auto* m = d.as_map()) {
    // Entries follow one another without a separator, in the order the map iterates. An entry
    // without a value is a removal: key k removed at Lamport 17 prints as k=deleted@17.
    std::string out;
    for (const auto& [k, v] : m->updated)
      out += std::string(k.as_str()) + "=" + (v.value ? render(*v.value) : "deleted") + "@" +
             std::to_string(v.idlp.lamport);
    return out;
  }
  if (const double* c = d.as_counter()) return "counter " + std::to_string(*c);
  return "other";
}

// Every container event delivered to the root, rendered, per batch.
struct EventLog {
  // One entry per callback, even for a batch without container events. Targets and diffs are
  // copied out as id and text at once, so nothing here points into the view after the callback
  // returns.
  std::vector<std::vector<std::pair<ContainerID, std::string>>> batches;
  Subscription sub;
  explicit EventLog(const RuvoDoc& doc) {
    // The callback captures `this`, so the log has to stay at the address where it was built for
    // as long as the subscription lives. `sub` is declared after `batches` and is therefore
    // destroyed before it.
    sub = doc_core(doc).observer->subscribe_root([this](const DocEventView& v) {
      auto& b = batches.emplace_back();
      for (const ContainerEvent* e : v.container_events) b.emplace_back(e->target, render(e->diff));
    });
  }
};

}  // namespace vael::crdt::testing
