#include "db/db.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "db/page_store/new_file.hpp"
#include "db/page_store/page_manager.hpp"
#include "db/transaction_impl.hpp"
#include "db/tree_store/allocator_state.hpp"
#include "db/tree_store/multimap_table.hpp"
#include "db/tree_store/tree_verifier.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::db {

static_assert(kMinFileBytes == kDbHeaderSize);

namespace {
constexpr std::string_view kLogTarget = "vael_db";

DatabaseOpenError invalid_data() {
  return DatabaseOpenError::storage(StorageError::io(IoError::make(IoError::Kind::InvalidData, "invalid data")));
}
DatabaseOpenError storage(StorageError e) { return DatabaseOpenError::storage(std::move(e)); }

// Marks every page of a catalogue and of each table in it allocated.
[[nodiscard]] // `skip`: a table whose pages are left free (a damaged saved allocator
// state, whose definition the first commit after the repair drops).
// `reached`: the pages the verification saw, taken in place of a second walk.
std::expected<void, StorageError> mark_table_pages(const std::shared_ptr<PageManager>& pm, const TreeRoot& catalogue,
                                                   std::string_view skip, const ReachedTrees& reached) {
  auto mark = [&](const PagePath& p) {
    pm->mark_page_allocated(p.back());
    return std::expected<void, StorageError>{};
  };
  auto mark_tree = [&](PageAddress root, const TreeTypes& t) -> std::expected<void, StorageError> {
    if (const TreePages* seen = reached.find(root, t)) {
      if (seen->too_deep) return std::unexpected(tree_too_deep());
      pm->mark_pages_allocated(seen->pages);
      return {};
    }
    PagePath path;
    return visit_tree_pages(*pm, root, t, path, mark);
  };
  if (auto r = mark_tree(catalogue.root, TreeTypes::str_table()); !r) return r;
  auto tables = list_tables(pm, catalogue);
  if (!tables) return std::unexpected(tables.error());
  for (auto& [name, def] : *tables) {
    if (!def.root || (!skip.empty() && name == skip)) continue;
    TreeTypes t = types_of(def);
    if (def.kind == TableKind::Multimap) {
      if (auto r = MultimapTable::visit_all_pages(*pm, def.root->root, t, mark); !r) return r;
    } else {
      if (auto r = mark_tree(def.root->root, t); !r) return r;
    }
  }
  return {};
}

[[nodiscard]] std::expected<bool, StorageError> verify_primary(const std::shared_ptr<PageManager>& pm, std::string_view skip,
                                                               ReachedTrees& reached) {
  reached.clear();
  auto data = verify_catalogue(pm, pm->data_root(), {}, &reached);
  if (!data || !*data) return data;
  auto system = verify_catalogue(pm, pm->system_root(), skip, &reached);
  if (!system || !*system) return system;
  return verify_tree_in_file_order(*pm, pm->freed_root(), freed_tree_types(), nullptr);
}
}  // namespace

