#pragma once

// The replayed move history of one tree container: every tree op replayed
// so far, grouped by target in (Lamport, peer) order, each with whether it
// took effect (an op that would make a node its own ancestor does not), and
// the version the replay reflects. A node's parent is named by its greatest
// effective op. The op log's history cache keeps one per tree, so that
// consecutive diffs only move it by their difference.
//
// Walks up a parent chain are bounded by the node count: a history seeded
// from damaged data may hold a cycle, and it must not hang.

#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "crdt/diff/tree_diff.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

struct TreeMoveRecord {
  std::shared_ptr<const TreeOp> op;
  PeerID peer = 0;
  Lamport lamport = 0;
  Counter counter = 0;
  bool effective = false;

  IdLp idlp() const { return {peer, lamport}; }
  IdFull id() const { return {peer, lamport, counter}; }
  // The parent the op names: delete or the deleted root Deleted, none Root.
  TreeParentId parent() const;
  std::optional<FractionalIndex> position() const;
};

struct TreeMoveRecordLess {
  bool operator()(const TreeMoveRecord& a, const TreeMoveRecord& b) const { return lww_less(a.idlp(), b.idlp()); }
};

// A node's place at the history's current state.
struct TreeNodePlace {
  TreeParentId parent = TreeParentId::unexist();
  std::optional<FractionalIndex> position;
  std::optional<IdFull> id;
};

class TreeMoveHistory {
 public:
  using Records = std::set<TreeMoveRecord, TreeMoveRecordLess>;

  // Unexist when the node has no effective record.
  TreeNodePlace parent_of(TreeID node) const;
  const TreeMoveRecord* last_effective(TreeID node) const;
  // Deleted, or a node whose chain reaches Deleted (or runs past the bound).
  bool is_parent_deleted(TreeParentId parent) const;
  // Whether `a` is `parent`'s node or one of its ancestors. A chain past the
  // node count answers true, so the move counts as not effective.
  bool is_ancestor_of(TreeID a, TreeParentId parent) const;

  // Replays a record on top of the history; returns whether it took effect.
  bool apply_record(TreeMoveRecord r);
  // Takes a record out (fatal when its target has no records); returns it.
  TreeMoveRecord remove_record(const TreeMoveRecord& r);

  const std::unordered_map<TreeID, Records, TreeIDHash>& moves() const { return moves_; }
  // Whether the op (peer, counter) is part of the replay.
  bool includes(PeerID peer, Counter counter) const {
    auto it = current_.find(peer);
    return it != current_.end() && counter < it->second;
  }
  VersionVector current() const { return VersionVector(current_); }
  void set_current(const VersionVector& v) { current_ = v.map(); }

 private:
  std::unordered_map<TreeID, Records, TreeIDHash> moves_;
  PeerCounterMap current_;
};

}  // namespace vael::crdt
