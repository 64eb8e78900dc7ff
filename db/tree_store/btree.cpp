/*
 * Looks up, verifies and changes B-trees in which a page's checksum is kept by its parent branch,
 * or by TreeRoot for the root. A Btree holds its root page and may remember pages it has read in
 * two memos, one for branches and one for leaves, so that repeated lookups skip the page manager.
 * MutableBtree passes its changes to a BtreeMutator under the lock of a shared freed-page list.
 * Before a commit can rely on the tree, finalize_dirty_checksums has to hash the uncommitted pages
 * from the leaves up and store the results in their parents.
 */
#include "db/tree_store/btree.hpp"

#include "db/tree_store/btree_mutator.hpp"
#include "platform/base/error.hpp"

namespace vael::db {

namespace {
// Leaves one read handle keeps. A handle that reads more than this from a
// larger tree stops probing its leaf memo: a second cold table per read
// would cost more than the shared cache's path.
constexpr uint64_t kLeafMemoBytes = 32 << 20;
}  // namespace

std::expected<Btree, StorageError> Btree::make(std::optional<TreeRoot> root, PageHint hint,
                                               std::shared_ptr<PageManager> pm, TreeTypes types,
                                               std::shared_ptr<void> owner) {
  Btree b;
  b.root_ = root;
  b.pm_ = std::move(pm);
  b.types_ = types;
  b.hint_ = hint;
  b.owner_ = std::move(owner);
  if (root) {
    auto page = read_tree_page(*b.pm_, root->root, root->checksum, hint, types);
    if (!page) return std::unexpected(page.error());
    b.root_page_ = std::move(*page);
    // A tree whose root is a leaf needs no memo, as root_page_ already holds all of it. Handles
    // with another hint get none either: MutableBtree reads with None, and its pages can still be
    // rewritten in place.
    if (hint == PageHint::Clean && b.root_page_->mem()[0] == kBranchPage) {
      b.memo_ = std::make_shared<PageMemo>();
      b.leaf_memo_ = std::make_shared<PageMemo>(kLeafMemoBytes);
    }
  }
  return b;
}

// One table is published from the start, so remember can rely on tables_.back().
PageMemo::PageMemo(uint64_t byte_budget) : byte_budget_(byte_budget) {
  tables_.push_back(std::make_unique<Table>(kFirstBits));
  table_.store(tables_.back().get(), std::memory_order_release);
}

// Linear probing over at most kProbes slots, wrapping at the end: with 16 slots and home 14 it
// tries 14, 15, 0, 1. False means the run is taken, even if other slots are free.
bool PageMemo::Table::place(uint64_t key, const PageBuffer* page) {
  for (size_t i = home(key), n = 0; n < kProbes; ++n, i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (s.page.load(std::memory_order_relaxed) != nullptr) continue;
    // The address goes in first and the page pointer is released after it, so a reader that
    // acquires a non-null pointer also sees the matching address.
    s.address.store(key, std::memory_order_relaxed);
    s.page.store(page, std::memory_order_release);
    return true;
  }
  return false;
}

void PageMemo::remember(PageAddress a, const PageBufferPtr& page) {
  if (full()) return;
  std::lock_guard g(lock_);
  // Looked up again under the lock: two readers can miss the same page and both arrive here, and a
  // second entry would count its bytes twice.
  if (find(a) != nullptr) return;
  // Subtracting cannot underflow, because bytes_ grows only after this test has passed, whereas
  // adding could overflow with a huge budget. One page that does not fit ends the remembering for
  // good, even if a smaller one would still fit.
  if (page->bytes.size() > byte_budget_ - bytes_) {
    full_.store(true, std::memory_order_relaxed);
    return;
  }
  const uint64_t key = a.to_u64();
  Table* t = tables_.back().get();
  // Half full, or the probe run taken: a table 4x the size, filled before
  // readers see it; the old one stays for those probing it now.
  const bool half_full = (held_.size() + 1) * 2 > t->mask + 1;
  // With 16 slots and 7 pages held, (7 + 1) * 2 is 16 and the page goes into this table; with 8
  // held it is 18 and the table must grow.
  if (half_full || !t->place(key, page.get())) {
    if (t->bits + 2 > kMaxBits) {
      // At the largest size a half-full table closes the memo. If merely this page's probe run was
      // taken, the page is skipped and later ones may still find a slot.
      if (half_full) full_.store(true, std::memory_order_relaxed);
      return;
    }
    auto bigger = std::make_unique<Table>(t->bits + 2);
    // Every remembered page must stay findable: if one does not fit, keep the old table.
    for (const auto& [k, p] : held_)
      if (!bigger->place(k, p.get())) return;
    if (!bigger->place(key, page.get())) return;
    tables_.push_back(std::move(bigger));
    table_.store(tables_.back().get(), std::memory_order_release);
  }
  // Slots hold bare pointers, so this reference is what keeps a remembered page alive. The list
  // also supplies the entries when a bigger table is filled.
  held_.emplace_back(key, page);
  bytes_ += page->bytes.size();
}

std::expected<std::optional<ValueGuard>, StorageError> Btree::get(Bytes key) const {
  if (!root_page_) return std::nullopt;
  // The root stays held by the handle: walking from it takes no reference,
  // which every reader of the tree would otherwise bump on one shared count.
  const PageRef* page = &*root_page_;
  Bytes mem = page->mem();
  // Owns the page last read through the page manager; the root and remembered pages are kept alive
  // by the handle and its memos.
  PageRef held;
  const PageBuffer* memo_leaf = nullptr;  // the current page, when leaf_memo_ holds it
  for (uint32_t depth = 0;; ++depth) {
    // The root is depth 0. The limit also ends the descent if damaged child addresses form a loop.
    if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep());
    if (mem[0] == kLeafPage) {
      LeafReader r(mem, types_.key_width, types_.value_width);
      auto [i, found] = r.find_key(key, types_.compare);
      if (!found) return std::nullopt;
      auto [vs, ve] = r.value_range(i);
      // The memo keeps its pages alive, so the value counts on the memo's
      // block (this handle's) instead of the page's, which readers share.
      if (memo_leaf != nullptr)
        return ValueGuard(PageBufferPtr(leaf_memo_, const_cast<PageBuffer*>(memo_leaf)), vs, ve - vs);
      // A page in held is needed no more, so its reference moves into the guard. The root's is
      // copied, because the handle goes on using it.
      return ValueGuard(page == &held ? std::move(held.buffer) : page->buffer, vs, ve - vs);
    }
    BranchReader b(mem, types_.key_width);
    size_t i = b.child_for_key(key, types_.compare);
    PageAddress next = b.child_page(i);
    if (memo_) {
      // Branches are looked up first. The leaf memo is probed while it still accepts pages, and a
      // hit there sets memo_leaf, which the leaf case uses to choose the owner of the value.
      const PageBuffer* known = memo_->find(next);
      if (known == nullptr && !leaf_memo_->full()) known = memo_leaf = leaf_memo_->find(next);
      if (known != nullptr) {
        mem = Bytes(known->bytes);
        continue;
      }
    }
    auto child = read_tree_page(*pm_, next, b.child_checksum(i), hint_, types_);
    if (!child) return std::unexpected(child.error());
    // This may free the parent that b reads from, so b must not be used past this point; next is a
    // copy.
    held = std::move(*child);
    page = &held;
    mem = page->mem();
    // Sorting by page kind keeps memo_leaf truthful: a hit in leaf_memo_ is a leaf, and a hit in
    // memo_ is a branch that leads further down.
    if (memo_) (mem[0] == kLeafPage ? leaf_memo_ : memo_)->remember(next, held.buffer);
  }
}

