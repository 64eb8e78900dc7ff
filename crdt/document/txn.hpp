#pragma once

// A local transaction of one document: the ops its handles made since it
// opened, already applied to the document state, and per container the
// hints from which its commit builds the events. The commit turns the ops
// into one change of the op log.
//
// A transaction refers to its document weakly and holds no lock; its
// handles reach it through the document's transaction slot, whose lock
// they hold while they call apply_local_op. Dropping an unfinished
// transaction commits it. Move-only: a moved-from transaction is finished.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/arena/raw_op.hpp"
#include "crdt/arena/shared_arena.hpp"
#include "crdt/change/change.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/internal_string.hpp"
#include "crdt/common/ruvo_mutex.hpp"
#include "crdt/document/event_hint.hpp"
#include "crdt/op/op.hpp"
#include "crdt/oplog/oplog.hpp"
#include "crdt/state/doc_state/doc_state.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

class DocCore;
struct DocInner;

using SharedDocState = std::shared_ptr<RuvoMutex<DocState>>;
using CommitMessage = std::shared_ptr<const std::string>;  // null: no message

// What a caller asks of a commit, and what an empty transaction hands on
// to its successor.
struct CommitOptions {
  std::optional<std::int64_t> timestamp;  // explicit change timestamp, seconds
  std::optional<InternalString> origin;   // origin of the commit's events
  CommitMessage message;
  bool renew_immediately = true;  // open the next transaction at once

  CommitOptions& with_origin(std::string_view text);
  CommitOptions& with_message(std::string_view text);
  CommitOptions& with_timestamp(std::int64_t t) {
    timestamp = t;
    return *this;
  }
  CommitOptions& with_renew(bool on) {
    renew_immediately = on;
    return *this;
  }
};

// What pre-commit subscribers see of the change about to be committed.
struct PendingChangeMeta {
  Lamport lamport = 0;
  ID id;
  std::int64_t timestamp = 0;
  CommitMessage message;
  Frontiers deps;
  std::uint32_t len = 0;  // counters the change covers

  static PendingChangeMeta from_change(const Change& c);
};

// Through it a pre-commit subscriber replaces the change's timestamp or
// message before the change enters the op log.
class ChangeModifier {
 public:
  void set_timestamp(std::int64_t t) { fields_.lock()->timestamp = t; }
  void set_message(std::string_view text) { fields_.lock()->message = std::make_shared<const std::string>(text); }

 private:
  friend class Transaction;
  struct Fields {
    std::optional<std::int64_t> timestamp;
    CommitMessage message;
  };
  RuvoMutex<Fields> fields_{"mutex"};
};

struct PreCommitPayload {
  PendingChangeMeta change_meta;
  std::string origin;
  std::shared_ptr<ChangeModifier> modifier;
};

// Runs once after a commit with no document lock held: the committed span
// is {peer, [start counter, next counter)}, empty for an empty transaction.
using AfterCommitHook = std::function<void(const SharedDocState&, const SharedOpLog&, IdSpan)>;

class Transaction {
 public:
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // One edit made through a handle of `doc`: checked, applied to the
  // state, counted in the op log's version and recorded with its hint.
  // `content` and `hint` are consumed in every outcome. Errors
  // (UnmatchedContext, ContainerDeleted, the state's own) leave the
  // transaction's counters, hints and ops unchanged. REQUIRES: the caller
  // holds the document's transaction slot; `content` has atoms (fatal).
  [[nodiscard]] std::expected<void, CrdtError> apply_local_op(ContainerIdx container, RawOpContent content,
                                                              EventHint hint, const DocInner& doc);

  // Commits the ops as one change. Options come back only for a
  // transaction without ops; nothing happens when it is finished already or
  // its document is gone. Fails with Unknown when the change vanished while
  // the pre-commit subscribers ran.
  [[nodiscard]] std::expected<std::optional<CommitOptions>, CrdtError> commit();

  // The options a predecessor handed on; renew_immediately is ignored.
  void carry_over_options(CommitOptions options);
  // The caller's settings for this commit: given fields replace ours.
  void apply_options(const CommitOptions& options);

  std::optional<AfterCommitHook> take_after_commit_hook() { return std::exchange(hook_, std::nullopt); }
  void set_after_commit_hook(AfterCommitHook hook) { hook_ = std::move(hook); }

  PeerID peer() const { return peer_; }
  Counter start_counter() const { return start_counter_; }
  Counter next_counter() const { return next_counter_; }
  Lamport start_lamport() const { return start_lamport_; }
  Lamport next_lamport() const { return next_lamport_; }
  const Frontiers& start_frontiers() const { return start_frontiers_; }
  const InternalString& origin() const { return origin_; }
  const CommitMessage& message() const { return message_; }
  std::optional<std::int64_t> timestamp() const { return timestamp_; }
  bool is_finished() const { return finished_; }
  bool is_empty() const { return local_ops_.empty(); }
  const OpVec& local_ops() const { return local_ops_; }
  const std::unordered_map<ContainerIdx, std::vector<EventHint>>& hints() const { return hints_; }
  // Set by the transaction's first op when its peer has no ops yet; the
  // commit driver clears it to tell the first-commit subscribers.
  bool peer_first_appearance() const { return first_appearance_; }
  void clear_peer_first_appearance() { first_appearance_ = false; }
  std::shared_ptr<DocCore> document() const { return doc_.lock(); }

 private:
  friend class DocCore;
  Transaction(std::weak_ptr<DocCore> doc, SharedArena arena, TransactionStart start);

  InternalString origin_;
  std::optional<std::int64_t> timestamp_;
  Frontiers start_frontiers_;
  std::weak_ptr<DocCore> doc_;
  std::unordered_map<ContainerIdx, std::vector<EventHint>> hints_;
  SharedArena arena_;
  PeerID peer_ = 0;
  OpVec local_ops_;
  std::optional<AfterCommitHook> hook_;
  CommitMessage message_;
  std::int64_t timestamp_floor_ = 0;
  Counter start_counter_ = 0;
  Counter next_counter_ = 0;
  Lamport start_lamport_ = 0;
  Lamport next_lamport_ = 0;
  bool finished_ = false;
  bool first_appearance_ = false;
};

// The atoms a local op consumes: inserted elements (characters of text),
// the deletion's length, 1 for every other op.
std::uint64_t raw_op_atom_len(const RawOpContent& content);

// Per container, the event diffs of a committed change from the hints that
// its ops were recorded with (entries with route Linear, in hint order per
// container). A hint covers a run of the container's ops; an op longer than
// the rest of its hint is split at the hint's end.
std::vector<ContainerDiffEntry> change_to_event_diffs(const Change& change,
                                                      std::unordered_map<ContainerIdx, std::vector<EventHint>> hints,
                                                      const StateDoc& doc);

}  // namespace vael::crdt
