/*
 * Collects the edits of one local transaction and commits them as a single op log change with its
 * events. Each edit is applied to the state and counted in the op log at once; its op goes to
 * local_ops_ and its hint to the container's list in hints_. At commit the ops become a Change,
 * parked in doc->uncommitted while pre-commit subscribers run, then inserted into the op log. If
 * the state is recording, the hints are matched against the ops by length to build the diffs.
 * Where both locks are needed, the op log is locked before the state.
 */
#include "crdt/document/txn.hpp"

#include <array>
#include <limits>
#include <string>

#include "crdt/common/mergeable.hpp"
#include "crdt/delta/delta_compose.hpp"
#include "crdt/delta/delta_rope_append.hpp"
#include "crdt/document/doc_core.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

constexpr const char* kTxnTarget = "ruvo_internal::txn";

// The containers a liveness walk passed, the first four without a heap
// allocation: most targets sit one or two levels below a root.
class VisitedList {
 public:
  void push(ContainerIdx idx) {
    if (n_ < first_.size())
      first_[n_++] = idx;
    else
      rest_.push_back(idx);
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < n_; ++i) f(first_[i]);
    for (ContainerIdx idx : rest_) f(idx);
  }

 private:
  std::array<ContainerIdx, 4> first_{};
  // Counts the entries of first_ only; those in rest_ are extra, so the two loops of for_each
  // together visit in push order.
  std::size_t n_ = 0;
  std::vector<ContainerIdx> rest_;
};

// Whether the target is no longer reachable from a plain root. Known
// deleted containers are cached; a walk that met a mergeable child is not
// cached as deleted, since the child may become reachable again.
bool is_container_dead(DocState& st, ContainerIdx target) {
  // Only a cached true settles the question. A missing entry means unknown and leads to the walk.
  auto& cache = st.dead_containers_cache();
  if (!cache.empty()) {
    if (auto it = cache.find(target); it != cache.end() && it->second) return true;
  }
  SharedArena& arena = st.arena();
  VisitedList visited;
  visited.push(target);
  bool mergeable = false;
  // Starts as true so that a missing link or an exhausted step bound both end as dead. Only a
  // container without a parent can turn it to false.
  bool dead = true;
  ContainerIdx cur = target;
  // A parent chain longer than the registry is a cycle: not reachable.
  for (std::uint32_t steps = 0, bound = arena.registry_len(); steps <= bound; ++steps) {
    std::optional<ContainerID> id = arena.get_container_id(cur);
    if (!id) vael::fatal("is_container_dead: a container missing from the registry");
    const bool is_mergeable = is_mergeable_root_name(*id);
    mergeable = mergeable || is_mergeable;
    std::optional<ContainerIdx> parent = arena.get_parent(cur);
    if (!parent) {
      // A walk that ends here is alive only at a plain root. A normal container or a mergeable
      // child without a parent is attached to nothing.
      dead = id->is_normal() || is_mergeable;
      break;
    }
    // The registry still knows the parent of a removed child, so the state is asked whether the
    // parent holds it now.
    if (!st.contains_child(*parent, *id)) break;
    visited.push(*parent);
    cur = *parent;
  }
  if (!dead) {
    // The target is reachable, so each container on its path is too, and any cached death among
    // them is stale.
    if (!cache.empty()) visited.for_each([&](ContainerIdx v) { cache.erase(v); });
  } else if (!mergeable) {
    // Everything visited hangs below the broken link. With root R > A > B > C and A removed from
    // R, a walk from C visits C, B and A, and marks these three but not R.
    visited.for_each([&](ContainerIdx v) { cache[v] = true; });
  }
  return dead;
}

AttrPtr text_attrs(const StyleAttrMap& styles) {
  if (styles.empty()) return nullptr;
  auto m = std::make_shared<ValueMap>();
  for (const auto& [k, a] : styles) (*m)[std::string(k.as_str())] = a.value;
  return m;
}

