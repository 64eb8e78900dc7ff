/*
 * Carries table reads and writes from the handles down to the page manager, and turns a write
 * transaction into a commit or an abort. A WriteTable edits its own tree and stages the new root
 * with the transaction when it is destroyed, so table handles must be gone before commit. Commit
 * then writes the staged roots into the table trees, records the released pages in the freed-page
 * tree and hands the three resulting roots to the page manager. A durable commit first reclaims
 * pages that no registered reader needs. Savepoints live in system tables edited through
 * with_system_table, and the tracker hears of their deletion only after a successful commit.
 */
#include "db/transactions.hpp"

#include <string_view>

#include "db/transaction_impl.hpp"
#include "db/tree_store/allocator_state.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

namespace vael::db {

// Keys are 16 bytes wide. Values have no fixed width in the type, although record_freed_pages
// writes each of them at the full kFreedEntrySize.
TreeTypes freed_tree_types() { return TreeTypes{16, std::nullopt, freed_pages_key_compare, false}; }

namespace {

// Writes a table tree's pending roots and checksums under its lock; the root of
// the finished tree, none when it holds no table.
template <class Mutex>
[[nodiscard]] std::expected<std::optional<TreeRoot>, StorageError> finish_table_tree(TableTree& tree, Mutex& lock) {
  // One lock covers both steps, so no root can be staged between the flush and the finalize and
  // then be left out of the finished tree.
  std::lock_guard g(lock);
  if (auto r = tree.flush_table_roots(); !r) return std::unexpected(r.error());
  return tree.finalize();
}

Bytes name_bytes(const std::string& n) { return Bytes(reinterpret_cast<const uint8_t*>(n.data()), n.size()); }
TypeName key_type_of(const TableSpec& s) { return s.key == TableSpec::Key::Str ? TypeName::str() : TypeName::byte_slice(); }

// Steps 4-6 of the open check: type names, then fixed widths.
[[nodiscard]] std::expected<void, TableError> check_types(const StoredTableDefinition& d, const TableSpec& spec) {
  // The value type is a byte slice for both kinds of table; only the key type depends on the spec.
  TypeName key = key_type_of(spec), value = TypeName::byte_slice();
  if (!(d.key_type == key) || !(d.value_type == value))
    return std::unexpected(TableError::type_mismatch(spec.name, d.key_type.name, d.value_type.name));
  // Equal type names are not enough: str and byte slice columns have variable width here, so a
  // stored fixed width means the pages are laid out differently from what table_types describes.
  if (d.fixed_key_width)
    return std::unexpected(TableError::type_definition_changed(key.name, d.key_alignment, d.fixed_key_width));
  if (d.fixed_value_width)
    return std::unexpected(TableError::type_definition_changed(value.name, d.value_alignment, d.fixed_value_width));
  return {};
}

TreeTypes table_types(const TableSpec& s) {
  return s.key == TableSpec::Key::Str ? TreeTypes::str_table() : TreeTypes::bytes_table();
}
}  // namespace

// ---- WriteTable ----

WriteTable::WriteTable(WriteTransaction::Impl* txn, std::string name, std::unique_ptr<MutableBtree> tree, bool text)
    : txn_(txn), name_(std::move(name)), tree_(std::move(tree)), text_(text) {}

WriteTable::WriteTable(WriteTable&& o) noexcept
    : txn_(o.txn_), name_(std::move(o.name_)), tree_(std::move(o.tree_)), text_(o.text_) {
  // Marks the source as moved from. Its destructor would otherwise close the same table a second
  // time, through a tree pointer that is now null.
  o.txn_ = nullptr;
}

WriteTable::~WriteTable() {
  // Uses a raw pointer to the transaction, so the handle must be destroyed while the transaction
  // still exists. The writes made through this handle reach the commit only by the root passed
  // here.
  if (txn_) txn_->close_table(name_, tree_->root());
}

// The root carries the entry count, so no pages are walked; a table without a root is empty.
uint64_t WriteTable::len() const { return tree_->root() ? tree_->root()->length : 0; }

std::expected<void, StorageError> WriteTable::check_key(Bytes key) const {
  if (text_ && !vael::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())))
    return std::unexpected(StorageError::corrupted("Text key is not valid UTF-8"));
  return {};
}

