/*
 * The document handle forwards its calls to a core that holds the op log, the state and one
 * transaction slot. With auto-commit on, an open transaction waits in that slot; a commit takes it
 * out, commits it, may open a successor, and runs the after-commit hook once the slot is unlocked.
 * Locks nest in the order transaction slot, op log, state, and start_transaction may therefore be
 * called with the slot held but not with the state locked. Changing the peer id uses the same
 * commit path, so that the next transaction starts under the new peer.
 */
#include "crdt/document/ruvo_doc.hpp"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <string>

#include "crdt/common/mergeable.hpp"
#include "crdt/document/doc_core.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/text_handler.hpp"
#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {
namespace {

// Not usable as a peer id: set_peer_id refuses it and renew_peer_id draws again when it comes up.
constexpr PeerID kPeerMax = std::numeric_limits<PeerID>::max();

// Fills eight bytes, looping because getrandom may hand back fewer than asked for; got marks where
// the next call goes on. The bytes are read as little-endian, so 02 01 followed by six zeros gives
// 258.
PeerID random_peer() {
  std::uint8_t b[8];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    // A signal interrupted the call before it gave any byte, so got stays and the same request is
    // made again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since going on without progress would loop forever.
    if (n <= 0) vael::fatal("the random source failed while drawing a peer id");
    got += std::size_t(n);
  }
  return load_le64(b);
}

}  // namespace

void fatal_missing_txn_guard() { vael::fatal("a commit without renewal returned without the txn lock"); }

// The arena and the config are read while these members are built, so both have to be initialised
// before oplog.
DocCore::DocCore(std::weak_ptr<DocInner> doc, PeerID peer)
    : oplog(std::make_shared<RuvoMutex<OpLog>>("RuvoMutex", arena, config.oplog)),
      state(std::make_shared<RuvoMutex<DocState>>("RuvoMutex", arena, std::move(doc), config.removable_roots)),
      diff_calculator(std::make_shared<RuvoMutex<DiffCalculator>>("RuvoMutex", RetainMode::Keep)),
      observer(std::make_shared<DocEventHub>(arena)),
      peer_(std::make_shared<std::atomic<PeerID>>(peer)) {}

// Pending auto-commit edits are committed when the last owner lets go. The weak reference the
// state keeps has expired by now, so it can no longer yield the record. The core is null if
// building it threw after the record was made.
DocInner::~DocInner() {
  if (core) core->commit_on_last_release();
}

RuvoDoc::RuvoDoc() {
  auto inner = std::make_shared<DocInner>();
  // The state keeps a weak reference to the record for the handles its
  // events carry, so the record exists before its members.
  inner->core = std::make_shared<DocCore>(inner, random_peer());
  inner_ = std::move(inner);
}

const std::shared_ptr<DocInner>& doc_inner(const RuvoDoc& doc) { return doc.inner_; }

void RuvoDoc::start_auto_commit() const { doc_core(*this).start_auto_commit(); }
std::expected<Transaction, CrdtError> RuvoDoc::start_transaction(std::string_view origin) const {
  return doc_core(*this).start_transaction(origin);
}
void RuvoDoc::commit() const { doc_core(*this).commit(); }
std::expected<void, CrdtError> RuvoDoc::set_peer_id(PeerID peer) const { return doc_core(*this).set_peer_id(peer); }
PeerID RuvoDoc::peer_id() const { return doc_core(*this).peer_id(); }
VersionVector RuvoDoc::oplog_vv() const { return doc_core(*this).oplog_vv(); }
bool RuvoDoc::has_container(const ContainerID& id) const { return doc_core(*this).has_container(id); }
void RuvoDoc::set_detached_editing(bool on) const { doc_core(*this).set_detached_editing(on); }
const DocConfig& RuvoDoc::config() const { return doc_core(*this).config; }
std::optional<Handler> RuvoDoc::root_handle(std::string_view name, ContainerType kind) const {
  return doc_core(*this).root_handle(name, kind, inner_);
}

// ---- transactions ----