void push_text_delete(TextDeltaRope& rope, std::int64_t n) {
  if (n > 0) rope.push(TextDeltaKind::delete_only(n));
}

// Where a deletion run starts in the old content.
std::int64_t delete_start(const DeleteSpan& s) { return s.is_forward() ? s.pos : s.pos + s.signed_len + 1; }

// Turns the hints of one container into entries of out. The caller makes one builder per
// container, all appending to the same vector, and passes with each hint the ops that it covers.
struct DiffBuilder {
  const Change& change;
  const StateDoc& doc;
  ContainerIdx idx;
  std::vector<ContainerDiffEntry>& out;

  void push(Diff d) { out.push_back(ContainerDiffEntry{idx, false, DiffRoute::Linear, DiffSlot::resolved(std::move(d))}); }

  void build(const EventHint& hint, const std::vector<Op>& group) {
    std::visit([&](const auto& h) { on(h, group); }, hint.variant());
  }

  void on(const EventHint::MarkStart& h, const std::vector<Op>&) {
    TextDeltaRope rope;
    // The end is exclusive: start 2 and end 6 give a plain retain of 2, then a retain of 4 that
    // carries the style.
    push_retain(rope, h.start);
    auto attrs = std::make_shared<ValueMap>();
    (*attrs)[std::string(h.key.as_str())] = h.value;
    push_retain(rope, std::int64_t(h.end) - std::int64_t(h.start), std::move(attrs));
    push(Diff::text(std::move(rope)));
  }
  void on(const EventHint::InsertText& h, const std::vector<Op>& group) {
    TextDeltaRope rope;
    push_retain(rope, h.pos);
    AttrPtr attrs = text_attrs(h.styles);
    // All ops of the group follow the one retain above, so their texts land one after another and
    // share the hint's styles.
    for (const Op& op : group) {
      const ListOp* l = op.content.as_list();
      const auto* ins = l ? l->get_if<ListOp::InsertText>() : nullptr;
      if (!ins) vael::fatal("change_to_event_diffs: a text insertion hint over an op that inserts no text");
      push_insert(rope, StringSlice::from_bytes_slice(ins->slice), attrs);
    }
    push(Diff::text(std::move(rope)));
  }
  void on(const EventHint::DeleteText& h, const std::vector<Op>&) {
    TextDeltaRope rope;
    push_retain(rope, delete_start(h.span));
    push_text_delete(rope, std::int64_t(h.span.atom_len()));
    push(Diff::text(std::move(rope)));
  }
  void on(const EventHint::InsertList& h, const std::vector<Op>& group) {
    // Each op gets a diff of its own, and each diff applies on top of the one before, so the
    // position moves on. From position 3, an op with two values and an op with one retain 3 and 5.
    std::uint64_t p = h.pos;
    for (const Op& op : group) {
      const ListOp* l = op.content.as_list();
      const auto* ins = l ? l->get_if<ListOp::Insert>() : nullptr;
      if (!ins) vael::fatal("change_to_event_diffs: a list insertion hint over an op that inserts no values");
      std::vector<RuvoValue> values = doc.arena.get_values(ins->slice.start, ins->slice.end);
      ListDeltaRope rope;
      push_list_event_retain(rope, std::int64_t(p));
      push_list_event_values(rope, doc, values);
      p += values.size();
      push(Diff::list(std::move(rope)));
    }
  }
  void on(const EventHint::DeleteList& h, const std::vector<Op>&) {
    ListDeltaRope rope;
    push_list_event_retain(rope, delete_start(h.span));
    push_list_event_delete(rope, std::int64_t(h.span.atom_len()));
    push(Diff::list(std::move(rope)));
  }
  void on(const EventHint::SetList& h, const std::vector<Op>&) {
    using Elem = ListDeltaKind::Elem;
    ListDeltaRope rope;
    push_list_event_retain(rope, std::int64_t(h.index));
    rope.push(Elem{Elem::Replace{ListDeltaValue{{doc.event_value(h.value)}}, ListDeltaMeta{false}, 1}});
    push(Diff::list(std::move(rope)));
  }
  void on(const EventHint::MoveList& h, const std::vector<Op>&) {
    using Elem = ListDeltaKind::Elem;
    // The move is a deletion followed by an insertion, composed into one delta, so h.to counts in
    // the list without the moved element. Moving from 1 to 3 in [a, b, c, d] first gives [a, c,
    // d], then [a, c, d, b].
    ListDeltaRope a;
    push_list_event_retain(a, h.from);
    push_list_event_delete(a, 1);
    ListDeltaRope b;
    push_list_event_retain(b, h.to);
    b.push(Elem{Elem::Replace{ListDeltaValue{{doc.event_value(h.value)}}, ListDeltaMeta{true}, 0}});
    compose(a, b);
    push(Diff::list(std::move(a)));
  }
  void on(const EventHint::SetMap& h, const std::vector<Op>& group) {
    ResolvedMapValue v;
    // The op's Lamport lies as far into the change as its counter does: in a change at counter 10
    // and Lamport 40, counter 13 has Lamport 43. An empty group falls back to the change's first
    // counter.
    const Counter op_counter = group.empty() ? change.id.counter : group.front().counter;
    v.idlp = IdLp{change.id.peer, Lamport(change.lamport + Lamport(op_counter - change.id.counter))};
    // Without a value the key still enters the delta, with its idlp and v.value left unset. A
    // marker is resolved against the id of the map that holds it, before the event value is made.
    if (h.value) {
      RuvoValue value = *h.value;
      if (std::optional<ContainerID> map_id = doc.arena.get_container_id(idx))
        value = resolve_mergeable_marker(*map_id, h.key.as_str(), std::move(value));
      v.value = doc.event_value(value);
    }
    ResolvedMapDelta d;
    d.updated.emplace(h.key, std::move(v));
    push(Diff::map(std::move(d)));
  }
  void on(const EventHint::Tree& h, const std::vector<Op>&) { push(Diff::tree(TreeDiff{h.diff})); }
  // Emits nothing, since the diff of MarkStart already covers the whole range.
  void on(const EventHint::MarkEnd&, const std::vector<Op>&) {}
  void on(const EventHint::IncrementCounter& h, const std::vector<Op>&) { push(Diff::counter(h.increment)); }
};

}  // namespace