std::expected<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> Btree::last() const {
  if (!root_page_) return std::nullopt;
  PageRef page = *root_page_;
  for (uint32_t depth = 0;; ++depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep());
    Bytes mem = page.mem();
    if (mem[0] == kLeafPage) {
      LeafReader r(mem, types_.key_width, types_.value_width);
      size_t i = r.num_pairs() - 1;
      auto [vs, ve] = r.value_range(i);
      return std::pair{ValueGuard(page.buffer, r.key_start(i), r.key_end(i) - r.key_start(i)),
                       ValueGuard(page.buffer, vs, ve - vs)};
    }
    BranchReader b(mem, types_.key_width);
    // A branch with n keys has n + 1 children, so index num_keys() is the rightmost one.
    auto child = read_tree_page(*pm_, b.child_page(b.num_keys()), b.child_checksum(b.num_keys()), hint_, types_);
    if (!child) return std::unexpected(child.error());
    page = std::move(*child);
  }
}

std::expected<RangeIter, StorageError> Btree::range(const RangeBound& lower, const RangeBound& upper) const {
  return RangeIter::make(pm_, root_, types_, hint_, lower, upper, owner_);
}

std::expected<bool, StorageError> Btree::verify_checksums() const { return verify_tree_checksums(*pm_, root_, types_); }

std::expected<void, StorageError> Btree::visit_all_pages(const PageVisitor& visitor) const {
  if (!root_) return {};
  PagePath path;
  return visit_tree_pages(*pm_, root_->root, types_, path, visitor);
}

void TreePages::add(PageAddress a, uint32_t depth) {
  pages.push_back(a);
  // The page walks refuse a page this deep; so does the marking that
  // follows this list instead of a walk.
  if (depth >= kMaxTreeDepth) too_deep = true;
}

