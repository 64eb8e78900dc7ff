/*
 * Keeps one optional wrapper per container in a table indexed by registry number, backed by a
 * key-value store of encoded entries. Lookups try the table first, then decode the stored entry,
 * and skip the store once all_loaded_ says that the table covers it. Edits go to the decoded state
 * and clear its flushed mark; flush_and_encode later turns unflushed wrappers into stored bytes,
 * so it has to run before the store is exported. The two import paths need an empty store and swap
 * in a new one on failure: decode_state_store leaves wrappers to be made on demand, while
 * load_state_stores builds them all at once.
 */
#include "crdt/state/container_store/container_store.hpp"

#include <mutex>

#include "crdt/state/container_store/kv_locked.hpp"
#include "crdt/state/container_store/wrapper_header.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// Used where the caller has no error to return: bytes that fail to decode at this point end the
// process instead of being taken for a container without state.
[[noreturn]] void stored_entry_broken(const CrdtError& e) {
  vael::fatal("a checked state-store entry failed to decode: " + e.message());
}

SharedBytes key_of(const ContainerID& id) { return SharedBytes(id.encode()); }

}  // namespace

// The new key-value store has no entries, so all_loaded_ can start out true: no stored entry lacks
// a wrapper.
ContainerStore::ContainerStore(SharedArena arena, SharedRemovableRoots removable_roots)
    : arena_(std::move(arena)), kv_(new_state_kv_store()), removable_roots_(std::move(removable_roots)) {}

// Growing fills the gap with empty slots: with 2 slots and index 5 the table becomes 6 long and
// slots 2 to 4 stay empty. The growth may move the wrappers, so pointers from present or
// get_wrapper_mut must not be kept across an insert.
std::optional<ContainerWrapper> ContainerStore::insert_wrapper(ContainerIdx idx, ContainerWrapper w) {
  const std::size_t i = idx.to_index();
  if (i >= wrappers_.size()) wrappers_.resize(i + 1);
  std::optional<ContainerWrapper> old = std::move(wrappers_[i]);
  wrappers_[i] = std::move(w);
  return old;
}

ContainerWrapper* ContainerStore::present(ContainerIdx idx) {
  const std::size_t i = idx.to_index();
  if (i >= wrappers_.size() || !wrappers_[i]) return nullptr;
  // The slot is found by index alone, so a handle with the right index but another kind would
  // reach a foreign state. It is answered as absent instead.
  if (ContainerIdx::kind_code_of(wrappers_[i]->kind()) != idx.kind_code()) return nullptr;
  return &*wrappers_[i];
}

ContainerWrapper* ContainerStore::peek_wrapper(ContainerIdx idx) { return present(idx); }

// Handles are rebuilt from the slot number and the wrapper's own kind, since the table stores no
// handle.
std::vector<ContainerIdx> ContainerStore::wrapped_containers() const {
  std::vector<ContainerIdx> out;
  for (std::size_t i = 0; i < wrappers_.size(); ++i)
    if (wrappers_[i]) out.push_back(ContainerIdx::from_index_and_type(std::uint32_t(i), wrappers_[i]->kind()));
  return out;
}

std::size_t ContainerStore::wrapper_count() const {
  std::size_t n = 0;
  for (const auto& w : wrappers_) n += w.has_value();
  return n;
}

ContainerID ContainerStore::id_of(ContainerIdx idx) const {
  auto id = arena_.get_container_id(idx);
  if (!id) vael::fatal("InternalError: a container index is not registered");
  return std::move(*id);
}

std::optional<ContainerWrapper> ContainerStore::load_from_kv(ContainerIdx idx) {
  auto bytes = get_locked(kv_, id_of(idx).encode());
  if (!bytes) return std::nullopt;
  auto w = ContainerWrapper::new_from_bytes(std::move(*bytes));
  // A missing entry is an ordinary answer, but an entry whose header does not read is fatal, so
  // callers need to handle only "none".
  if (!w) stored_entry_broken(w.error());
  return std::move(*w);
}