CommitOptions& CommitOptions::with_origin(std::string_view text) {
  origin = InternalString(text);
  return *this;
}

CommitOptions& CommitOptions::with_message(std::string_view text) {
  message = std::make_shared<const std::string>(text);
  return *this;
}

PendingChangeMeta PendingChangeMeta::from_change(const Change& c) {
  return PendingChangeMeta{c.lamport, c.id, c.timestamp, c.commit_msg, c.deps, c.atom_len()};
}

std::uint64_t raw_op_atom_len(const RawOpContent& content) {
  if (const auto* l = std::get_if<RawListInsert>(&content)) return l->values.size();
  if (const auto* t = std::get_if<RawTextInsert>(&content)) return t->unicode_len;
  if (const auto* l = std::get_if<ListOp>(&content)) return l->atom_len();
  return 1;
}

// The next values begin at the start values, and both grow by each op's atom length, so their
// distance from the start is the number of atoms applied so far.
Transaction::Transaction(std::weak_ptr<DocCore> doc, SharedArena arena, TransactionStart start)
    : start_frontiers_(std::move(start.frontiers)),
      doc_(std::move(doc)),
      arena_(std::move(arena)),
      peer_(start.peer),
      timestamp_floor_(start.timestamp_base),
      start_counter_(start.start_counter),
      next_counter_(start.start_counter),
      start_lamport_(start.start_lamport),
      next_lamport_(start.start_lamport) {}