std::expected<std::optional<ValueGuard>, StorageError> WriteTable::insert(Bytes key, Bytes value) {
  // Each part is checked alone and then the pair. A 3 GiB value with a 1 GiB key passes both
  // single checks, but the sum of 4294967296 bytes is above kMaxPairLength and is refused, with
  // the sum as the reported size. The tree is not touched until all checks have passed.
  if (value.size() > kMaxValueLength) return std::unexpected(StorageError::value_too_large(value.size()));
  if (key.size() > kMaxValueLength) return std::unexpected(StorageError::value_too_large(key.size()));
  if (uint64_t(key.size()) + value.size() > kMaxPairLength)
    return std::unexpected(StorageError::value_too_large(uint64_t(key.size()) + value.size()));
  if (auto c = check_key(key); !c) return std::unexpected(c.error());
  return tree_->insert(key, value);
}

std::expected<std::optional<ValueGuard>, StorageError> WriteTable::remove(Bytes key) {
  if (auto c = check_key(key); !c) return std::unexpected(c.error());
  return tree_->remove(key);
}

std::expected<std::optional<ValueGuard>, StorageError> WriteTable::get(Bytes key) const {
  if (auto c = check_key(key); !c) return std::unexpected(c.error());
  return tree_->get(key);
}

std::expected<RangeIter, StorageError> WriteTable::iter() const {
  return tree_->range(RangeBound::unbounded(), RangeBound::unbounded());
}

// ---- ReadTable / ReadTransaction ----

std::expected<std::optional<ValueGuard>, StorageError> ReadTable::get(Bytes key) const {
  // WriteTable reports such a key as an error through check_key; a read simply finds nothing.
  if (text_ && !vael::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())))
    return std::nullopt;  // no stored text key can equal it
  return tree_->get(key);
}

uint64_t ReadTable::len() const { return tree_->root() ? tree_->root()->length : 0; }

std::expected<RangeIter, StorageError> ReadTable::iter() const {
  return tree_->range(RangeBound::unbounded(), RangeBound::unbounded());
}

std::expected<RangeIter, StorageError> ReadTable::range(const RangeBound& lo, const RangeBound& hi) const {
  return tree_->range(lo, hi);
}

ReadTransaction::ReadTransaction(std::shared_ptr<PageManager> pm, std::shared_ptr<TrackedTransaction> guard,
                                 Btree catalogue)
    : pm_(std::move(pm)), guard_(std::move(guard)), catalogue_(std::make_shared<const Btree>(std::move(catalogue))) {}

std::optional<TransactionId> ReadTransaction::id() const { return guard_->id(); }

std::expected<ReadTable, TableError> ReadTransaction::open_table(const TableSpec& spec) const {
  // The catalogue was fixed when the transaction was built, so tables opened early or late are
  // looked up in the same tree. A missing name is told apart from a storage failure, and the
  // table's tree is made only after the kind and the types have matched.
  auto guard = catalogue_->get(name_bytes(spec.name));
  if (!guard) return std::unexpected(TableError::storage(guard.error()));
  if (!*guard) return std::unexpected(TableError::does_not_exist(spec.name));
  auto def = StoredTableDefinition::from_bytes((*guard)->value());
  if (!def) return std::unexpected(TableError::storage(def.error()));
  if (auto c = def->check_kind(TableKind::Normal, spec.name); !c) return std::unexpected(c.error());
  if (auto c = check_types(*def, spec); !c) return std::unexpected(c.error());
  auto tree = Btree::make(def->root, PageHint::Clean, pm_, table_types(spec), guard_);
  if (!tree) return std::unexpected(TableError::storage(tree.error()));
  return ReadTable(std::make_shared<const Btree>(std::move(*tree)), spec.key == TableSpec::Key::Str);
}

// ---- WriteTransaction ----