ContainerWrapper* ContainerStore::get_wrapper_mut(ContainerIdx idx) {
  if (ContainerWrapper* w = present(idx)) return w;
  // With everything loaded, an empty slot already proves that there is no state, which saves a
  // store lookup.
  if (all_loaded_) {
    id_of(idx);  // the index must be registered all the same
    return nullptr;
  }
  auto w = load_from_kv(idx);
  if (!w) return nullptr;
  insert_wrapper(idx, std::move(*w));
  // Looked up again rather than taken from the local wrapper, which was moved into the table.
  return present(idx);
}

void ContainerStore::create_empty(ContainerIdx idx) {
  insert_wrapper(idx, ContainerWrapper::new_live(ContainerState::new_empty(idx), arena_));
}

ContainerIdx ContainerStore::get_or_create_wrapper(const ContainerID& id) {
  ContainerIdx idx = arena_.register_container(id);
  get_or_create_wrapper(idx);
  return idx;
}

void ContainerStore::get_or_create_wrapper(ContainerIdx idx) {
  if (present(idx)) return;
  // The store is asked before an empty state is made; otherwise the new unflushed wrapper would
  // overwrite the stored content at the next flush.
  if (!all_loaded_) {
    if (auto w = load_from_kv(idx)) {
      insert_wrapper(idx, std::move(*w));
      return;
    }
  }
  create_empty(idx);
}

ContainerState& ContainerStore::get_or_create_state_mut(ContainerIdx idx) {
  get_or_create_wrapper(idx);
  ContainerWrapper* w = present(idx);
  if (!w) vael::fatal("a container's wrapper vanished after it was created");
  // Decoding has to come before the flushed mark is cleared: ContainerWrapper::encode ends the
  // process on a wrapper that is both lazy and unflushed.
  if (auto r = w->decode_state(idx); !r) stored_entry_broken(r.error());
  ContainerState* s = w->state();
  if (!s) vael::fatal("ContainerWrapper state should be decoded");
  w->set_flushed(false);
  return *s;
}

bool ContainerStore::contains(const ContainerID& id) {
  // An id without an index in the arena may still have a stored entry, so it falls through to the
  // key lookup.
  if (auto idx = arena_.id_to_idx(id); idx && present(*idx)) return true;
  if (all_loaded_) return false;
  return contains_key_locked(kv_, id.encode());
}

// f may run on a local wrapper that is dropped or moved right afterwards, so its result must not
// point into the wrapper. Unlike get_wrapper_mut, an index without a wrapper simply answers none
// once everything is loaded, with no registration check.
template <class F>
auto ContainerStore::with_loaded(ContainerIdx idx, F&& f)
    -> std::optional<decltype(f(std::declval<ContainerWrapper&>()))> {
  if (ContainerWrapper* w = present(idx)) return f(*w);
  if (all_loaded_) return std::nullopt;
  auto w = load_from_kv(idx);
  if (!w) return std::nullopt;
  auto r = f(*w);
  // Keep the wrapper only when the read left work in it worth keeping.
  if (w->is_decoded() || w->lazy()->decoded_value) insert_wrapper(idx, std::move(*w));
  return r;
}

std::optional<RuvoValue> ContainerStore::with_value(ContainerIdx idx) {
  return with_loaded(idx, [&](ContainerWrapper& w) { return w.get_value(idx); });
}

