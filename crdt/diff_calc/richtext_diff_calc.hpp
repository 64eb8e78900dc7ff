#pragma once

// The text calculator. In its tracking form it replays inserted text,
// deletions and style anchors into a tracker and converts the tracker's
// difference between two versions into a rich-text delta. On a single
// chain after the source (route SingleChain) it takes the linear form and
// applies each op straight to the delta it builds, with no tracker.
//
// Positions count Unicode scalar values; a style anchor counts one.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/container/richtext/richtext_delta.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/diff_calc/tracker/tracker.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt {

// A style whose anchors the tracker holds (anchors name it by index).
struct StyleRecord {
  InternalString key;
  RuvoValue value;
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;  // of the StyleStart op
  std::uint8_t info = 0;
  std::uint64_t end = 0;  // the StyleStart's end position
  StyleOpRef to_style() const;
};

// The tracking form.
struct RichtextTracking {
  std::vector<StyleRecord> styles;
  std::unique_ptr<RichtextTracker> tracker = std::make_unique<RichtextTracker>();
  VersionVector start_vv;
  bool saw_non_forward_op = false;
  bool shallow_seeded = false;  // the tracker was reset for a trimmed history
};

// The linear form.
struct RichtextLinear {
  RichtextDeltaRope rope;
  StyleOpRef pending;  // the last StyleStart, waiting for its StyleEnd
  std::uint32_t pending_end = 0;
};

class RichtextDiffCalc {
 public:
  using Tracking = RichtextTracking;
  using Linear = RichtextLinear;

  bool is_linear() const { return std::holds_alternative<Linear>(form_); }
  // SingleChain switches to the linear form; every other route needs the
  // tracking form (fatal otherwise) and keeps the tracker when it fits.
  void start_tracking(const VersionVector& lca_vv, DiffRoute route);
  void apply_change(const OpLog& oplog, const ContextualOp& op, const VersionVector* vv);
  std::pair<RichtextDeltaRope, DiffRoute> calculate_diff(ContainerIdx idx, const OpLog& oplog,
                                                         const DiffCalcVersionInfo& info);
  void reset_after_diff();
  void set_saw_non_forward_op() {
    if (auto* t = std::get_if<Tracking>(&form_)) t->saw_non_forward_op = true;
  }
  const Tracking* tracking() const { return std::get_if<Tracking>(&form_); }

 private:
  std::variant<Tracking, Linear> form_;
};

// Whether the op log's history starts at a trimmed root.
inline bool is_shallow(const OpLog& oplog) { return !oplog.graph().shallow_start_vv().empty(); }

// In a shallow document, replaces the tracker and the styles by the text
// the trimmed root's state holds up to `vv` (the root's version, or `vv`
// where that lies before it): each run under its own id, in the state's
// order, with content the tracker does not hold, and the styles of its
// anchors. A document with its whole history is left as it is.
void seed_from_shallow_state(ContainerIdx idx, const OpLog& oplog, RichtextTracker& tracker,
                             std::vector<StyleRecord>& styles, const VersionVector& vv);

// Replays one text op into the tracker. In a shallow document positions are
// limited to the tracker's length and a delete that misses its targets by
// position deletes them by id.
void track_text_op(const OpLog& oplog, RichtextTracker& tracker, std::vector<StyleRecord>& styles,
                   const ContextualOp& op, bool shallow);

// The StyleStart of a StyleEnd that was not fed, from the change store.
std::optional<StyleRecord> style_record_for_end(const OpLog& oplog, const ContextualOp& style_end);

// Appends one tracker item to the rope being built.
void push_tracker_item(RichtextDeltaRope& rope, ContainerIdx idx, const OpLog& oplog,
                       const std::vector<StyleRecord>& styles, const CrdtRopeDiffItem& item);

}  // namespace vael::crdt
