// TextHandler::update: the whole-text replacement. The text diff finds a
// short script of deletions and insertions between the current text and
// the new one; each runs through the handle's own remove and insert in
// Unicode positions, so the edits are recorded like typed ones and merge
// with a peer's concurrent edits character by character.

#include "crdt/document/handler.hpp"
#include "crdt/document/text_handler.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {
namespace {

// The diff's edits, applied through the handle. The diff only reports
// positions inside the text and on code-point boundaries, so a refused
// edit is a broken invariant.
class HandlerTarget : public TextEditTarget {
 public:
  explicit HandlerTarget(const TextHandler& text) : text_(text) {}
  void insert(std::uint64_t pos, std::string_view s) override {
    if (auto r = text_.insert(pos, s, PosType::Unicode); !r) vael::fatal("text update: insert refused: " + r.error().message());
  }
  void remove(std::uint64_t pos, std::uint64_t len) override {
    if (auto r = text_.remove(pos, len, PosType::Unicode); !r) vael::fatal("text update: delete refused: " + r.error().message());
  }

 private:
  const TextHandler& text_;
};

}  // namespace

std::expected<UpdateOutcome, CrdtError> TextHandler::update(std::string_view text, const UpdateOptions& options) const {
  return update(text, options, realtime_clock_ms);
}

std::expected<UpdateOutcome, CrdtError> TextHandler::update(std::string_view text, const UpdateOptions& options,
                                                            const MillisClock& clock) const {
  if (DocInner* doc = attached_doc(h_)) {
    // A document that takes no edits refuses before anything is diffed.
    auto open = with_txn(*doc, [](Transaction&) { return std::expected<void, CrdtError>{}; });
    if (!open) return std::unexpected(std::move(open.error()));
  }
  const std::string current = to_string();
  HandlerTarget target(*this);
  switch (update_text(target, current, text, options, clock)) {
    case TextUpdateResult::Done: return UpdateOutcome::Done;
    case TextUpdateResult::TimedOut: return UpdateOutcome::TimedOut;
    case TextUpdateResult::InvalidUtf8: break;
  }
  return std::unexpected(CrdtError::arg_err("The new text is not valid UTF-8"));
}

}  // namespace vael::crdt
