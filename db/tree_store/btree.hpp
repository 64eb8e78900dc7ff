#pragma once

// Handles on stored trees: Btree (read-only, over one TreeRoot) and
// MutableBtree (the write transaction's handle with insertion and removal),
// the whole-tree page walks and the checksum finalisation before commit.

#include <array>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/tree_store/btree_base.hpp"
#include "db/tree_store/btree_iters.hpp"

namespace vael::db {

using PagePath = std::vector<PageAddress>;
using PageVisitor = std::function<std::expected<void, StorageError>(const PagePath&)>;

// The write transaction's list of committed pages it no longer uses, shared
// by its open trees. `failure` poisons the transaction: once an insertion
// or removal failed, its trees may be half edited, so every later change
// (and the commit) fails with the same error and only abort remains.
struct FreedPageList {
  std::mutex lock;
  std::vector<PageAddress> pages;         // guarded by lock
  std::optional<StorageError> failure;    // guarded by lock
};

// Pages a read-only handle over committed pages has walked through. Those
// pages cannot change or go away while the handle's snapshot lives, so a
// hit needs no lock and no reference count on the page: readers on many
// threads then write no line that another reader of the same page shares.
// Slots are filled once and never replaced. The table grows (4x, under the
// lock, old tables kept for readers still probing them) until it holds its
// byte budget or its largest size; past either the memo is full and a page
// takes the shared cache's path.
class PageMemo {
 public:
  // A page held here stays in memory after the shared cache lets it go:
  // `byte_budget` bounds what the memo keeps.
  explicit PageMemo(uint64_t byte_budget = ~uint64_t(0));
  PageMemo(const PageMemo&) = delete;
  PageMemo& operator=(const PageMemo&) = delete;

  // A page that was checked against its parent when it was remembered; it
  // stays valid while the memo lives.
  const PageBuffer* find(PageAddress a) const {
    const Table* t = table_.load(std::memory_order_acquire);
    const uint64_t key = a.to_u64();
    for (size_t i = t->home(key), n = 0; n < kProbes; ++n, i = (i + 1) & t->mask) {
      const Slot& s = t->slots[i];
      const PageBuffer* p = s.page.load(std::memory_order_acquire);
      if (p == nullptr) return nullptr;
      if (s.address.load(std::memory_order_relaxed) == key) return p;
    }
    return nullptr;
  }
  // Keeps `page` (found at `a`) for later finds, if it fits.
  void remember(PageAddress a, const PageBufferPtr& page);
  // True once a page was refused for want of room: what it holds stays.
  bool full() const { return full_.load(std::memory_order_relaxed); }

 private:
  static constexpr unsigned kFirstBits = 8;
  static constexpr unsigned kMaxBits = 16;  // 65,536 slots: 1 MiB
  static constexpr size_t kProbes = 8;
  struct Slot {
    std::atomic<uint64_t> address{0};
    std::atomic<const PageBuffer*> page{nullptr};  // set last, once
  };
  struct Table {
    explicit Table(unsigned b) : bits(b), mask((size_t(1) << b) - 1), slots(new Slot[size_t(1) << b]) {}
    size_t home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits)); }
    // Puts the page in the first free slot of its probe run; false when the run is full.
    bool place(uint64_t key, const PageBuffer* page);
    const unsigned bits;
    const size_t mask;
    const std::unique_ptr<Slot[]> slots;
  };
  std::atomic<const Table*> table_;  // the newest of tables_
  const uint64_t byte_budget_;
  std::atomic<bool> full_{false};    // callers then skip the lock
  std::mutex lock_;                  // taken only to fill a slot or grow
  std::vector<std::unique_ptr<Table>> tables_;                 // guarded by lock_
  std::vector<std::pair<uint64_t, PageBufferPtr>> held_;      // keeps remembered pages alive; guarded by lock_
  uint64_t bytes_ = 0;                                         // of the pages in held_; guarded by lock_
};

class Btree {
 public:
  // Reads the root page now. `owner` keeps the transaction the handle
  // belongs to alive (a read transaction stays registered).
  [[nodiscard]] static std::expected<Btree, StorageError> make(std::optional<TreeRoot> root, PageHint hint,
                                                 std::shared_ptr<PageManager> pm, TreeTypes types,
                                                 std::shared_ptr<void> owner = {});

  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  // (key, value) of the greatest key.
  [[nodiscard]] std::expected<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> last() const;
  [[nodiscard]] std::expected<RangeIter, StorageError> range(const RangeBound& lower, const RangeBound& upper) const;
  [[nodiscard]] std::expected<bool, StorageError> verify_checksums() const;
  [[nodiscard]] std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  const std::optional<TreeRoot>& root() const { return root_; }