std::expected<std::array<std::optional<TreeRoot>, 3>, DatabaseOpenError> Database::repair(
    const std::shared_ptr<PageManager>& pm, const RepairCallback& callback, OpenReport& report) {
  auto call = [&](double p) {
    RepairProgress progress{p, false};
    callback(progress);
    return !progress.aborted;
  };
  std::string_view skip = report.allocator_state_dropped ? std::string_view(kAllocatorStateTable) : std::string_view();
  ReachedTrees reached;
  auto ok = verify_primary(pm, skip, reached);
  if (!ok) return std::unexpected(storage(ok.error()));
  if (!*ok) {
    if (pm->two_phase_flag())
      return std::unexpected(storage(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    if (!call(0.3)) return std::unexpected(DatabaseOpenError::repair_aborted());
    TransactionId given_up = pm->committed_transaction_id();
    pm->swap_primary_in_memory();
    pm->storage().invalidate_cache_all();
    ok = verify_primary(pm, skip, reached);
    if (!ok) return std::unexpected(storage(ok.error()));
    if (!*ok) return std::unexpected(storage(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
    // Whatever that commit held is lost: say so, never fall back silently.
    VAEL_WARN(kLogTarget, "newest commit is damaged; opened the previous commit instead",
              {"commit_given_up", given_up.value}, {"commit_opened", pm->committed_transaction_id().value});
    report.commit_given_up = given_up;
  }
  if (!call(0.6)) return std::unexpected(DatabaseOpenError::repair_aborted());
  pm->reset_allocator_state();
  if (auto root = pm->data_root()) {
    if (auto r = mark_table_pages(pm, *root, {}, reached); !r) return std::unexpected(storage(r.error()));
  }
  if (auto root = pm->freed_root()) {
    auto it = TreePageIter::make(pm, root->root, freed_tree_types());
    if (!it) return std::unexpected(storage(it.error()));
    while (true) {
      auto a = it->next();
      if (!a) return std::unexpected(storage(a.error()));
      if (!*a) break;
      pm->mark_page_allocated(**a);
    }
    auto entries = RangeIter::make(pm, root, freed_tree_types(), PageHint::None, RangeBound::unbounded(),
                                   RangeBound::unbounded());
    if (!entries) return std::unexpected(storage(entries.error()));
    while (true) {
      auto e = entries->next();
      if (!e) return std::unexpected(storage(e.error()));
      if (!*e) break;
      Bytes v = (*e)->value();
      if (v.size() < 2 || v.size() < 2 + 8ull * load_le16(v.data()))
        return std::unexpected(storage(StorageError::corrupted("Freed-page entry shorter than its count")));
      for (size_t i = 0; i < load_le16(v.data()); ++i) pm->mark_page_allocated(PageAddress::from_u64(load_le64(v.data() + 2 + 8 * i)));
    }
  }
  if (!call(0.9)) return std::unexpected(DatabaseOpenError::repair_aborted());
  if (auto root = pm->system_root()) {
    if (auto r = mark_table_pages(pm, *root, skip, reached); !r) return std::unexpected(storage(r.error()));
  }
  if (auto r = pm->finish_repair(); !r) return std::unexpected(storage(r.error()));
  pm->storage().invalidate_cache_all();
  return std::array<std::optional<TreeRoot>, 3>{pm->data_root(), pm->system_root(), pm->freed_root()};
}

std::expected<std::optional<Btree>, StorageError> Database::allocator_state_table(
    const std::shared_ptr<PageManager>& pm) {
  if (!pm->two_phase_flag()) return std::nullopt;
  auto system = pm->system_root();
  if (!system) return std::nullopt;
  auto catalogue = Btree::make(system, PageHint::None, pm, TreeTypes::str_table());
  if (!catalogue) return std::unexpected(catalogue.error());
  auto name = Bytes(reinterpret_cast<const uint8_t*>(kAllocatorStateTable.data()), kAllocatorStateTable.size());
  auto entry = catalogue->get(name);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::nullopt;
  auto def = StoredTableDefinition::from_bytes((*entry)->value());
  if (!def) return std::unexpected(def.error());
  if (auto c = def->check_kind(TableKind::Normal, kAllocatorStateTable); !c)
    return std::unexpected(unexpected_table_error(c.error()));
  if (!(def->key_type == TypeName::internal(kAllocatorStateKeyType)) || !(def->value_type == TypeName::byte_slice()))
    return std::unexpected(unexpected_table_error(
        TableError::type_mismatch(kAllocatorStateTable, def->key_type.name, def->value_type.name)));
  if (def->fixed_key_width != std::optional<uint32_t>(5) || def->fixed_value_width)
    return std::unexpected(unexpected_table_error(
        TableError::type_definition_changed(kAllocatorStateKeyType, def->key_alignment, def->fixed_key_width)));
  if (!def->root) return std::nullopt;
  auto tree = Btree::make(def->root, PageHint::None, pm, allocator_state_types());
  if (!tree) return std::unexpected(tree.error());
  auto valid = is_valid_allocator_state(*tree, pm->committed_transaction_id());
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return std::nullopt;
  return std::move(*tree);
}

namespace {

// The magic number, then the header's own fields against the requested page
// size and the file's length `len`.
[[nodiscard]] std::expected<std::pair<FileHeader, HeaderRepairInfo>, DatabaseOpenError> check_header(const CachedFile& file,
                                                                                       uint64_t page_size,
                                                                                       uint64_t len) {
  if (len < kMagicNumber.size()) return std::unexpected(invalid_data());
  auto magic = file.read_direct(0, kMagicNumber.size());
  if (!magic) return std::unexpected(storage(magic.error()));
  if (!std::equal(kMagicNumber.begin(), kMagicNumber.end(), magic->begin())) return std::unexpected(invalid_data());
  auto raw = file.read_direct(0, kDbHeaderSize);
  if (!raw) return std::unexpected(storage(raw.error()));
  auto parsed = FileHeader::from_bytes(*raw);
  if (!parsed) return std::unexpected(parsed.error());
  const FileHeader& header = parsed->first;
  auto corrupted = [](const char* what, std::source_location where = std::source_location::current()) {
    return std::unexpected(storage(StorageError::corrupted(what, where)));
  };
  if (header.page_size != page_size) return corrupted("File page size differs from the requested page size");
  if (header.region_max_data_pages == 0 || header.region_max_data_pages > (1u << 20) ||
      header.region_header_pages == 0 ||
      header.region_header_pages != region_header_pages_for(header.page_size, header.region_max_data_pages))
    return corrupted("File header has an invalid region geometry");
  if (header.num_full_regions == 0 && header.trailing_region_data_pages == 0)
    return corrupted("File header has no regions");
  if (header.trailing_region_data_pages >= header.region_max_data_pages)
    return corrupted("File header has an invalid trailing region");
  return std::move(*parsed);
}

std::string shorter_than_layout(uint64_t len, uint64_t layout_len) {
  return fmt::format("File is shorter than its header's layout: {} bytes of {}", len, layout_len);
}

// Before a repair: the layout the file's length allows, the commit slot to
// trust, and recovery_required set. On disk too, unless `in_memory`: a file
// shorter than its header's layout is left as it is until the repair has
// found a commit whole within it.
[[nodiscard]] std::expected<void, StorageError> prepare_repair(CachedFile& file, FileHeader& header, const HeaderRepairInfo& info,
                                                 uint64_t len, bool in_memory) {
  const uint64_t header_len = header.layout().len();
  if (len < uint64_t(header.page_size) + uint64_t(header.region_header_pages + 1) * header.page_size)
    return std::unexpected(StorageError::corrupted(
        len < header_len ? shorter_than_layout(len, header_len) : std::string("File too short for one region")));
  FileLayout layout =
      FileLayout::recalculate(len, header.region_header_pages, header.region_max_data_pages, header.page_size);
  header.set_layout(layout);
  if (auto r = header.pick_primary_for_repair(info); !r) return std::unexpected(r.error());
  header.recovery_required = true;
  if (in_memory) return {};
  if (layout.len() != len) {
    if (auto r = file.resize(layout.len()); !r) return r;
  }
  if (auto r = PageManager::write_header(file, header, true); !r) return r;
  return file.flush_and_sync(false);
}

}  // namespace

std::expected<OpenReport, DatabaseOpenError> Database::recover(const std::shared_ptr<PageManager>& pm,
                                                               const RepairCallback& callback) {
  OpenReport report;
  // The saved state is only a shortcut: when it cannot be read or is
  // damaged, the full repair rebuilds what it would have given.
  auto dropped = [&](const StorageError& e) {
    VAEL_WARN(kLogTarget, "saved allocator state is damaged; running the full repair", {"error", e.message()});
    report.allocator_state_dropped = true;
  };
  auto saved = allocator_state_table(pm);
  if (!saved) {
    if (saved.error().kind() != StorageError::Kind::Corrupted) return std::unexpected(storage(saved.error()));
    dropped(saved.error());
  } else if (*saved) {
    auto r = load_allocator_state(*pm, **saved);
    if (r) return report;
    if (r.error().kind() != StorageError::Kind::Corrupted) return std::unexpected(storage(r.error()));
    dropped(r.error());
  }
  pm->storage().invalidate_cache_all();
  RepairProgress progress{0.0, false};
  callback(progress);
  if (progress.aborted) return std::unexpected(DatabaseOpenError::repair_aborted());
  auto roots = repair(pm, callback, report);
  if (!roots) return std::unexpected(roots.error());
  TransactionId next{pm->committed_transaction_id().value + 1};
  if (auto r = pm->commit((*roots)[0], (*roots)[1], (*roots)[2], next, false, true); !r)
    return std::unexpected(storage(r.error()));
  return report;
}

std::expected<void, StorageError> Database::register_savepoints() {
  // Each stored savepoint holds back the pages of its transaction; they are
  // read inside one write transaction that is aborted again.
  auto w = begin_write();
  if (!w) return std::unexpected(w.error().storage_error());
  auto next = (*w)->read_next_savepoint_id();
  if (!next) return std::unexpected(next.error());
  if (*next) tracker_->set_next_savepoint_id(**next);
  auto ids = (*w)->list_persistent_savepoints();
  if (!ids) return std::unexpected(ids.error());
  for (SavepointId id : *ids) {
    auto sp = (*w)->load_persistent_savepoint(id);
    if (!sp) return std::unexpected(sp.error());
    if (*sp) tracker_->add_persistent_savepoint((*sp)->id, (*sp)->transaction_id);
  }
  return (*w)->abort();
}

std::expected<std::unique_ptr<Database>, DatabaseOpenError> Database::open(std::unique_ptr<DatabaseBackend> backend,
                                                                           DatabaseSettings s) {
  uint64_t page_size = s.page_size;
  if (!std::has_single_bit(page_size) || page_size < kDbHeaderSize || page_size >= (1ull << 32))
    vael::fatal("assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  uint64_t region_size = std::min(page_size << 20, s.region_size.value_or(1ull << 32));
  if (!std::has_single_bit(region_size)) vael::fatal("assertion failed: region_size.is_power_of_two()");
  auto file = std::make_unique<CachedFile>(std::move(backend), page_size, s.max_read_cache_bytes,
                                           s.max_write_buffer_bytes);
  auto len = file->raw_file_len();
  if (!len) return std::unexpected(storage(len.error()));
  if (*len == 0) {
    if (!s.create_if_empty) return std::unexpected(invalid_data());
    if (auto r = initialise_file(*file, page_size, region_size); !r) return std::unexpected(storage(r.error()));
    len = file->raw_file_len();
    if (!len) return std::unexpected(storage(len.error()));
  }
  auto checked = check_header(*file, page_size, *len);
  if (!checked) return std::unexpected(checked.error());
  auto [header, info] = *checked;
  // A file shorter than its header's layout is a growth whose length did not
  // reach the disk before the header did (as engines before this one could
  // leave it): the commit whole within what is there is opened, as after any
  // crash; pages past the end count as damaged.
  const uint64_t header_len = header.layout().len();
  const bool short_file = header_len > *len;
  // A clean header over a longer file (a crash while it grew), or whose
  // primary slot is damaged, is repaired as after a crash.
  bool needs_recovery = header.recovery_required || header_len != *len || info.primary_corrupted;
  if (needs_recovery) {
    if (auto r = prepare_repair(*file, header, info, *len, short_file); !r) return std::unexpected(storage(r.error()));
  }
  auto alloc = RegionAllocators::load(header, *file);
  if (!alloc) return std::unexpected(storage(alloc.error()));
  auto pm = std::make_shared<PageManager>(std::move(file), header, std::move(*alloc), needs_recovery);
  OpenReport report;
  if (needs_recovery) {
    auto r = recover(pm, s.repair_callback);
    if (!r) {
      if (short_file && r.error().storage_error() && r.error().storage_error()->kind() == StorageError::Kind::Corrupted)
        return std::unexpected(storage(StorageError::corrupted(
            shorter_than_layout(*len, header_len) + ", and no commit is whole within it")));
      return std::unexpected(r.error());
    }
    report = *r;
    // A file that ends inside a page (or a region header) is cut to its layout
    // once a commit is known to lie within that.
    if (auto layout_len = pm->layout().len(); layout_len < *len) {
      if (auto t = pm->storage().resize(layout_len); !t) return std::unexpected(storage(t.error()));
    }
  }
  if (auto r = pm->mark_recovery_required(); !r) return std::unexpected(storage(r.error()));
  pm->set_close_on_release(true);
  auto tracker = std::make_shared<TransactionTracker>(pm->committed_transaction_id());
  std::unique_ptr<Database> db(new Database(pm, tracker));
  db->report_ = report;
  if (report.allocator_state_dropped) {
    auto w = db->begin_write();
    if (!w) return std::unexpected(storage(w.error().storage_error()));
    (*w)->forget_saved_allocator_state();
    if (auto r = (*w)->commit(); !r) return std::unexpected(storage(r.error().storage_error()));
  }
  if (auto r = db->register_savepoints(); !r) return std::unexpected(storage(r.error()));
  return db;
}

std::expected<std::unique_ptr<Database>, DatabaseOpenError> Database::create(const std::string& path) {
  auto file = lock_file(path);
  if (!file) return std::unexpected(file.error());
  return open(std::move(*file));
}

std::expected<std::unique_ptr<FileBackend>, DatabaseOpenError> Database::lock_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(storage(
        StorageError::io(IoError::make(IoError::Kind::InvalidInput, "file name contained an unexpected NUL byte"))));
  int fd;
  do {
    // 0600: the note store holds the device's secret key.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(storage(StorageError::io(IoError::from_errno(errno))));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(DatabaseOpenError::already_open());
    return std::unexpected(storage(StorageError::io(IoError::from_errno(err))));
  }
  return std::make_unique<FileBackend>(fd);
}

Database::Database(std::shared_ptr<PageManager> pm, std::shared_ptr<TransactionTracker> tracker)
    : pm_(std::move(pm)), tracker_(std::move(tracker)), state_(std::make_shared<DatabaseState>()) {}

Database::~Database() {
  // The closing commit: empty, two-phase and saving the allocator state, so
  // that an open after a crash past this point needs only the quick repair.
  // Nothing can be returned from here; a failure only costs the next open
  // a full repair, so it is logged and the close goes on.
  //
  // A failure left behind is rolled back first, and so is a failed closing
  // commit: the clean close writes the allocator state, which must be that
  // of the newest commit, and no header of a failed commit may stay on disk.
  // When the roll back fails the file stays marked for repair.
  auto rolled_back = [&] {
    if (!failure_left()) return true;
    TransactionId id = tracker_->acquire_writer();
    auto r = roll_back();
    tracker_->release_writer(id);
    return r.has_value();
  };
  if (!rolled_back()) return;
  auto saved = allocator_state_table(pm_);
  if (!saved) {
    VAEL_WARN(kLogTarget, "closing commit skipped: the saved allocator state is unreadable",
              {"error", saved.error().message()});
    return;
  }
  if (*saved) return;
  auto w = begin_write();
  if (!w) {
    VAEL_WARN(kLogTarget, "closing commit skipped", {"error", w.error().message()});
    return;
  }
  (*w)->set_quick_repair(true);
  if (auto r = (*w)->commit(); !r) {
    VAEL_WARN(kLogTarget, "closing commit failed", {"error", r.error().message()});
    w->reset();
    (void)rolled_back();
  }
}

std::expected<ZeroedFreePages, StorageError> Database::zero_free_pages(
    std::chrono::steady_clock::time_point deadline) const {
  ZeroedFreePages out;
  // Pages freed by the newest commit are released only by a later commit
  // that no reader of an older one holds back.
  out.held_back = !tracker_->wait_for_readers_before(pm_->committed_transaction_id(), deadline);
  auto w = begin_write();
  if (!w) return std::unexpected(w.error().storage_error());
  if (auto c = (*w)->commit(); !c) return std::unexpected(c.error().storage_error());
  auto bytes = pm_->zero_free_pages();
  if (!bytes) return std::unexpected(bytes.error());
  out.bytes = *bytes;
  return out;
}

std::expected<ReadTransaction, BeginTransactionError> Database::begin_read() const {
  // Reads of committed pages stay sound after a failed write, but the
  // poisoned file refuses them: when no writer is live, roll back here too.
  if (pm_->storage().io_failed()) {
    if (auto id = tracker_->try_acquire_writer()) {
      (void)roll_back();  // on failure the read goes on with what is cached
      tracker_->release_writer(*id);
    }
  }
  TransactionId id = tracker_->locked([&] {
    TransactionId committed = pm_->committed_transaction_id();
    tracker_->add_reader_locked(committed);
    return committed;
  });
  auto guard = std::make_shared<TrackedTransaction>(id, tracker_, false);
  auto tree = Btree::make(pm_->data_root(), PageHint::Clean, pm_, TreeTypes::str_table(), guard);
  if (!tree) return std::unexpected(BeginTransactionError::storage(tree.error()));
  return ReadTransaction(pm_, std::move(guard), std::move(*tree));
}

bool Database::failure_left() const {
  {
    std::lock_guard g(state_->lock);
    if (state_->failed_commit) return true;
  }
  return pm_->storage().io_failed() || pm_->needs_recovery();
}

std::expected<void, StorageError> Database::roll_back() const {
  if (!failure_left()) return {};
  std::optional<StorageError> failed;
  {
    std::lock_guard g(state_->lock);
    failed = state_->failed_commit;
  }
  auto r = pm_->roll_back();
  if (!r) {
    VAEL_WARN(kLogTarget, "roll back after a failed write did not succeed; writes are refused until one does",
              {"error", r.error().message()});
    return r;
  }
  VAEL_INFO(kLogTarget, "rolled back to the newest commit after a failed write",
            {"commit", pm_->committed_transaction_id().value},
            {"failure", failed ? failed->message() : std::string("I/O error")});
  std::lock_guard g(state_->lock);
  state_->failed_commit.reset();
  return {};
}

std::expected<std::unique_ptr<WriteTransaction>, BeginTransactionError> Database::begin_write() const {
  return begin_write_as(tracker_->acquire_writer());
}

std::expected<std::unique_ptr<WriteTransaction>, BeginTransactionError> Database::try_begin_write() const {
  auto id = tracker_->try_acquire_writer();
  if (!id) return std::unique_ptr<WriteTransaction>();
  return begin_write_as(*id);
}

std::expected<std::unique_ptr<WriteTransaction>, BeginTransactionError> Database::begin_write_as(TransactionId id) const {
  // With the write slot held nothing else writes: a failure left behind by
  // the last writer (or a reader) is rolled back before this one starts.
  if (auto r = roll_back(); !r) {
    tracker_->release_writer(id);
    return std::unexpected(BeginTransactionError::storage(r.error()));
  }
  return std::make_unique<WriteTransaction::Impl>(id, tracker_, pm_, state_);
}

}  // namespace vael::db