std::expected<Transaction, CrdtError> DocCore::start_transaction(std::string_view origin) {
  if (!takes_edits())
    return std::unexpected(CrdtError::with_text(
        CrdtError::Kind::TransactionError,
        "RuvoDoc is in readonly detached mode. To make it writable in detached mode, call "
        "`set_detached_editing(true)`."));
  InternalString o(origin);
  TransactionStart start;
  {
    // Op log first, then state: code that needs both has to keep this order or two threads can
    // deadlock.
    auto ol = oplog->lock();
    auto st = state->lock();
    bool in_txn = st->in_txn();
    // A refusal returns before the event batch is started and the flag written back, so it leaves
    // the state's batch and transaction flag as they were.
    auto s = ol->begin_transaction(peer_->load(std::memory_order_acquire), st->frontiers(), in_txn);
    if (!s) return std::unexpected(std::move(s.error()));
    st->start_event_batch(std::move(o), BatchCause::LocalCommit);
    st->set_in_txn(in_txn);
    start = std::move(*s);
  }
  // The transaction gets only a weak reference to the core, so an open one does not keep the
  // document alive. It is built after both locks are released.
  Transaction t(weak_from_this(), arena, std::move(start));
  t.set_after_commit_hook(after_commit_hook());
  return t;
}

// The flag is set even when no transaction can be opened now, so a later renewal can still open
// one. Calling this again with a transaction in the slot changes nothing.
void DocCore::start_auto_commit() {
  auto_commit.store(true, std::memory_order_release);
  auto g = txn.lock();
  if (*g || !takes_edits()) return;
  auto t = start_transaction("");
  if (!t) vael::fatal("auto-commit should be able to create a transaction" + t.error().debug());
  g->emplace(std::move(*t));
}

// Opens a transaction only if auto-commit is on, the document takes edits and the slot is empty.
// Options given here, such as those a commit returned, pass to the new transaction; if one is
// already open they are dropped.
void DocCore::renew_txn_if_auto_commit(std::optional<CommitOptions> options) {
  if (!is_auto_commit() || !takes_edits()) return;
  auto g = txn.lock();
  if (*g) return;
  auto t = start_transaction("");
  if (!t) vael::fatal("auto-commit should be able to renew a transaction" + t.error().debug());
  if (options) t->carry_over_options(std::move(*options));
  g->emplace(std::move(*t));
}

// Commits the transaction in the slot, if there is one. The result holds the locked slot when
// there was nothing to commit or no renewal was asked for, so the caller can work knowing that no
// transaction gets in; after a commit with renewal the guard is empty. The committed options come
// back only when keep is true.
CommitResult DocCore::commit_internal(CommitOptions options, bool keep) {
  VAEL_TRACE_SPAN(span, "ruvo_internal::document", "commit_internal");
  if (!is_auto_commit()) return {std::nullopt, txn.lock()};
  for (;;) {
    bool first_commit = false;
    {
      auto g = txn.lock();
      if (!*g) return {std::nullopt, std::move(g)};
      // The mark is cleared under the lock, before the subscribers run, so a commit made from
      // inside a subscriber does not announce the same transaction again.
      if ((*g)->peer_first_appearance()) {
        (*g)->clear_peer_first_appearance();
        first_commit = true;
      }
    }
    // The subscribers may edit: their edits join the open transaction.
    if (first_commit) first_commit_from_peer_subs.emit(WholeDoc{}, peer_id());

    std::optional<TxnGuard> g;
    g.emplace(txn.lock());
    // The slot was unlocked while the subscribers ran, and one of them may have committed the
    // transaction, so it is checked again.
    if (!**g) return {std::nullopt, std::move(g)};
    std::optional<AfterCommitHook> hook;
    IdSpan span;
    std::optional<CommitOptions> out;
    {
      // The transaction leaves the slot before it commits, and it is destroyed at the end of this
      // scope, before a successor is opened.
      Transaction t = std::move(***g);
      g->operator*().reset();
      // Taken out before the commit so that it can be run further down, after the slot is
      // released.
      hook = t.take_after_commit_hook();
      t.apply_options(options);
      // Read before commit() is called. A transaction that used counters 5 to 7 starts at 5 and
      // has 8 as its next counter, giving {5, 8}.
      span = IdSpan{t.peer(), {t.start_counter(), t.next_counter()}};
      auto r = t.commit();
      if (!r) vael::fatal("commit_internal: the commit failed: " + r.error().debug());
      out = std::move(*r);
    }
    // An origin passed by the caller belongs to this commit alone, so it is not carried into the
    // next transaction.
    if (out && options.origin) out->origin.reset();
    if (!keep) out.reset();
    const bool renew = options.renew_immediately;
    if (renew && takes_edits()) {
      auto n = start_transaction("");
      if (!n) vael::fatal("commit_internal: renewing the transaction failed: " + n.error().debug());
      // Copied and not moved, because the same options are also returned to the caller.
      if (out) n->carry_over_options(*out);
      (*g)->emplace(std::move(*n));
    }
    if (!hook) {
      if (renew) return {std::move(out), std::nullopt};
      return {std::move(out), std::move(g)};
    }
    // The hook delivers to subscribers, and one that edits or commits needs the slot, so it must
    // not be held here.
    g.reset();
    (*hook)(state, oplog, span);
    hook.reset();
    g.emplace(txn.lock());
    // With renewal the caller gets no guard; the lock just taken is released on return.
    if (renew) return {std::move(out), std::nullopt};
    if (!**g) return {std::move(out), std::move(g)};
    // A transaction opened while the hook ran: commit it too.
    g.reset();
  }
}

