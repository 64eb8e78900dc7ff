#pragma once

// The materialised current state of one document: every container's state
// (in the container store), the version it shows, the bookkeeping of an
// open local transaction, and the event recorder. Imports and checkouts
// hand it per-container diffs (apply_diff), a transaction each local op
// (apply_local_op).
//
// No lock of its own: the document keeps it behind one mutex, which every
// caller holds. Inside, the arena registry and the state store's mutex are
// taken for single calls only.
//
// Container ids inside stored states come from files and peers, so every
// walk over the container graph (paths, attachment, deep values,
// reachability) is iterative and bounded: a cycle or a deep chain in
// stored data ends the walk instead of the process.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/value.hpp"
#include "crdt/diff/diff.hpp"
#include "crdt/diff/raw_diff.hpp"
#include "crdt/op/op.hpp"
#include "crdt/state/container_store/container_store.hpp"
#include "crdt/state/doc_state/shallow_root_state.hpp"
#include "crdt/state/state_doc.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

// What produced a change of the state.
enum class BatchCause : std::uint8_t { LocalCommit = 0, Import = 1, Checkout = 2 };

// One change of the state as its producer hands it over.
struct StateDiff {
  InternalString origin;
  Frontiers new_version;
  std::vector<ContainerDiffEntry> entries;
  BatchCause cause = BatchCause::LocalCommit;
};

// Where a container sits in its parent: a map key (also a root's name and
// a mergeable child's key), a list position, or the tree node whose
// metadata map it is.
struct PathIndex {
  std::variant<InternalString, std::uint64_t, TreeID> v;
  static PathIndex map_key(InternalString k) { return PathIndex{std::move(k)}; }
  static PathIndex list_position(std::uint64_t i) { return PathIndex{i}; }
  static PathIndex tree_node(TreeID t) { return PathIndex{t}; }
  const InternalString* as_map_key() const { return std::get_if<InternalString>(&v); }
  const std::uint64_t* as_list_position() const { return std::get_if<std::uint64_t>(&v); }
  const TreeID* as_tree_node() const { return std::get_if<TreeID>(&v); }
  friend bool operator==(const PathIndex&, const PathIndex&) = default;
};

// From a root down to the container itself, root first.
using ContainerPath = std::vector<std::pair<ContainerID, PathIndex>>;

enum class PathFailure : std::uint8_t { MissingInParent, ParentDeleted, MergeableInactive };

struct ContainerEvent {
  ContainerID target;
  ContainerIdx target_idx;
  ContainerPath path;
  bool kind_unrecognised = false;
  Diff diff;
};

struct DocEvent {
  InternalString origin;
  BatchCause cause = BatchCause::LocalCommit;
  Frontiers from_version;
  Frontiers to_version;
  std::vector<ContainerEvent> container_events;
};

// Text length units of text_len.
enum class TextLenUnit : std::uint8_t { Utf8 = 0, Unicode = 1, Utf16 = 2, UnicodeAlt = 3, Entity = 4 };

class DocState {
 public:
  explicit DocState(SharedArena arena, std::weak_ptr<DocInner> doc = {},
                    SharedRemovableRoots removable_roots = std::make_shared<RemovableRoots>());
  DocState(DocState&&) noexcept = default;
  DocState& operator=(DocState&&) noexcept = default;

  // ---- changes ----
  // Applies the per-container diffs of an import or a checkout, parents
  // first, each under its own route. All or nothing: every raw diff is
  // checked against its state before anything changes, and the frontiers
  // move to the diff's version only when every entry applied. Refused
  // inside a transaction.
  [[nodiscard]] std::expected<void, CrdtError> apply_diff(StateDiff diff, DiffRoute route);
  // One op of the open transaction, in its arena form, with its id.
  [[nodiscard]] std::expected<void, CrdtError> apply_local_op(const Op& op, IdFull id);
  // Back to an empty state on the same arena; recording keeps its flag.
  void reset();

  // ---- questions ----
  bool is_empty();
  bool has_container(const ContainerID& id);
  // Whether the container hangs under a plain root through parents that
  // still hold it.
  bool is_container_alive(const ContainerID& id);
  std::optional<std::uint64_t> text_len(ContainerIdx idx, TextLenUnit unit);

  // ---- paths ----
  std::optional<PathIndex> get_child_index(ContainerIdx parent, const ContainerID& child);
  bool contains_child(ContainerIdx parent, const ContainerID& child) { return get_child_index(parent, child).has_value(); }
  [[nodiscard]] std::expected<ContainerPath, PathFailure> resolve_container_path(ContainerIdx idx);

  // ---- values ----
  // The container's value with every child container replaced by its own
  // deep value. A container met again shares its first result; one met on
  // its own ancestor path stays a container id.
  RuvoValue get_deep_value_of(ContainerIdx idx);
  // Every container reachable from the roots through container values.
  std::unordered_set<ContainerID, ContainerIDHash> collect_reachable_containers();

  // ---- events ----
  void record_diff(StateDiff diff);
  void start_event_batch(InternalString origin, BatchCause cause);
  void close_event_batch();
  std::vector<DocEvent> take_events();
  bool recording() const { return recording_; }
  // Nothing in the program records events; tests switch it here. The batch
  // starts at the state's current version.
  void set_recording_for_tests(bool on);
  const std::optional<Frontiers>& batch_start_version() const { return batch_start_version_; }
  // The open batch, in recording order.
  const std::vector<StateDiff>& recorded_diffs() const { return recorded_diffs_; }

  // ---- fields the transaction and the import use ----
  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers f) { frontiers_ = std::move(f); }
  bool in_txn() const { return in_txn_; }
  void set_in_txn(bool on) { in_txn_ = on; }
  ContainerStore& store() { return store_; }
  SharedArena& arena() { return arena_; }
  std::unordered_set<ContainerIdx>& changed_idx_in_txn() { return changed_idx_in_txn_; }
  // Containers known deleted (true) or alive (false).
  std::unordered_map<ContainerIdx, bool>& dead_containers_cache() { return dead_containers_cache_; }
  StateDoc state_doc() const { return StateDoc{arena_, doc_.lock()}; }
  // The shallow-root record of a document loaded from a shallow snapshot;
  // null for a full history.
  const SharedShallowRootState& shallow_root() const { return shallow_root_; }
  void set_shallow_root(SharedShallowRootState root) { shallow_root_ = std::move(root); }

 private:
  // The checks of apply_diff's all-or-nothing pass, over the entries that
  // will be applied ((depth, entry) pairs; depth 0 is skipped).
  [[nodiscard]] std::expected<void, CrdtError> check_raw_entries(
      const std::vector<ContainerDiffEntry>& entries, const std::vector<std::pair<std::uint16_t, std::size_t>>& order);
  void drop_alive_cache_entries();

  Frontiers frontiers_;
  std::optional<Frontiers> batch_start_version_;
  std::vector<StateDiff> recorded_diffs_;
  std::vector<DocEvent> pending_events_;
  bool recording_ = false;
  SharedArena arena_;
  ContainerStore store_;
  std::weak_ptr<DocInner> doc_;
  std::unordered_set<ContainerIdx> changed_idx_in_txn_;
  std::unordered_map<ContainerIdx, bool> dead_containers_cache_;
  bool in_txn_ = false;
  SharedShallowRootState shallow_root_;
};

// The (key, child id) pairs of a map value's mergeable-child markers, in
// the map's iteration order.
std::vector<std::pair<InternalString, ContainerID>> map_mergeable_children(const RuvoValue& map,
                                                                           const ContainerID& parent);

}  // namespace vael::crdt