WriteTransaction::Impl::Impl(TransactionId id, std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<PageManager> pm, std::shared_ptr<DatabaseState> state)
    : id_(id),
      tracker_(tracker),
      pm_(pm),
      state_(std::move(state)),
      guard_(std::make_shared<TrackedTransaction>(id, tracker, true)),
      freed_pages_(std::make_shared<FreedPageList>()),
      post_commit_frees_(std::make_shared<FreedPageList>()),
      tables_(pm->data_root(), pm, freed_pages_),
      system_tables_(pm->system_root(), pm, freed_pages_),
      freed_tree_(pm->freed_root(), pm, post_commit_frees_, freed_tree_types()) {}

// completed_ is set at the start of commit and abort, so neither is followed by another abort
// here, even if it failed. The body runs before the members are destroyed, so this transaction's
// guard_ still holds the writer slot while the abort runs.
WriteTransaction::Impl::~Impl() {
  if (completed_ || pm_->needs_recovery()) return;
  // A dropped transaction aborts; a failure here cannot reach the caller.
  if (auto r = abort_steps(); !r)
    VAEL_WARN("vael_db", "abort of a dropped write transaction failed", {"error", r.error().message()});
}

std::expected<WriteTable, TableError> WriteTransaction::Impl::open_table(const TableSpec& spec, std::source_location where) {
  std::lock_guard g(tables_lock_);
  // A table can be open once at a time in a transaction. Two handles would each edit a tree of
  // their own, and the root staged last would hide the writes of the other. The error tells where
  // the first handle was opened.
  if (auto it = open_tables_.find(spec.name); it != open_tables_.end())
    return std::unexpected(TableError::already_open(spec.name, it->second));
  auto def = tables_.get_table(spec.name, TableKind::Normal);
  if (!def) return std::unexpected(def.error());
  std::optional<TreeRoot> root;
  if (*def) {
    if (auto c = check_types(**def, spec); !c) return std::unexpected(c.error());
    root = (*def)->root;
    // A root staged by an earlier handle of this transaction is newer than the stored definition.
    // After open, insert, close and open again, the definition still has the old root and only the
    // pending entry leads to the inserted row.
    if (auto p = tables_.pending().find(spec.name); p != tables_.pending().end()) root = p->second.first;
  } else {
    StoredTableDefinition fresh;
    fresh.key_type = key_type_of(spec);
    fresh.value_type = TypeName::byte_slice();
    // The definition goes into the catalogue at once, so a table that is opened and never written
    // to still exists after the commit, without a root.
    if (auto r = tables_.insert_definition(spec.name, fresh); !r) return std::unexpected(TableError::storage(r.error()));
  }
  // Noted only after the last step that can fail, so a failed open does not leave the name marked
  // as open.
  open_tables_[spec.name] = SourceLocation::of(where);
  return WriteTable(this, spec.name, std::make_unique<MutableBtree>(root, pm_, freed_pages_, table_types(spec)),
                    spec.key == TableSpec::Key::Str);
}

// Only stages the root; the catalogue entry is rewritten when the commit flushes the pending
// roots. A name that is not open means the bookkeeping is broken, which is fatal.
void WriteTransaction::Impl::close_table(const std::string& name, const std::optional<TreeRoot>& root) {
  std::lock_guard g(tables_lock_);
  if (open_tables_.erase(name) == 0) vael::fatal("closing a table that is not open");
  tables_.stage_root_update(name, root, root ? root->length : 0);
}

// Returns a failure noted on either freed-page list. Both commit paths ask again just before
// handing the roots to the page manager, to catch a failure noted while the trees were being
// finished.
std::optional<StorageError> WriteTransaction::Impl::poisoned() const {
  for (const auto& list : {freed_pages_, post_commit_frees_}) {
    std::lock_guard g(list->lock);
    if (list->failure) return list->failure;
  }
  return std::nullopt;
}