Transaction::Transaction(Transaction&& o) noexcept
    : origin_(std::move(o.origin_)),
      timestamp_(o.timestamp_),
      start_frontiers_(std::move(o.start_frontiers_)),
      doc_(std::move(o.doc_)),
      hints_(std::move(o.hints_)),
      arena_(o.arena_),
      peer_(o.peer_),
      local_ops_(std::move(o.local_ops_)),
      hook_(std::move(o.hook_)),
      message_(std::move(o.message_)),
      timestamp_floor_(o.timestamp_floor_),
      start_counter_(o.start_counter_),
      next_counter_(o.next_counter_),
      start_lamport_(o.start_lamport_),
      next_lamport_(o.next_lamport_),
      finished_(o.finished_),
      first_appearance_(o.first_appearance_) {
  // Keeps the destructor of the moved-from object from committing. The hook needs an explicit
  // reset because a moved-from optional still holds a value.
  o.finished_ = true;
  o.hook_.reset();
}

// A destructor cannot return the error, so a failed commit is fatal. Since commit locks the op log
// and the state, the thread that drops an unfinished transaction must not hold either lock.
Transaction::~Transaction() {
  if (finished_) return;
  VAEL_TRACE_SPAN(span, kTxnTarget, "drop");
  auto r = commit();
  if (!r) vael::fatal("committing a dropped transaction failed: " + r.error().debug());
}

// Overwrites all three settings, so an absent option clears the old one, whereas apply_options
// keeps it.
void Transaction::carry_over_options(CommitOptions options) {
  origin_ = options.origin ? std::move(*options.origin) : InternalString();
  message_ = std::move(options.message);
  timestamp_ = options.timestamp;
}

void Transaction::apply_options(const CommitOptions& options) {
  if (options.origin) origin_ = *options.origin;
  if (options.timestamp) timestamp_ = options.timestamp;
  if (options.message) message_ = options.message;
}

std::expected<void, CrdtError> Transaction::apply_local_op(ContainerIdx container, RawOpContent content,
                                                           EventHint hint, const DocInner& doc_record) {
  DocCore& doc = *doc_record.core;
  std::shared_ptr<DocCore> own = doc_.lock();
  // Compares identity, so a document that is gone also counts as a mismatch; the error then
  // carries the found peer in both places.
  if (own.get() != &doc) {
    const PeerID found = doc.peer_id();
    const PeerID expected = own ? own->peer_id() : found;
    return std::unexpected(CrdtError::unmatched_context(expected, found));
  }
  // Read before content is moved into the RawOp below.
  const std::uint64_t len64 = raw_op_atom_len(content);
  if (len64 == 0) vael::fatal("Transaction::apply_local_op: an op without atoms");
  // The first test keeps the cast and the sum in the second within 64 bits. With next_counter_ two
  // below the maximum, an op of 2 atoms still fits and one of 3 is fatal.
  if (len64 > std::uint64_t(std::numeric_limits<Counter>::max()) ||
      std::int64_t(next_counter_) + std::int64_t(len64) > std::numeric_limits<Counter>::max())
    vael::fatal("Transaction::apply_local_op: the op overflows the peer's counters");
  const auto len = std::uint32_t(len64);
  const IdFull id{peer_, next_lamport_, next_counter_};

  std::optional<Op> op;
  {
    auto ol = doc.oplog->lock();
    auto st = doc.state->lock();
    // Checked before the op is converted or applied, so a refused edit leaves the content and the
    // counters as they were.
    if (is_container_dead(*st, container)) {
      std::optional<ContainerID> cid = arena_.get_container_id(container);
      if (!cid) vael::fatal("Transaction::apply_local_op: a target missing from the registry");
      return std::unexpected(CrdtError::container_deleted(std::move(*cid)));
    }
    op = arena_.convert_raw_op(RawOp{next_counter_, container, std::move(content)});
    // The last step that can return an error. All bookkeeping comes after it, which is what keeps
    // a failed op out of the counters, hints and ops.
    if (auto applied = st->apply_local_op(*op, id); !applied) return std::unexpected(std::move(applied.error()));

    // Must look at the version before the op log counts this op, or a new peer would no longer
    // show up as new.
    if (!first_appearance_ && ol->vv().get(peer_) <= 0) first_appearance_ = true;
    // The first op depends on the frontiers the transaction started from, each later one on the
    // atom just before it. local_ops_ must therefore not receive this op until further down.
    const Frontiers deps = local_ops_.empty() ? start_frontiers_ : Frontiers(ID{peer_, next_counter_ - 1});
    ol->apply_local_op(peer_, next_counter_, len, next_lamport_, deps);
    ol->op_count()->fetch_add(len, std::memory_order_relaxed);
    next_counter_ += Counter(len);
    next_lamport_ += len;
    // next_counter_ has already advanced: an op of 3 atoms at counter 10 makes it 13, and the
    // frontier is counter 12.
    st->set_frontiers(Frontiers(ID{peer_, next_counter_ - 1}));
  }

  // Hints and ops merge by separate rules, so their boundaries may differ. Per container their
  // total lengths must agree, or change_to_event_diffs stops fatally.
  std::vector<EventHint>& list = hints_[container];
  if (!list.empty() && list.back().can_merge(hint))
    list.back().merge(hint);
  else
    list.push_back(std::move(hint));
  local_ops_.push_or_merge(std::move(*op));
  return {};
}

