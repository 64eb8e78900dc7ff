#pragma once

// Merges the concurrent edits of one text, list or movable-list container
// and computes what changed between two versions. Operations are replayed
// in causal order, each at the position its author saw; the rope keeps
// every element ever replayed and checkout only changes span statuses.
//
// Calling order: before each replayed op, checkout_to(the op's version,
// false), so that its position counts the elements visible to its author.
// One thread at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>

#include "crdt/change/change.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/ruvo_mutex.hpp"
#include "crdt/diff_calc/tracker/crdt_rope.hpp"
#include "crdt/diff_calc/tracker/id_to_cursor.hpp"
#include "crdt/op/op.hpp"
#include "crdt/oplog/history_cache.hpp"
#include "crdt/oplog/ruvo_dag.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

// Length of the tracker's unknown root content.
inline constexpr std::uint32_t kTrackerRootLen = 0x3FFFFFFF;

class RichtextTracker {
 public:
  // Move op id -> the element it moved (the diff calculation's map).
  using MovedElements = std::map<ID, IdLp>;
  // The id of the op that gives an element its visible place at a version
  // (the history cache's answer); none when it has no visible place. The
  // caller holds whatever lock guards its history while answering.
  using SourceLookup = std::function<std::optional<ID>(IdLp elem, const VersionVector& at)>;

  RichtextTracker();
  RichtextTracker(RichtextTracker&&) noexcept = default;
  RichtextTracker& operator=(RichtextTracker&&) noexcept = default;

  // Replays an insert of len(content) elements at pos of the current
  // version; element k has counter id.counter + k and lamport id.lamport + k.
  // A part replayed before only becomes current again. A pos past the
  // visible length is DecodeDataCorruptionError, with nothing placed (a
  // part replayed before has become current all the same).
  [[nodiscard]] std::expected<void, CrdtError> insert(IdFull id, std::uint32_t pos, RichtextChunk content);
  // Replays a delete op of len atoms starting at op_id; target_start is the
  // id of the deleted element at the lowest position, pos that position. A
  // range past the visible length, or target ids that do not fit a
  // CompactId, is DecodeDataCorruptionError, with nothing changed.
  [[nodiscard]] std::expected<void, CrdtError> delete_range(ID op_id, ID target_start, std::uint32_t pos,
                                                            std::uint32_t len, bool reversed);
  // Places a run without touching the version vectors (rebuilding from a
  // container state; the caller then sets them with set_versions).
  void insert_without_version(IdFull id, std::uint32_t pos, RichtextChunk content);
  void set_versions(VersionVector applied, VersionVector current);

  // Replays one op of a list, text or movable-list change: inserts and
  // deletes as above, a move by deleting its element's place and placing a
  // move anchor, a set changes nothing. `look_up_source` null: a move's
  // deleted place is named by a placeholder id. An op that cannot belong to
  // the replayed history (a position beyond the visible length, a counter
  // run past i32, a move of an element without a visible place, a content
  // of another container kind) is refused with DecodeDataCorruptionError
  // before anything changes.
  [[nodiscard]] std::expected<void, CrdtError> apply_change_ops(MovedElements& moved, const SourceLookup* look_up_source,
                                                  const Change& change, const Op& op);
  // The same for an op given with its peer and the Lamport of its first atom.
  [[nodiscard]] std::expected<void, CrdtError> apply_change_ops(MovedElements& moved, const SourceLookup* look_up_source, PeerID peer,
                                                  Lamport lamport, const Op& op);

  // Moves the statuses to version vv, or with record_diff records vv's
  // statuses in the diff statuses (clearing the previous recording) while
  // staying at the current version.
  void checkout_to(const VersionVector& vv, bool record_diff);
  // The changes from `from` to `to` in the positions of `from`; the
  // tracker stays at `from`. The iterator borrows the tracker.
  CrdtRope::DiffIter diff(const VersionVector& from, const VersionVector& to);

  const CrdtRope& rope() const { return rope_; }
  const IdToCursor& id_to_cursor() const { return index_; }
  const VersionVector& applied_vv() const { return applied_vv_; }
  const VersionVector& current_vv() const { return current_vv_; }

 private:
  CrdtRope::LeafOf leaf_of() const;
  // Status updates bringing the ops of `span` into (advance) or out of
  // (retreat) the current version.
  void collect_updates(IdSpan span, bool advance, std::vector<StatusUpdate>& out) const;
  void collect_target_updates(IdSpan targets, std::int16_t delta, std::vector<StatusUpdate>& out) const;
  // Makes the already replayed ops of `peer` from current_vv up to `end`
  // current, statuses and current_vv alike.
  void forward_replayed(PeerID peer, Counter end);
  CrdtRope::InsertResult place(IdFull id, std::uint32_t pos, RichtextChunk content);
  [[nodiscard]] std::expected<void, CrdtError> insert_checked(IdFull id, std::uint32_t pos, RichtextChunk content);
  [[nodiscard]] std::expected<void, CrdtError> delete_checked(ID op_id, ID target_start, std::uint32_t pos, std::uint32_t len,
                                                bool reversed);

  CrdtRope rope_;
  VersionVector applied_vv_;  // per peer, the end of the ops replayed
  VersionVector current_vv_;  // the version the statuses describe
  IdToCursor index_;
};

// The source look-up of a move replay over an op log's history cache: under
// the cache's lock (released before the tracker touches its rope) it loads
// the movable-list history on first need and names the op that last placed
// the element at the version, its insert or a move. An element whose insert
// the op log does not hold (a malformed move) has no source. The cache must
// outlive the look-up; the caller holds the op log's lock while it runs
// (the diff calculation does).
RichtextTracker::SourceLookup history_source_lookup(RuvoMutex<HistoryCache>& cache);

// The diff calculation's tracker state of one movable list.
struct MovableListTrackerState {
  std::optional<RichtextTracker> tracker;
  RichtextTracker::MovedElements moved;
};

// Rebuilds the tracker and the moved-element map of a movable list by
// replaying every op of `container` from the empty version up to `to_vv`
// in causal order (the graph's causal visit), each after a checkout to the
// version just before it, with the source look-up on; on success they
// replace those in `state`. The first refused op ends the replay with its
// error and leaves `state` as it was. Runs under the op log's lock.
[[nodiscard]] std::expected<void, CrdtError> diff_ops_of_container(ContainerIdx container, const CausalGraph& graph,
                                                                   const VersionVector& to_vv,
                                                                   const RichtextTracker::SourceLookup& look_up_source,
                                                                   MovableListTrackerState& state);

}  // namespace vael::crdt