std::expected<void, CommitError> WriteTransaction::Impl::commit() {
  // Set before any work, so that a failed commit is not followed by an abort in the destructor;
  // the recovery goes through failed_commit instead.
  completed_ = true;
  // Quick repair implies two-phase commit. Only the durable path looks at either setting.
  if (quick_repair_) two_phase_ = true;
  auto r = commit_inner();
  if (!r) {
    // Reclaimed pages may be free in memory while the file still lists them:
    // the next writer rolls back to the newest commit first.
    std::lock_guard g(state_->lock);
    // The first failure is kept; a later one does not replace it.
    if (!state_->failed_commit) state_->failed_commit = r.error();
    return std::unexpected(CommitError::storage(r.error()));
  }
  std::vector<std::pair<SavepointId, TransactionId>> deleted;
  {
    std::lock_guard g(deleted_lock_);
    deleted.swap(deleted_savepoints_);
  }
  // The savepoints lose their reader registration only after the commit has succeeded. Dropped
  // earlier, a failed commit would leave them in the file while their pages could already be
  // reused. It also means that this commit's own reclaim still counted them as readers.
  for (auto& [sid, txn] : deleted) tracker_->drop_savepoint(sid, txn);
  return {};
}

std::expected<void, StorageError> WriteTransaction::Impl::commit_inner() {
  if (auto p = poisoned()) return std::unexpected(*p);
  {
    std::lock_guard g(tables_lock_);
    // The root of an open table has not been staged yet, so going on would commit without its
    // writes.
    if (!open_tables_.empty()) vael::fatal("commit while a table of the transaction is still open");
  }
  if (durability_ == CommitDurability::NonDurable) return non_durable_commit();
  return durable_commit(durability_ == CommitDurability::DurableDeferredSync);
}

// Reclaims nothing and frees nothing directly: every page released by this transaction, including
// those of the freed-page tree itself, is recorded for a later durable commit. The table trees are
// finished first because that can release more pages, and the freed-page tree last because
// recording writes to it.
std::expected<void, StorageError> WriteTransaction::Impl::non_durable_commit() {
  std::optional<TreeRoot> data, system, freed;
  auto data_root = finish_table_tree(tables_, tables_lock_);
  if (!data_root) return std::unexpected(data_root.error());
  data = *data_root;
  auto system_root = finish_table_tree(system_tables_, system_lock_);
  if (!system_root) return std::unexpected(system_root.error());
  system = *system_root;
  uint64_t index = 0;
  if (auto r = record_freed_pages(index, true); !r) return r;
  {
    std::lock_guard g(freed_tree_lock_);
    auto root = freed_tree_.finalize_dirty_checksums();
    if (!root) return std::unexpected(root.error());
    freed = *root;
  }
  if (auto p = poisoned()) return std::unexpected(*p);
  if (auto r = pm_->non_durable_commit(data, system, freed, id_); !r) return r;
  pm_->settle_released();
  tracker_->note_non_durable_commit(id_);
  return {};
}