std::expected<std::optional<CommitOptions>, CrdtError> Transaction::commit() {
  VAEL_TRACE_SPAN(span, kTxnTarget, "_commit");
  if (finished_) return std::nullopt;
  std::shared_ptr<DocCore> doc = doc_.lock();
  if (!doc) return std::nullopt;
  // Set before any work, so that neither a second call nor the destructor commits again, even if
  // this commit fails.
  finished_ = true;

  // With no ops there is no change, event or subscriber call. The state leaves the transaction,
  // the settings go back to the caller, and the hook stays in place for take_after_commit_hook.
  if (local_ops_.empty()) {
    auto st = doc->state->lock();
    st->set_in_txn(false);
    CommitOptions out;
    if (!origin_.as_str().empty()) out.origin = origin_;
    out.message = message_;
    out.timestamp = timestamp_;
    return out;
  }

  OpVec ops = std::exchange(local_ops_, OpVec());
  Frontiers deps = std::exchange(start_frontiers_, Frontiers());
  std::int64_t ts = 0;
  if (timestamp_) {
    ts = *timestamp_;
  } else if (doc->config.records_timestamp()) {
    ts = timestamp_from_ms(doc->config.now_ms());
  }
  // Raises the time to the floor: with no explicit time and recording off, ts is 0 and a floor of
  // 100 makes it 100.
  ts = std::max(ts, timestamp_floor_);

  Change change;
  change.id = ID{peer_, start_counter_};
  change.lamport = start_lamport_;
  change.deps = std::move(deps);
  change.timestamp = ts;
  change.commit_msg = std::exchange(message_, nullptr);
  change.ops = std::move(ops);
  // Copied while change is still whole; the next statement moves it into the uncommitted slot.
  PendingChangeMeta meta = PendingChangeMeta::from_change(change);
  *doc->uncommitted.lock() = std::move(change);

  auto modifier = std::make_shared<ChangeModifier>();
  // Commit holds neither the op log lock nor the state lock here, and the guard on the slot ended
  // with its statement, so subscribers can take these locks.
  doc->pre_commit_subs.emit(WholeDoc{}, PreCommitPayload{std::move(meta), std::string(origin_.as_str()), modifier});

  {
    auto ol = doc->oplog->lock();
    auto st = doc->state->lock();
    // Takes the change and clears the slot in one step. An empty slot means that something removed
    // the change while the subscribers ran.
    std::optional<Change> taken = std::exchange(*doc->uncommitted.lock(), std::nullopt);
    if (!taken) {
      st->set_in_txn(false);
      return std::unexpected(
          CrdtError::unknown(format_with_backtrace("missing uncommitted change while committing transaction")));
    }
    Change c = std::move(*taken);
    {
      // Subscribers share ownership of the modifier and may keep it beyond their call, so its
      // fields are read under its lock. Unset fields leave the change as it is.
      auto m = modifier->fields_.lock();
      if (m->message) c.commit_msg = m->message;
      if (m->timestamp) c.timestamp = *m->timestamp;
    }
    std::vector<ContainerDiffEntry> diffs;
    const bool recording = st->recording();
    // Has to come before c is moved into the op log. The state already contains these edits, so
    // the events come from the hints.
    if (recording) diffs = change_to_event_diffs(c, std::exchange(hints_, {}), st->state_doc());
    // Also read before the move: start counter 10 and 5 atoms make the last id 14.
    const ID last{peer_, saturating_counter_add(start_counter_, std::int64_t(c.atom_len()) - 1)};
    ol->insert_new_change(std::move(c), true);
    st->set_in_txn(false);
    st->set_frontiers(Frontiers(last));
    if (recording && st->recording())
      st->record_diff(StateDiff{origin_, ol->frontiers(), std::move(diffs), BatchCause::LocalCommit});
  }

  // The scope above has closed, so the op log and state locks are released. Taking the hook out of
  // its member makes it run only once.
  if (std::optional<AfterCommitHook> hook = take_after_commit_hook()) {
    if (doc->txn.is_locked()) vael::fatal("the after-commit hook of a dropped transaction runs with the txn lock held");
    (*hook)(doc->state, doc->oplog, IdSpan{peer_, {start_counter_, next_counter_}});
  }
  return std::nullopt;
}