 private:
  std::optional<TreeRoot> root_;
  std::optional<PageRef> root_page_;
  std::shared_ptr<PageManager> pm_;
  TreeTypes types_;
  PageHint hint_ = PageHint::None;
  std::shared_ptr<void> owner_;
  // Only over committed pages (PageHint::Clean): the branches a reader
  // walked through, and as many leaves as a small budget holds. A handle
  // whose leaves do not fit reads them from the shared cache.
  std::shared_ptr<PageMemo> memo_;
  std::shared_ptr<PageMemo> leaf_memo_;
};

[[nodiscard]] std::expected<bool, StorageError> verify_tree_checksums(const PageManager& pm, const std::optional<TreeRoot>& root,
                                                        const TreeTypes& types);

// The pages of one tree in the order a walk from its root visits them (each
// page before its children), as a verification that passed saw them.
struct TreePages {
  std::vector<PageAddress> pages;
  bool too_deep = false;  // a page at kMaxTreeDepth or deeper, which the page walks refuse
  void add(PageAddress a, uint32_t depth);
};

// verify_tree_checksums from the page at `address`, found at `depth` below
// the root and expected to have `expected` as checksum. Adds each page that
// passed to `reached` (if given) in walk order; only a true result leaves a
// complete list.
[[nodiscard]] std::expected<bool, StorageError> verify_subtree_checksums(const PageManager& pm, PageAddress address,
                                                                         PageChecksum expected, const TreeTypes& types,
                                                                         uint32_t depth, TreePages* reached);
[[nodiscard]] std::expected<void, StorageError> visit_tree_pages(const PageManager& pm, PageAddress root, const TreeTypes& types,
                                                   PagePath& path, const PageVisitor& visitor);

class MutableBtree {
 public:
  MutableBtree(std::optional<TreeRoot> root, std::shared_ptr<PageManager> pm, std::shared_ptr<FreedPageList> freed,
               TreeTypes types)
      : root_(root), pm_(std::move(pm)), freed_(std::move(freed)), types_(types) {}

  // The old value, or nothing for a new key. Release guards before the next
  // change of the same tree.
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> insert(Bytes key, Bytes value);
  // A window onto the inserted value, for callers that write it afterwards.
  [[nodiscard]] std::expected<WritableValue, StorageError> insert_writable(Bytes key, Bytes value);
  // Overwrites an existing value (not longer) along an uncommitted path.
  [[nodiscard]] std::expected<void, StorageError> insert_in_place(Bytes key, Bytes value);
  // The removed value (its entry has already left the page), or nothing.
  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> remove(Bytes key);

  [[nodiscard]] std::expected<std::optional<ValueGuard>, StorageError> get(Bytes key) const;
  [[nodiscard]] std::expected<RangeIter, StorageError> range(const RangeBound& lower, const RangeBound& upper) const;
  // Computes the checksums of every uncommitted page bottom-up.
  [[nodiscard]] std::expected<std::optional<TreeRoot>, StorageError> finalize_dirty_checksums();
  // Every uncommitted leaf reachable through uncommitted branches, opened for writing.
  [[nodiscard]] std::expected<void, StorageError> dirty_leaf_visitor(
      const std::function<std::expected<void, StorageError>(WritablePage&)>& visitor);
  [[nodiscard]] std::expected<bool, StorageError> verify_checksums() const { return verify_tree_checksums(*pm_, root_, types_); }

  const std::optional<TreeRoot>& root() const { return root_; }
  void set_root(std::optional<TreeRoot> root) { root_ = root; }
  const TreeTypes& types() const { return types_; }

 private:
  std::optional<TreeRoot> root_;
  std::shared_ptr<PageManager> pm_;
  std::shared_ptr<FreedPageList> freed_;
  TreeTypes types_;
};

// Checksums of the uncommitted pages below `page` (which must be uncommitted).
[[nodiscard]] std::expected<PageChecksum, StorageError> finalize_checksums_recursive(PageManager& pm, PageAddress page,
                                                                       const TreeTypes& types, uint32_t depth = 0);

}  // namespace vael::db