std::expected<void, StorageError> WriteTransaction::Impl::durable_commit(bool eventual) {
  auto oldest = tracker_->oldest_reader();
  // A reader of commit 7 no longer needs what transactions up to 7 released, so the bound is 8 and
  // the entries of 8 and later stay. Without readers, everything recorded before this transaction
  // may go.
  TransactionId bound = oldest ? TransactionId{oldest->value + 1} : id_;
  if (auto r = reclaim_freed_pages(bound); !r) return r;
  std::optional<TreeRoot> data, system, freed;
  auto data_root = finish_table_tree(tables_, tables_lock_);
  if (!data_root) return std::unexpected(data_root.error());
  data = *data_root;
  // Held to the end of the function, so nothing called from here may take system_lock_ again;
  // with_system_table would deadlock.
  std::lock_guard sg(system_lock_);
  // Has to come before the allocator state is stored, because store_allocator_state is fatal while
  // roots are pending.
  if (auto r = system_tables_.flush_table_roots(); !r) return r;
  // A saved allocator state only ever describes the commit that saved it.
  if (auto r = forget_allocator_state_ ? system_tables_.forget_table(kAllocatorStateTable)
                                       : system_tables_.delete_table(kAllocatorStateTable);
      !r)
    return r;
  // Quick repair records the freed pages inside fill_allocator_state, since recording changes the
  // very state being saved. The other branch can record them on its own.
  if (quick_repair_) {
    if (auto r = store_allocator_state(); !r) return r;
  } else {
    uint64_t index = 0;
    // A savepoint may still refer to the freed-page tree's released pages:
    // then they are recorded too, otherwise freed right after the commit.
    if (auto r = record_freed_pages(index, tracker_->has_savepoints()); !r) return r;
  }
  {
    auto root = system_tables_.finalize();
    if (!root) return std::unexpected(root.error());
    system = *root;
  }
  {
    // Finished last of the three trees, because recording the freed pages inserted entries into
    // it.
    std::lock_guard g(freed_tree_lock_);
    auto root = freed_tree_.finalize_dirty_checksums();
    if (!root) return std::unexpected(root.error());
    freed = *root;
  }
  if (auto p = poisoned()) return std::unexpected(*p);
  if (auto r = pm_->commit(data, system, freed, id_, eventual, two_phase_); !r) return r;
  tracker_->settle_non_durable_commits();
  std::vector<PageAddress> frees;
  {
    std::lock_guard g(post_commit_frees_->lock);
    frees.swap(post_commit_frees_->pages);
  }
  // These pages belonged to the freed-page tree that this commit replaced, so they may be freed
  // only once the new roots are in place. Pages that were recorded instead have already left the
  // list.
  for (PageAddress a : frees) pm_->free(a);
  pm_->settle_released();
  return {};
}

// Puts the definition in first without a root, fills the tree, then overwrites the definition with
// the final root. The caller must have removed the old table and flushed all pending roots; both
// are checked and fatal.
std::expected<void, StorageError> WriteTransaction::Impl::store_allocator_state() {
  if (!system_tables_.pending().empty()) vael::fatal("assertion failed: self.pending_table_updates.is_empty()");
  auto existing = system_tables_.get_table(kAllocatorStateTable, TableKind::Normal);
  if (!existing) return std::unexpected(unexpected_table_error(existing.error()));
  if (*existing) vael::fatal("assertion failed: self.tree.get(&name)?.is_none()");
  StoredTableDefinition def = allocator_state_definition();
  if (auto r = system_tables_.insert_definition(kAllocatorStateTable, def); !r) return r;
  MutableBtree tree(std::nullopt, pm_, freed_pages_, allocator_state_types());
  if (auto r = fill_allocator_state(tree); !r) return r;
  // From here on nothing is allocated or freed, so the captured state stays exact.
  auto root = tree.finalize_dirty_checksums();
  if (!root) return std::unexpected(root.error());
  def.root = *root;
  def.table_length = *root ? (*root)->length : 0;
  // Written in place because an ordinary insert could allocate or release pages, and the state
  // captured a moment ago would no longer be true.
  return system_tables_.insert_definition_in_place(kAllocatorStateTable, def);
}

std::expected<void, StorageError> WriteTransaction::Impl::fill_allocator_state(MutableBtree& tree) {
  // Lives outside the loop so that a repeated round goes on with fresh indexes. If the first round
  // wrote entries 0 and 1, the next starts at 2 and does not overwrite them.
  uint64_t index = 0;
  while (true) {
    auto n = prepare_allocator_state(*pm_, tree, id_);
    if (!n) return std::unexpected(n.error());
    // Recording may allocate pages for the freed-page tree, so it has to come after the
    // reservation and before the capture. The tree's own released pages are included: freeing them
    // after the commit would make the saved state wrong.
    if (auto r = record_freed_pages(index, true); !r) return r;
    auto captured = capture_allocator_state(*pm_, tree, *n);
    if (!captured) return std::unexpected(captured.error());
    if (*captured) return {};
    // The file grew meanwhile: empty the table and reserve for the new count.
    while (tree.root()) {
      std::vector<uint8_t> key;
      {
        auto b = Btree::make(tree.root(), PageHint::None, pm_, tree.types());
        if (!b) return std::unexpected(b.error());
        auto last = b->last();
        if (!last) return std::unexpected(last.error());
        if (!*last) break;
        // Copied because the bytes belong to the entry just read, which is gone when this block
        // ends, while the removal below still needs the key.
        key.assign((*last)->first.value().begin(), (*last)->first.value().end());
      }  // the reading tree lets its pages go before the removal changes them
      // Pages released by these removals land in freed_pages_, and the next round records them.
      if (auto r = tree.remove(Bytes(key)); !r) return std::unexpected(r.error());
    }
  }
}