std::vector<ContainerDiffEntry> change_to_event_diffs(const Change& change,
                                                      std::unordered_map<ContainerIdx, std::vector<EventHint>> hints,
                                                      const StateDoc& doc) {
  std::unordered_map<ContainerIdx, std::vector<Op>> by_container;
  // Copies the ops, because the loop below moves and cuts them while the change must stay intact
  // for the op log.
  for (const Op& op : change.ops) by_container[op.container].push_back(op);
  std::vector<ContainerDiffEntry> out;
  out.reserve(change.ops.size());
  for (auto& [idx, list] : hints) {
    auto found = by_container.find(idx);
    if (found == by_container.end()) continue;
    std::vector<Op>& ops = found->second;
    DiffBuilder builder{change, doc, idx, out};
    std::size_t i = 0;
    for (const EventHint& hint : list) {
      if (i == ops.size()) break;  // hints beyond the ops are dropped
      // A hint of length zero takes no ops and is built with an empty group.
      const std::uint64_t hint_len = hint.atom_len();
      std::vector<Op> group;
      std::uint64_t acc = 0;
      while (acc < hint_len) {
        if (i == ops.size()) vael::fatal("Op/hint length mismatch");
        const std::uint64_t l = std::uint64_t(ops[i].atom_len());
        if (acc + l <= hint_len) {
          group.push_back(std::move(ops[i]));
          acc += l;
          ++i;
        } else {
          // The op runs on into the next hint: cut it there.
          const std::uint64_t k = hint_len - acc;
          group.push_back(ops[i].slice(0, k));
          // i stays put, so the rest of the op opens the next hint's group. One op of 5 atoms
          // under hints of 3 and 2 is cut into [0, 3) and [3, 5).
          ops[i] = ops[i].slice(k, l);
          acc = hint_len;
        }
      }
      builder.build(hint, group);
    }
    // Ops left over would be edits that no event reports, so this is fatal.
    if (i < ops.size()) vael::fatal("Missing hint for op");
  }
  return out;
}

}  // namespace vael::crdt