// Damage gives false: a corrupted read, a malformed page, a wrong hash or too great a depth. Other
// storage errors are passed on, so a failed read is not mistaken for a bad tree. On false, reached
// still lists the pages that matched before the fault was met.
[[nodiscard]] std::expected<bool, StorageError> verify_subtree_checksums(const PageManager& pm, PageAddress a,
                                                                         PageChecksum expected, const TreeTypes& t,
                                                                         uint32_t depth, TreePages* reached) {
  if (depth > kMaxTreeDepth) return false;
  auto page = pm.get_page(a, PageHint::None);
  if (!page) {
    if (page.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(page.error());
  }
  Bytes mem = page->mem();
  // The structure is checked before page_content and BranchReader interpret the bytes.
  if (!check_page(mem, t, a)) return false;
  // A branch's hashed content includes its children's checksums, so a match at the root vouches
  // for the values the children are then compared with.
  if (xxh3_128(page_content(mem, t)) != expected) return false;
  if (reached) reached->add(a, depth);
  if (mem[0] == kLeafPage) return true;
  BranchReader b(mem, t.key_width);
  for (size_t i = 0; i < b.count_children(); ++i) {
    auto ok = verify_subtree_checksums(pm, b.child_page(i), b.child_checksum(i), t, depth + 1, reached);
    if (!ok || !*ok) return ok;
  }
  return true;
}

[[nodiscard]] std::expected<bool, StorageError> verify_tree_checksums(const PageManager& pm, const std::optional<TreeRoot>& root,
                                                        const TreeTypes& types) {
  if (!root) return true;
  return verify_subtree_checksums(pm, root->root, root->checksum, types, 0, nullptr);
}

[[nodiscard]] std::expected<void, StorageError> visit_tree_pages(const PageManager& pm, PageAddress root, const TreeTypes& types,
                                                   PagePath& path, const PageVisitor& visitor) {
  // With an empty starting path, path.size() is this page's depth, so depth kMaxTreeDepth itself
  // is refused, in step with TreePages::add.
  if (path.size() >= kMaxTreeDepth) return std::unexpected(tree_too_deep());
  path.push_back(root);
  // Each return after the push goes through here; otherwise the next sibling would see a path with
  // a stale page in it.
  auto done = [&](std::expected<void, StorageError> r) {
    path.pop_back();
    return r;
  };
  // Parents are visited before their children, and before the page itself is read, so the visitor
  // also gets a page whose read then fails.
  if (auto v = visitor(path); !v) return done(v);
  auto page = read_tree_page(pm, root, std::nullopt, PageHint::None, types);
  if (!page) return done(std::unexpected(page.error()));
  if (page->mem()[0] == kBranchPage) {
    BranchReader b(page->mem(), types.key_width);
    for (size_t i = 0; i < b.count_children(); ++i) {
      if (auto r = visit_tree_pages(pm, b.child_page(i), types, path, visitor); !r) return done(r);
    }
  }
  return done({});
}

[[nodiscard]] std::expected<PageChecksum, StorageError> finalize_checksums_recursive(PageManager& pm, PageAddress a,
                                                                       const TreeTypes& t, uint32_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep());
  if (!pm.uncommitted(a)) vael::fatal("assertion failed: self.mem.uncommitted(page_number)");
  auto page = pm.get_page_mut(a);
  if (!page) return std::unexpected(page.error());
  if (auto c = check_page(page->mem(), t, a); !c) return std::unexpected(c.error());
  if (page->mem()[0] == kBranchPage) {
    BranchReader b(page->mem(), t.key_width);
    std::vector<std::pair<size_t, PageChecksum>> done;
    for (size_t i = 0; i < b.count_children(); ++i) {
      PageAddress child = b.child_page(i);
      // A committed child is left as it was, so the checksum already stored for it still holds.
      if (!pm.uncommitted(child)) continue;
      auto c = finalize_checksums_recursive(pm, child, t, depth + 1);
      if (!c) return c;
      done.push_back({i, *c});
    }
    // The address is written back unchanged beside the new checksum. This must come before the
    // hash below, which covers these bytes; the caller then stores that hash one level up.
    for (auto [i, c] : done) BranchEditor::write_child(page->mem_mut(), i, b.child_page(i), c);
  }
  return xxh3_128(page_content(page->mem(), t));
}

// ---- MutableBtree ----

namespace {
// Runs one change with the list locked. The first failure is kept and returned for each later
// change using this list, so nothing is built on a change that stopped halfway.
template <class F>
auto guarded(FreedPageList& list, F&& f) -> decltype(f(list.pages)) {
  std::lock_guard g(list.lock);
  if (list.failure) return std::unexpected(*list.failure);
  auto r = f(list.pages);
  if (!r) list.failure = r.error();
  return r;
}
}  // namespace

