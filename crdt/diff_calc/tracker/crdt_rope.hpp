#pragma once

// The tracker's sequence: every element ever replayed, in Fugue order, one
// FugueSpan per leaf of a counted tree whose cache counts the active
// elements (`len`), the spans carrying a recorded diff status
// (`changed_num`) and the elements inside the current version
// (`in_version`), which lets an insert skip future spans by descent. Elements never leave it; statuses decide positions.
// Positions count active elements only.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/btree/filtered_walk.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/diff_calc/tracker/fugue_span.hpp"

namespace vael::crdt {

// One change of one leaf's span: the ids concerned (inside the span's id
// range), what to add to `delete_times`, and the new `future` if given.
struct StatusUpdate {
  LeafIndex leaf;
  IdSpan id_span;
  std::int16_t delete_times_delta = 0;
  std::optional<bool> future;
};

struct CrdtRopeDiffItem {
  struct Retain {
    std::uint32_t len = 0;
    friend bool operator==(const Retain&, const Retain&) = default;
  };
  struct Insert {
    RichtextChunk content;
    ID id;                           // op-log id of the first element
    std::optional<Lamport> lamport;  // none for the unknown root content
    friend bool operator==(const Insert&, const Insert&) = default;
  };
  struct Delete {
    std::uint32_t len = 0;
    friend bool operator==(const Delete&, const Delete&) = default;
  };
  std::variant<Retain, Insert, Delete> v;
  friend bool operator==(const CrdtRopeDiffItem&, const CrdtRopeDiffItem&) = default;
};
bool debug_fmt(Formatter& f, const CrdtRopeDiffItem& item);

class CrdtRope {
 public:
  // The leaf holding an element of a given id (the id index's answer).
  using LeafOf = std::function<std::optional<LeafIndex>(ID)>;
  // Called with each span a delete marks, before it is marked.
  using OnDelete = std::function<void(const FugueSpan&)>;

  struct InsertResult {
    LeafIndex leaf;                // holds the new elements
    std::vector<LeafIndex> split;  // leaves that received elements from a split
  };

  CrdtRope() = default;
  CrdtRope(CrdtRope&&) noexcept = default;
  CrdtRope& operator=(CrdtRope&&) noexcept = default;

  // Places len(content) new elements with ids from `id` at position pos of
  // the current version by the Fugue rule. `leaf_of` must know every
  // element placed so far. REQUIRES: pos <= len() (fatal otherwise; an
  // empty rope takes only 0).
  InsertResult insert(std::uint32_t pos, RichtextChunk content, IdFull id, const LeafOf& leaf_of);

  // Marks len active elements from pos deleted; `target_start` is the
  // op-log id of the first (it names spans without a real id). Reversed
  // deletes run one element at a time from the highest position down.
  // Returns the leaves created by splits. REQUIRES: pos + len <= len().
  std::vector<LeafIndex> delete_range(ID target_start, std::uint32_t pos, std::uint32_t len, bool reversed,
                                      const OnDelete& on_delete);

  // Document order of two leaves; an absent leaf comes after every leaf.
  std::strong_ordering cmp_leaf_pos(std::optional<LeafIndex> a, std::optional<LeafIndex> b) const;

  // Applies a batch of status changes to `status`, or with record_diff to
  // `diff_status` (seeded from `status`), cutting each leaf once for all
  // its updates. Returns the leaves created. A stale leaf or a range
  // outside its span is fatal.
  std::vector<LeafIndex> apply_status_updates(std::vector<StatusUpdate> updates, bool record_diff);

  // Removes every recorded diff status.
  void clear_diff_status();

  // Retain/insert/delete items from the statuses to the recorded diff
  // statuses, in the positions of the statuses, without a trailing retain.
  // Borrows the rope; invalid after a change.
  class DiffIter {
   public:
    explicit DiffIter(const CrdtRope& rope);
    std::optional<CrdtRopeDiffItem> next();

   private:
    const CrdtRopeTree* t_;
    FilteredWalk<CrdtRopeKind> walk_;  // changed subtrees only; values are start positions
    std::uint32_t last_end_ = 0;
    std::optional<CrdtRopeDiffItem> held_;
  };
  DiffIter diff_iter() const { return DiffIter(*this); }

  std::uint32_t len() const { return std::uint32_t(tree_.root_cache().len); }
  const FugueSpan& span(LeafIndex l) const;
  const CrdtRopeTree& tree() const { return tree_; }
  // Every span in order (tests and diagnostics).
  std::vector<FugueSpan> spans() const { return tree_.to_vec(); }

 private:
  // Inserts a span at a cursor with the merge attempts; returns the leaf
  // holding it and records a split leaf.
  LeafIndex insert_at(Cursor at, FugueSpan span, std::vector<LeafIndex>& split);
  // Makes `at` a leaf boundary; returns the leaf beginning there (none at
  // the end) and records a split leaf.
  std::optional<LeafIndex> cut(Cursor at, std::vector<LeafIndex>& split);
  // The first leaf at or after `from` whose elements are inside the current
  // version; none when only future spans follow.
  std::optional<LeafIndex> first_in_version(LeafIndex from) const;
  // Caches above a split-off leaf count its recorded status too.
  void after_split(LeafIndex l);
  std::vector<LeafIndex> delete_forward(ID target_start, std::uint32_t pos, std::uint32_t len, const OnDelete& on_delete);

  CrdtRopeTree tree_;
};

}  // namespace vael::crdt
