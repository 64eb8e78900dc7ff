#pragma once

// Imported changes whose dependencies have not arrived, filed under the
// first id they lack, and the import of a batch of decoded changes: those
// that are ready are appended, the rest are filed, and every append
// releases the filed changes that waited for it.

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/change/change.hpp"
#include "crdt/oplog/import_status.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

class OpLog;
struct ImportRecord;

// Widens the peer's range to cover [start, end).
void merge_range(PeerRangeMap& map, PeerID peer, Counter start, Counter end);

struct ImportResult {
  ImportStatus status;
  // Some change builds on history before the shallow start; it was dropped.
  bool depends_on_outdated = false;
  // A change of the batch does not continue its peer's chain: the import
  // stopped there and must be rolled back.
  bool broken = false;
};

struct ChangeState {
  enum class Kind { AlreadyApplied, CanApplyDirectly, DependsOn };
  Kind kind;
  ID dep;  // DependsOn: the first id the change lacks
};

class PendingChanges {
 public:
  // Against the op log's version: every op known, or the change's own
  // predecessor and deps all known, or the first id it lacks (its own
  // predecessor before its deps).
  static ChangeState change_state(const VersionVector& vv, const Change& change);

  // Files `change` under `dep`; noted in `record` when one is open.
  void queue_change(ImportRecord* record, ID dep, Change change);
  // Takes every list filed under (peer, 0..=k), in key order; noted in
  // `record` when one is open.
  std::vector<std::pair<Counter, std::vector<Change>>> take_up_to(ImportRecord* record, PeerID peer, Counter k);

  // Undo of an import: drops the newest change filed under `key`.
  void unfile_last(ID key);
  // Undo of an import: puts a taken list back in front of what is filed there.
  void put_back(ID key, std::vector<Change> list);

  bool empty() const { return map_.empty(); }
  // Number of filed changes.
  std::size_t len() const;
  // Visits every filed change, peer by peer, key order within a peer.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [peer, keys] : map_)
      for (const auto& [counter, list] : keys)
        for (const Change& c : list) f(ID{peer, counter}, c);
  }

 private:
  std::unordered_map<PeerID, std::map<Counter, std::vector<Change>>, PeerIdHash> map_;
};

// Appends the ready changes of a batch (cutting their known front, their
// Lamport derived from their deps), files the others, and retries filed
// changes after every append. A change of the batch that does not continue
// its peer's chain stops it with `broken` (the caller rolls back); a filed
// one that does is dropped. The caller holds the op-log lock.
ImportResult import_changes(OpLog& oplog, std::vector<Change> batch);

}  // namespace vael::crdt