std::expected<std::optional<ValueGuard>, StorageError> MutableBtree::insert(Bytes key, Bytes value) {
  return guarded(*freed_, [&](std::vector<PageAddress>& freed) -> std::expected<std::optional<ValueGuard>, StorageError> {
    BtreeMutator m(root_, *pm_, freed, types_);
    auto out = m.insert_tree(key, value);
    if (!out) return std::unexpected(out.error());
    out->new_value.reset();
    return std::move(out->old_value);
  });
}

std::expected<WritableValue, StorageError> MutableBtree::insert_writable(Bytes key, Bytes value) {
  return guarded(*freed_, [&](std::vector<PageAddress>& freed) -> std::expected<WritableValue, StorageError> {
    BtreeMutator m(root_, *pm_, freed, types_);
    auto out = m.insert_tree(key, value);
    if (!out) return std::unexpected(out.error());
    // The reverse of insert: the old value is dropped and the writable one handed out. The lock is
    // released on return, so it does not cover what the caller then writes.
    out->old_value.reset();
    return std::move(*out->new_value);
  });
}

std::expected<void, StorageError> MutableBtree::insert_in_place(Bytes key, Bytes value) {
  return guarded(*freed_, [&](std::vector<PageAddress>&) -> std::expected<void, StorageError> {
    // An in-place write frees no pages, so the mutator gets a throwaway list. The shared one still
    // supplies the lock and the failure check.
    std::vector<PageAddress> local;
    BtreeMutator m(root_, *pm_, local, types_);
    return m.insert_in_place_tree(key, value);
  });
}

std::expected<std::optional<ValueGuard>, StorageError> MutableBtree::remove(Bytes key) {
  return guarded(*freed_, [&](std::vector<PageAddress>& freed) {
    BtreeMutator m(root_, *pm_, freed, types_);
    return m.remove_tree(key);
  });
}

std::expected<std::optional<ValueGuard>, StorageError> MutableBtree::get(Bytes key) const {
  // A new handle per call starts from the current root_, so changes made so far are seen. The
  // guard may outlive it: without a memo it holds the page buffer itself.
  auto b = Btree::make(root_, PageHint::None, pm_, types_);
  if (!b) return std::unexpected(b.error());
  return b->get(key);
}

std::expected<RangeIter, StorageError> MutableBtree::range(const RangeBound& lower, const RangeBound& upper) const {
  return RangeIter::make(pm_, root_, types_, PageHint::None, lower, upper);
}

std::expected<std::optional<TreeRoot>, StorageError> MutableBtree::finalize_dirty_checksums() {
  // A change below rewrites the path up to the root, so a committed root means there is nothing to
  // hash.
  if (!root_ || !pm_->uncommitted(root_->root)) return root_;
  auto c = finalize_checksums_recursive(*pm_, root_->root, types_);
  if (!c) return std::unexpected(c.error());
  root_->checksum = *c;
  return root_;
}

namespace {
[[nodiscard]] std::expected<void, StorageError> dirty_walk(PageManager& pm, PageAddress a, const TreeTypes& t, uint32_t depth,
                                             const std::function<std::expected<void, StorageError>(WritablePage&)>& v) {
  if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep());
  auto page = pm.get_page_mut(a);
  if (!page) return std::unexpected(page.error());
  if (auto c = check_page(page->mem(), t, a); !c) return std::unexpected(c.error());
  if (page->mem()[0] == kLeafPage) return v(*page);
  BranchReader b(page->mem(), t.key_width);
  for (size_t i = 0; i < b.count_children(); ++i) {
    PageAddress child = b.child_page(i);
    // Committed subtrees are skipped whole, so the visitor gets just the leaves this transaction
    // wrote.
    if (!pm.uncommitted(child)) continue;
    if (auto r = dirty_walk(pm, child, t, depth + 1, v); !r) return r;
  }
  return {};
}
}  // namespace

// A visitor that alters leaf bytes must run before finalize_dirty_checksums, or the stored hashes
// no longer match. Unlike that method, this one is fatal on a committed root, so callers must know
// the tree was changed.
std::expected<void, StorageError> MutableBtree::dirty_leaf_visitor(
    const std::function<std::expected<void, StorageError>(WritablePage&)>& visitor) {
  if (!root_) return {};
  if (!pm_->uncommitted(root_->root)) vael::fatal("assertion failed: self.mem.uncommitted(page_number)");
  return dirty_walk(*pm_, root_->root, types_, 0, visitor);
}

}  // namespace vael::db
