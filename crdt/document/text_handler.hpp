#pragma once

// The handle of one text container: lengths and positions in several
// units, inserts and deletes, the text as a string, stable cursors, and the
// whole-text replacement by diff (update, in text_update.cpp).
//
// Units (PosType): UTF-8 bytes, Unicode code points, UTF-16 units, Event
// (counted as code points here) and Entity (code points plus the anchors
// that styles leave). A Bytes or Utf16 position inside a code point is
// refused. A text that was never styled takes Unicode edits without any
// position conversion; the note body is such a text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/common/container_id.hpp"
#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/delta/container_handle.hpp"
#include "crdt/delta/text_diff.hpp"
#include "crdt/utils/pos_type.hpp"

namespace vael::crdt {

class Transaction;

enum class Side : std::int8_t { Left = -1, Middle = 0, Right = 1 };

// A position that sticks to a character: the id of the op that inserted
// it (none on an empty text or at the end), which side of it, and the
// position it was made for.
struct TextCursor {
  std::optional<ID> id;
  ContainerID container;
  Side side = Side::Middle;
  std::uint64_t origin_pos = 0;
  friend bool operator==(const TextCursor&, const TextCursor&) = default;
};

enum class UpdateOutcome : std::uint8_t {
  Done,      // the text holds the new string
  TimedOut,  // the time limit passed; the edits made until then stay (with
             // replace_rest_on_time_out the rest went in whole: the text is the new string)
};

class TextHandler {
 public:
  // A text of its own, attached to no document; edits record nothing.
  static TextHandler new_detached();
  // REQUIRES: h is a text handle (fatal otherwise).
  explicit TextHandler(Handler h);

  const Handler& handler() const { return h_; }
  bool is_attached() const { return h_.is_attached(); }
  // The container id; the placeholder id when detached.
  const ContainerID& id() const { return h_.id(); }

  std::uint64_t len_unicode() const { return len_by_unit(PosType::Unicode); }
  std::uint64_t len_utf8() const { return len_by_unit(PosType::Bytes); }
  std::uint64_t len_utf16() const { return len_by_unit(PosType::Utf16); }
  std::uint64_t len_by_unit(PosType unit) const;
  std::string to_string() const;

  // `index` in `from` as a position in `to`: unchanged between equal
  // units, none with Entity on either side or past the text; a position
  // inside a code point lands on that code point.
  std::optional<std::uint64_t> convert_pos(std::uint64_t index, PosType from, PosType to) const;
  // UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint for a Bytes / Utf16
  // position inside a code point. A position past the end passes (the
  // bound check is the caller's).
  [[nodiscard]] std::expected<void, CrdtError> check_char_boundary(std::uint64_t pos, PosType unit) const;

  // Inserts `text` (valid UTF-8) at pos. Attached: recorded in the open
  // transaction (auto-commit starts one when needed). OutOfBound past the
  // end; an empty text only checks the position.
  [[nodiscard]] std::expected<void, CrdtError> insert(std::uint64_t pos, std::string_view text, PosType unit) const;
  // The same inside `txn`. REQUIRES: the caller holds the document's
  // transaction slot with txn open in it.
  [[nodiscard]] std::expected<void, CrdtError> insert_with_txn(Transaction& txn, std::uint64_t pos,
                                                               std::string_view text, PosType unit) const;
  // Deletes [pos, pos + len). Length 0 always succeeds; an end past the
  // text is OutOfBound with pos = the end.
  [[nodiscard]] std::expected<void, CrdtError> remove(std::uint64_t pos, std::uint64_t len, PosType unit) const;

  // None when detached. `event_pos`: pos counts Event units, else Unicode.
  std::optional<TextCursor> get_cursor(std::uint64_t pos, Side side, bool event_pos = false) const;
  // Calls visit(first, len) for each run of characters the text holds now,
  // in order; character k of a run was inserted by {first.peer,
  // first.counter + k}. Deleted text and style anchors are not visited.
  // Nothing when detached, as for get_cursor. visit runs under the
  // document's state lock and must not call into the document.
  void for_each_run(const std::function<void(const ID& first, std::uint32_t len)>& visit) const;

  // Replaces the whole text by `text`, recording only the differences
  // found by the text diff (code point by code point). Attached edits land
  // in the open transaction; the caller commits. AutoCommitNotStarted on a
  // document that takes no edits (nothing is changed then).
  [[nodiscard]] std::expected<UpdateOutcome, CrdtError> update(std::string_view text,
                                                               const UpdateOptions& options = {}) const;
  // The same with the clock the time limit is measured by.
  [[nodiscard]] std::expected<UpdateOutcome, CrdtError> update(std::string_view text, const UpdateOptions& options,
                                                               const MillisClock& clock) const;

 private:
  [[nodiscard]] std::expected<void, CrdtError> remove_in_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                                             PosType unit) const;
  Handler h_;
};

// Position conversion over a plain string (valid UTF-8): the rule of
// TextHandler::convert_pos for a text whose state is not loaded.
std::optional<std::uint64_t> convert_pos_in_str(std::string_view s, std::uint64_t index, PosType from, PosType to);

// TextHandler(Root("body" Text)) when attached, TextHandler(Unattached) when not.
bool debug_fmt(Formatter& f, const TextHandler& h);

}  // namespace vael::crdt