void DocCore::commit() { (void)commit_internal(CommitOptions{}, false); }

// Renewal is off because a new transaction would belong to a document that is being destroyed.
void DocCore::commit_on_last_release() {
  CommitResult r = commit_internal(CommitOptions{}.with_renew(false), true);
  if (!r.guard) fatal_missing_txn_guard();
}

// The events are taken out under the state lock and delivered after it is released, so a
// subscriber can read the document.
void DocCore::emit_events() {
  std::vector<DocEvent> events = drop_pending_events();
  for (DocEvent& e : events) observer->emit(std::move(e));
}

std::vector<DocEvent> DocCore::drop_pending_events() {
  auto st = state->lock();
  if (!st->recording()) return {};
  return st->take_events();
}

AfterCommitHook DocCore::after_commit_hook() {
  std::shared_ptr<DocEventHub> hub = observer;
  std::weak_ptr<LocalUpdateSubscriberSet> updates = local_update_subs;
  // The hook owns the event hub but holds the local update subscribers weakly, so a waiting
  // transaction does not keep that set alive.
  return [hub, updates](const SharedDocState& st, const SharedOpLog& ol, IdSpan span) {
    deliver_after_commit(*hub, updates, *st, *ol, span);
  };
}

// ---- peer ----

PeerID DocCore::peer_id() {
  // The peer is atomic, but set_peer_id stores it under the state lock; taking the lock here
  // orders this read with that change.
  auto st = state->lock();
  return peer_->load(std::memory_order_acquire);
}

void DocCore::notify_peer_id(ID id) {
  peer_id_change_subs.emit(WholeDoc{}, id);
}

std::expected<void, CrdtError> DocCore::set_peer_id(PeerID peer) {
  if (peer == kPeerMax) return std::unexpected(CrdtError::of(CrdtError::Kind::InvalidPeerID));
  Counter next = 0;
  {
    auto ol = oplog->lock();
    // The new peer's end counter in the log: if its ops 0 to 4 are known, this is 5, and
    // subscribers are told that its next op is 5.
    next = ol->vv().get(peer);
  }
  // Without auto-commit an open transaction belongs to the caller, so the change is refused rather
  // than committing it for them.
  if (!is_auto_commit()) {
    auto st = state->lock();
    if (st->in_txn())
      return std::unexpected(
          CrdtError::with_text(CrdtError::Kind::TransactionError, "Cannot change peer id during transaction"));
    peer_->store(peer, std::memory_order_release);
  } else {
    bool pending = false;
    {
      auto st = state->lock();
      // Stored before the commit below, because the renewed transaction reads the peer when it
      // starts. The transaction flag is read under the same lock.
      peer_->store(peer, std::memory_order_release);
      pending = st->in_txn();
    }
    if (pending) {
      // The open transaction keeps the peer it started with.
      CommitResult r = commit_internal(CommitOptions{}.with_renew(false), true);
      if (!r.guard) fatal_missing_txn_guard();
      // The renewal locks the slot itself, so the guard has to go first.
      r.guard.reset();
      renew_txn_if_auto_commit(std::move(r.options));
    }
  }
  // Sent with no lock held, and also when the peer is the one already in use.
  notify_peer_id(ID{peer, next});
  return {};
}