// Works in three passes: collect keys and page addresses, free the pages, then remove the entries.
// Removing during the walk would change the tree under its own iterator.
std::expected<void, StorageError> WriteTransaction::Impl::reclaim_freed_pages(TransactionId bound) {
  std::lock_guard g(freed_tree_lock_);
  if (!freed_tree_.root()) return {};
  std::vector<std::array<uint8_t, 16>> keys;
  std::vector<PageAddress> pages;
  {
    uint8_t upper[16];
    store_le64(upper, bound.value);
    // Index 0 is the lowest key of the bound's transaction and is itself excluded. With bound 8,
    // entry (7, 3) is taken and (8, 0) is not.
    store_le64(upper + 8, 0);
    auto it = freed_tree_.range(RangeBound::unbounded(), RangeBound::excluded(Bytes(upper, 16)));
    if (!it) return std::unexpected(it.error());
    while (true) {
      auto e = it->next();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      Bytes v = (*e)->value();
      // The first test makes the count readable, the second makes sure that the addresses it
      // promises are there. A count of 3 needs 26 bytes; what follows them in a full-size entry is
      // ignored.
      if (v.size() < 2 || v.size() < 2 + 8ull * load_le16(v.data()))
        return std::unexpected(StorageError::corrupted("Freed-page entry shorter than its count"));
      std::array<uint8_t, 16> k;
      std::copy((*e)->key().begin(), (*e)->key().end(), k.begin());
      keys.push_back(k);
      for (size_t i = 0; i < load_le16(v.data()); ++i) pages.push_back(PageAddress::from_u64(load_le64(v.data() + 2 + 8 * i)));
    }
  }
  for (PageAddress a : pages) pm_->free(a);
  for (auto& k : keys) {
    // Pages that the freed-page tree releases here go to post_commit_frees_, not to the list that
    // is about to be recorded.
    auto r = freed_tree_.remove(Bytes(k.data(), 16));
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Writes the released pages as entries under this transaction's id, at most kFreedEntrySlots in
// each, until the list is empty. Starting from 250 pages, with include_post off, it writes entries
// of 100, 100 and 50. index is left at the next unused value for the caller.
std::expected<void, StorageError> WriteTransaction::Impl::record_freed_pages(uint64_t& index, bool include_post) {
  std::lock_guard g(freed_tree_lock_);
  auto move_post = [&] {
    // Locks both lists in one step, so the order in which other code takes them cannot lead to a
    // deadlock.
    std::scoped_lock both(freed_pages_->lock, post_commit_frees_->lock);
    auto& from = post_commit_frees_->pages;
    freed_pages_->pages.insert(freed_pages_->pages.end(), from.begin(), from.end());
    from.clear();
  };
  if (include_post) move_post();
  static const std::vector<uint8_t> zeros(kFreedEntrySize, 0);
  while (true) {
    {
      std::lock_guard f(freed_pages_->lock);
      if (freed_pages_->pages.empty()) return {};
    }
    uint8_t key[16];
    store_le64(key, id_.value);
    store_le64(key + 8, index);
    {
      // Inserts a full-size value of zeros and fills it through the window, so an entry takes the
      // same room whatever its count is.
      auto window = freed_tree_.insert_writable(Bytes(key, 16), Bytes(zeros));
      if (!window) return std::unexpected(window.error());
      std::lock_guard f(freed_pages_->lock);
      auto& list = freed_pages_->pages;
      MutBytes mem = window->mem_mut();
      size_t take = std::min(kFreedEntrySlots, list.size());
      // Takes from the end of the list, so that the resize below cuts off exactly what was written
      // without moving the rest.
      size_t start = list.size() - take;
      for (size_t i = 0; i < take; ++i) store_le64(mem.data() + 2 + 8 * i, list[start + i].to_u64());
      store_le16(mem.data(), static_cast<uint16_t>(take));
      list.resize(start);
    }  // the window lets its page go
    ++index;
    // The insert may itself have released pages of the freed-page tree. They join the list before
    // it is tested for empty again, otherwise the last of them would go unrecorded.
    if (include_post) move_post();
  }
}

std::expected<void, StorageError> WriteTransaction::Impl::abort_steps() {
  std::vector<SavepointId> created;
  {
    std::lock_guard g(created_lock_);
    // Copied out and cleared, so that created_lock_ is not held while the deletions below take
    // system_lock_ and deleted_lock_.
    created.assign(created_savepoints_.begin(), created_savepoints_.end());
    created_savepoints_.clear();
  }
  for (SavepointId sid : created) {
    auto r = delete_persistent_savepoint(sid);
    if (!r) {
      // The other refusal of delete_persistent_savepoint is about durability, so a transaction
      // that created savepoints must still have immediate durability when it aborts.
      if (r.error().kind() != SavepointDeleteError::Kind::Storage) vael::fatal("internal error: entered unreachable code");
      return std::unexpected(*r.error().storage_error());
    }
  }
  {
    std::lock_guard g(tables_lock_);
    // The staged roots may point into pages that are about to be discarded, so they are dropped
    // first.
    tables_.clear_pending();
  }
  // If the page store needs recovery, nothing is discarded and the caller gets the earlier I/O
  // failure.
  if (pm_->needs_recovery()) return std::unexpected(StorageError::previous_io());
  pm_->discard_uncommitted();
  return {};
}

std::expected<void, StorageError> WriteTransaction::Impl::abort() {
  completed_ = true;
  return abort_steps();
}

}  // namespace vael::db

namespace vael::db {

WriteTransaction::Impl::SystemTableSpec WriteTransaction::Impl::savepoints_table() {
  return SystemTableSpec{kPersistentSavepointsTable, TypeName::internal(kSavepointIdType),
                         TypeName::internal(kSerializedSavepointType), 8, std::nullopt,
                         TreeTypes{8, std::nullopt, u64_key_compare, false}};
}

WriteTransaction::Impl::SystemTableSpec WriteTransaction::Impl::next_savepoint_table() {
  // The key is zero bytes wide, so the table can hold no more than one row: the next id, stored in
  // 8 bytes.
  return SystemTableSpec{kNextSavepointIdTable, TypeName::internal(kUnitType), TypeName::internal(kSavepointIdType),
                         0, 8, TreeTypes{0, 8, bytes_key_compare, false}};
}

// f runs with system_lock_ held and must not come back here for another system table. A missing
// table is created even when f only reads, so each of the savepoint calls below can add a
// definition.
std::expected<void, StorageError> WriteTransaction::Impl::with_system_table(
    const SystemTableSpec& spec, const std::function<std::expected<void, StorageError>(MutableBtree&)>& f) {
  std::lock_guard g(system_lock_);
  auto def = system_tables_.get_table(spec.name, TableKind::Normal);
  if (!def) return std::unexpected(unexpected_table_error(def.error()));
  std::optional<TreeRoot> root;
  if (*def) {
    const StoredTableDefinition& d = **def;
    if (!(d.key_type == spec.key) || !(d.value_type == spec.value))
      return std::unexpected(
          unexpected_table_error(TableError::type_mismatch(spec.name, d.key_type.name, d.value_type.name)));
    if (d.fixed_key_width != spec.key_width || d.fixed_value_width != spec.value_width)
      return std::unexpected(unexpected_table_error(
          TableError::type_definition_changed(spec.key.name, d.key_alignment, d.fixed_key_width)));
    root = d.root;
    // As in open_table, a root staged earlier in this transaction wins over the one in the
    // definition.
    if (auto p = system_tables_.pending().find(spec.name); p != system_tables_.pending().end()) root = p->second.first;
  } else {
    StoredTableDefinition fresh;
    fresh.key_type = spec.key;
    fresh.value_type = spec.value;
    fresh.fixed_key_width = spec.key_width;
    fresh.fixed_value_width = spec.value_width;
    if (auto r = system_tables_.insert_definition(spec.name, fresh); !r) return r;
  }
  MutableBtree tree(root, pm_, freed_pages_, spec.types);
  auto r = f(tree);
  // Staged even if f failed, because f may have changed the tree before its error; the error still
  // reaches the caller.
  system_tables_.stage_root_update(spec.name, tree.root(), tree.root() ? tree.root()->length : 0);
  return r;
}

std::expected<std::optional<SavepointId>, StorageError> WriteTransaction::Impl::read_next_savepoint_id() {
  std::optional<SavepointId> out;
  auto r = with_system_table(next_savepoint_table(), [&](MutableBtree& t) -> std::expected<void, StorageError> {
    // No root means that no id was ever stored. The result is then empty, which is different from
    // a stored id of 0.
    if (!t.root()) return {};
    auto v = t.get(Bytes());
    if (!v) return std::unexpected(v.error());
    if (!*v) return {};
    if ((*v)->value().size() != 8) return std::unexpected(StorageError::corrupted("Stored next savepoint id is not 8 bytes"));
    out = load_le64((*v)->value().data());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<SavepointId>, StorageError> WriteTransaction::Impl::list_persistent_savepoints() {
  std::vector<SavepointId> out;
  auto r = with_system_table(savepoints_table(), [&](MutableBtree& t) -> std::expected<void, StorageError> {
    if (!t.root()) return {};
    auto it = t.range(RangeBound::unbounded(), RangeBound::unbounded());
    if (!it) return std::unexpected(it.error());
    while (true) {
      auto e = it->next();
      if (!e) return std::unexpected(e.error());
      if (!*e) return {};
      // A key of any other width ends the listing with an error, and the ids gathered so far are
      // not returned.
      if ((*e)->key().size() != 8) return std::unexpected(StorageError::corrupted("Stored savepoint id is not 8 bytes"));
      out.push_back(load_le64((*e)->key().data()));
    }
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::optional<Savepoint>, StorageError> WriteTransaction::Impl::load_persistent_savepoint(SavepointId id) {
  std::optional<Savepoint> out;
  auto r = with_system_table(savepoints_table(), [&](MutableBtree& t) -> std::expected<void, StorageError> {
    if (!t.root()) return {};
    uint8_t key[8];
    store_le64(key, id);
    auto v = t.get(Bytes(key, 8));
    if (!v) return std::unexpected(v.error());
    // An unknown id is not an error: the caller gets an empty result, while bytes that cannot be
    // decoded are reported.
    if (!*v) return {};
    auto s = SerializedSavepoint::decode((*v)->value());
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Removes the row and queues the savepoint for the tracker, which commit tells only once it has
// succeeded. An abort leaves the queue alone, so the savepoint stays registered. The result is
// false when the id has no row.
std::expected<bool, SavepointDeleteError> WriteTransaction::Impl::delete_persistent_savepoint(SavepointId id) {
  if (durability_ != CommitDurability::DurableImmediateSync)
    return std::unexpected(SavepointDeleteError::needs_immediate_durability());
  bool removed = false;
  auto r = with_system_table(savepoints_table(), [&](MutableBtree& t) -> std::expected<void, StorageError> {
    if (!t.root()) return {};
    uint8_t key[8];
    store_le64(key, id);
    auto v = t.remove(Bytes(key, 8));
    if (!v) return std::unexpected(v.error());
    if (!*v) return {};
    // The removed value is decoded for its transaction id, because drop_savepoint must take the
    // reader away from exactly that id.
    auto s = SerializedSavepoint::decode((*v)->value());
    if (!s) return std::unexpected(s.error());
    std::lock_guard g(deleted_lock_);
    deleted_savepoints_.emplace_back(id, s->transaction_id);
    removed = true;
    return {};
  });
  if (!r) return std::unexpected(SavepointDeleteError::storage(r.error()));
  return removed;
}

}  // namespace vael::db