std::optional<RuvoValue> ContainerStore::with_map_state(ContainerIdx idx, std::string_view key) {
  // The result is nested: the outer level says whether the container has a state, the inner one
  // whether the key has a value. Both kinds of absence are folded into one none.
  auto v = with_loaded(idx, [&](ContainerWrapper& w) { return w.get_map_value(idx, key); });
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::optional<std::uint64_t>> ContainerStore::with_text_state(ContainerIdx idx) {
  return with_loaded(idx, [&](ContainerWrapper& w) { return w.text_len_unicode(idx); });
}

void ContainerStore::load_all_from_kv() {
  if (all_loaded_) return;
  auto entries = scan_locked(kv_);
  std::vector<ContainerIdx> idxs;
  idxs.reserve(entries.size());
  // All ids are registered in one pass over the registry, and idxs[i] stays paired with entries[i]
  // for the loop below.
  arena_.with_registry_mut([&](ContainerRegistry& reg) {
    for (const auto& [key, value] : entries) {
      auto id = ContainerID::decode(key.span());
      if (!id) stored_entry_broken(CrdtError::decode_error("Decode container id failed"));
      idxs.push_back(reg.register_container(*id));
    }
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A wrapper in memory may carry edits the stored bytes lack.
    if (present(idxs[i])) continue;
    auto w = ContainerWrapper::new_from_bytes(std::move(entries[i].second));
    if (!w) stored_entry_broken(w.error());
    insert_wrapper(idxs[i], std::move(*w));
  }
  all_loaded_ = true;
}

CrdtError ContainerStore::reset_kv(CrdtError e) {
  // Replaces the store object instead of erasing entries, so holders of the old shared pointer
  // keep what they had. The error is passed through so that callers can reset and return in one
  // expression.
  kv_ = new_state_kv_store();
  return e;
}

std::expected<std::optional<Frontiers>, CrdtError> ContainerStore::import_part(SharedBytes bytes) {
  if (auto r = import_locked(kv_, std::move(bytes)); !r) return std::unexpected(CrdtError::decode_error(r.error()));
  std::optional<Frontiers> frontiers;
  // Removing an absent key would still leave a deletion marker, and an
  // untouched store could then no longer be exported as the very bytes it
  // was imported from.
  if (!contains_key_locked(kv_, frontiers_key())) return frontiers;
  if (auto fr = remove_locked(kv_, frontiers_key())) {
    auto f = Frontiers::decode(fr->span());
    if (!f) return std::unexpected(f.error());
    frontiers = std::move(*f);
  }
  return frontiers;
}

std::expected<void, CrdtError> ContainerStore::check_entries(LoadCheck check) {
  if (check == LoadCheck::Off) return {};
  // Stops at the first entry that fails, and returns that entry's error.
  for (const auto& [key, value] : scan_locked(kv_))
    if (auto r = check_stored_entry(key.span(), value); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::optional<Frontiers>, CrdtError> ContainerStore::decode_state_store(SharedBytes bytes,
                                                                                     LoadCheck check) {
  if (!is_empty_locked(kv_)) vael::fatal("assertion failed: self.kv.is_empty()");
  auto frontiers = import_part(std::move(bytes));
  if (!frontiers) return std::unexpected(reset_kv(frontiers.error()));
  if (auto r = check_entries(check); !r) return std::unexpected(reset_kv(r.error()));

  // The resolver owns a share of the key-value store and does not capture this, so it stays valid
  // when the ContainerStore is moved. It reads just the entry's header to find a parent, without
  // making a wrapper. It is installed only after the import and the check have succeeded.
  SharedKvStore kv = kv_;
  arena_.set_parent_resolver(std::make_shared<const ParentResolver>(
      [kv](const ContainerID& id) -> std::optional<ContainerID> {
        auto bytes = get_locked(kv, id.encode());
        if (!bytes) return std::nullopt;
        auto h = read_wrapper_header(bytes->span());
        if (!h) stored_entry_broken(h.error());
        return std::move(h->header.parent);
      }));
  // Wrappers made before the import do not belong to the new entries. Clearing the flag sends
  // later lookups to the store again.
  wrappers_.clear();
  all_loaded_ = false;
  return frontiers;
}

std::expected<void, CrdtError> ContainerStore::load_state_stores(std::span<const SharedBytes> parts, LoadCheck check) {
  if (!is_empty_locked(kv_)) vael::fatal("assertion failed: self.kv.is_empty()");
  for (const SharedBytes& part : parts) {
    if (part.empty()) continue;
    if (auto r = import_part(part); !r) return std::unexpected(reset_kv(r.error()));
  }
  if (auto r = check_entries(check); !r) return std::unexpected(reset_kv(r.error()));
  auto entries = scan_locked(kv_);
  // Everything is decoded into this local list first, so a failure can still return before the
  // arena or the wrapper table has been touched.
  std::vector<std::pair<ContainerID, ContainerWrapper>> loaded;
  loaded.reserve(entries.size());
  for (auto& [key, value] : entries) {
    auto id = ContainerID::decode(key.span());
    if (!id) return std::unexpected(reset_kv(CrdtError::decode_error("Decode container id failed")));
    auto w = ContainerWrapper::new_from_bytes(std::move(value));
    if (!w) return std::unexpected(reset_kv(w.error()));
    loaded.emplace_back(std::move(*id), std::move(*w));
  }
  std::vector<ContainerIdx> idxs;
  idxs.reserve(loaded.size());
  arena_.with_registry_mut([&](ContainerRegistry& reg) {
    for (const auto& [id, w] : loaded) {
      const ContainerIdx idx = reg.register_container(id);
      // The parent may come later in the scan or have no entry at all, so it is registered here to
      // have an index to link to. This has to happen before the wrappers are moved out of the list
      // below.
      if (w.parent()) reg.set_parent(idx, reg.register_container(*w.parent()));
      idxs.push_back(idx);
    }
  });
  wrappers_.clear();
  for (std::size_t i = 0; i < loaded.size(); ++i) insert_wrapper(idxs[i], std::move(loaded[i].second));
  all_loaded_ = true;
  return {};
}

// Works in two steps: the first collects removals and encoded entries while walking the table, the
// second applies them to the store. A removed root keeps its wrapper in memory, marked flushed, so
// it is written again only after another edit.
void ContainerStore::flush_and_encode() {
  std::vector<SharedBytes> removals;
  std::vector<std::pair<SharedBytes, SharedBytes>> writes;
  {
    std::lock_guard lock(removable_roots_->mutex);
    const auto& roots = removable_roots_->ids;
    for (std::size_t i = 0; i < wrappers_.size(); ++i) {
      if (!wrappers_[i]) continue;
      ContainerWrapper& w = *wrappers_[i];
      // Most wrappers of a loaded note are untouched: skip them before the
      // registry lookup.
      if (w.flushed() && roots.empty()) continue;
      const ContainerID id = id_of(ContainerIdx::from_index_and_type(std::uint32_t(i), w.kind()));
      if (id.is_root() && !roots.empty() && roots.count(id)) {
        // An unread lazy value answers none and is not decoded just to find out, so such a root
        // keeps its entry. This test comes before the flushed test below because a wrapper without
        // edits can still have an entry to drop.
        if (auto empty = w.known_value_is_empty(); empty && *empty) {
          removals.push_back(key_of(id));
          w.set_flushed(true);
          continue;
        }
      }
      if (w.flushed()) continue;
      writes.emplace_back(key_of(id), w.encode());
      w.set_flushed(true);
    }
  }
  for (const auto& k : removals) remove_locked(kv_, k.span());
  if (writes.empty()) return;
  // A single lock covers the whole batch of writes.
  std::lock_guard lock(kv_->mutex);
  for (auto& [k, v] : writes) kv_->store->set(k.span(), std::move(v));
}

std::vector<std::pair<ContainerIdx, Diff>> ContainerStore::full_state_diffs(const StateDoc& doc) {
  std::vector<std::pair<ContainerIdx, Diff>> out;
  for (std::size_t i = 0; i < wrappers_.size(); ++i) {
    if (!wrappers_[i]) continue;
    ContainerWrapper& w = *wrappers_[i];
    const ContainerIdx idx = ContainerIdx::from_index_and_type(std::uint32_t(i), w.kind());
    // Lazy wrappers are decoded first, which makes the state() pointer used below non-null and
    // allows the flushed mark to be cleared.
    if (auto r = w.decode_state(idx); !r) stored_entry_broken(r.error());
    w.set_flushed(false);
    out.emplace_back(idx, w.state()->full_diff(doc));
  }
  return out;
}

// An index listed twice gives its id twice, and containers without a state are left out, so
// positions in the result need not match those in the input.
std::vector<ContainerID> ContainerStore::load_containers_by_idx(std::span<const ContainerIdx> idxs) {
  std::vector<ContainerID> out;
  for (ContainerIdx idx : idxs) {
    ContainerID id = id_of(idx);
    if (contains(id)) out.push_back(std::move(id));
  }
  return out;
}

}  // namespace vael::crdt