void DocCore::renew_peer_id() {
  PeerID p = random_peer();
  while (p == kPeerMax) p = random_peer();
  if (auto r = set_peer_id(p); !r) vael::fatal("renewing the peer id failed: " + r.error().debug());
}

// ---- reads ----

bool DocCore::has_container(const ContainerID& id) {
  // A plain root exists under any name without being created first. A mergeable child's root, like
  // a normal container, exists only if the state knows it.
  if (id.is_root() && !is_mergeable_root_name(id)) return true;
  auto st = state->lock();
  return st->has_container(id);
}

VersionVector DocCore::oplog_vv() {
  auto ol = oplog->lock();
  return ol->vv();
}

RuvoValue DocCore::get_value(ContainerIdx idx) {
  auto st = state->lock();
  if (std::optional<RuvoValue> v = st->store().with_value(idx)) return std::move(*v);
  // A kind from a newer peer has no empty value of its own.
  const ContainerType kind = idx.get_type();
  if (kind.kind() == ContainerType::Kind::Unknown) return RuvoValue();
  return kind.default_value();
}

RuvoValue DocCore::get_deep_value(ContainerIdx idx) {
  auto st = state->lock();
  return st->get_deep_value_of(idx);
}

bool DocCore::has_decoded_state(ContainerIdx idx) {
  // Declared before the guard so that it is destroyed after it, which keeps the mutex alive until
  // it is unlocked.
  SharedDocState s = state;
  auto st = s->lock();
  ContainerWrapper* w = st->store().peek_wrapper(idx);
  return w && w->is_decoded();
}

// Gives an attached handle, or none for a mergeable child's root the state does not know. A plain
// root gets an empty state entry on first use, with no op recorded.
std::optional<Handler> DocCore::root_handle(std::string_view name, ContainerType kind, std::shared_ptr<DocInner> doc) {
  ContainerID id = ContainerID::root(InternalString(name), kind);
  if (!has_container(id)) return std::nullopt;
  if (!is_mergeable_root_name(id)) {
    auto st = state->lock();
    (void)st->store().get_or_create_wrapper(id);
  }
  ContainerIdx idx = arena.register_container(id);
  return Handler::attached(std::move(id), idx, std::move(doc));
}

namespace {

template <class H>
std::optional<H> typed_root(const RuvoDoc& doc, std::string_view name, ContainerType::Kind kind) {
  std::optional<Handler> h = doc.root_handle(name, ContainerType(kind));
  if (!h) return std::nullopt;
  return H(std::move(*h));
}

// Turns a missing root into a fatal error whose message names the try_ method that lets a caller
// test for it.
template <class H>
H existing_root(std::optional<H> h, std::string_view try_name) {
  if (!h)
    vael::fatal("The container does not exist in the document. Use `" + std::string(try_name) +
                "` or `get_container` to check for existence.");
  return std::move(*h);
}

}  // namespace

std::optional<MapHandler> RuvoDoc::try_get_map(std::string_view name) const {
  return typed_root<MapHandler>(*this, name, ContainerType::Kind::Map);
}

MapHandler RuvoDoc::get_map(std::string_view name) const { return existing_root(try_get_map(name), "try_get_map"); }

std::optional<TextHandler> RuvoDoc::try_get_text(std::string_view name) const {
  return typed_root<TextHandler>(*this, name, ContainerType::Kind::Text);
}

TextHandler RuvoDoc::get_text(std::string_view name) const { return existing_root(try_get_text(name), "try_get_text"); }

std::optional<ID> cursor_at(const TextHandler& text, std::uint64_t pos) {
  std::optional<TextCursor> c = text.get_cursor(pos, Side::Middle);
  if (!c) return std::nullopt;
  return c->id;
}

}  // namespace vael::crdt
