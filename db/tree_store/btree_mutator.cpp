/*
 * Inserts and removes keys in a copy-on-write B-tree by recursing from the root to a leaf and
 * updating each branch on the way back. Uncommitted pages may be edited in place; otherwise a new
 * page is built, and a replaced committed page has its address queued in freed_. Insertion reports
 * to the parent the page now holding the subtree and perhaps a split; removal reports a step that
 * may ask for a merge. The tree-level methods turn the final report into root_. Writers borrow key
 * and value bytes, so source pages must outlive the build.
 */
#include "db/tree_store/btree_mutator.hpp"

#include "platform/base/error.hpp"

namespace vael::db {

namespace {
StorageError uneven(PageAddress a, std::source_location where = std::source_location::current()) {
  return StorageError::corrupted("Page " + a.text() + " corrupted. Sibling pages of different depth", where);
}
std::vector<uint8_t> copy(Bytes b) { return std::vector<uint8_t>(b.begin(), b.end()); }
// The value offset is read before the page moves into the window. index counts entries of this
// page, which after a split differs from the position in the old leaf.
WritableValue window(WritablePage page, size_t index, const TreeTypes& t, size_t len) {
  size_t at = LeafReader(page.mem(), t.key_width, t.value_width).value_start(index);
  return WritableValue(std::move(page), at, len);
}
}  // namespace

// A page the manager does not free at once is queued in freed_. Callers drop their own read
// reference first.
void BtreeMutator::release_page(PageAddress address) {
  if (!pm_.free_if_uncommitted(address)) freed_.push_back(address);
}

std::expected<InsertOutcome, StorageError> BtreeMutator::insert(PageRef page, PageChecksum checksum, Bytes key,
                                                                Bytes value, uint32_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep());
  if (page.mem()[0] == kLeafPage) return insert_leaf(std::move(page), checksum, key, value);
  return insert_branch(std::move(page), key, value, depth);
}

std::expected<InsertOutcome, StorageError> BtreeMutator::insert_leaf(PageRef page, PageChecksum checksum, Bytes key,
                                                                     Bytes value) {
  const PageAddress addr = page.address;
  LeafReader r(page.mem(), types_.key_width, types_.value_width);
  auto [pos, found] = r.find_key(key, types_.compare);
  size_t n = r.num_pairs();
  uint32_t psize = pm_.page_size();

  // A leaf whose single entry fills a page never takes a second one.
  if (!found && n == 1 && r.total_length() >= psize) {
    // The old page stays as it is and keeps its checksum; the new entry gets a leaf of its own
    // beside it. The separator is the left page's only key: with 10 stored, inserting 5 gives
    // separator 5 and the old page on the right, while inserting 15 gives separator 10 and the new
    // page on the right.
    LeafWriter w(pm_, types_, 1);
    w.push(key, value);
    auto nl = w.build();
    if (!nl) return std::unexpected(nl.error());
    InsertOutcome out;
    PageAddress na = nl->address();
    if (pos == 0) {
      out.page = na;
      out.checksum = kDeferredChecksum;
      out.split = InsertOutcome::Split{copy(key), addr, checksum};
    } else {
      out.page = addr;
      out.checksum = checksum;
      out.split = InsertOutcome::Split{copy(r.key(0)), na, kDeferredChecksum};
    }
    out.new_value = window(std::move(*nl), 0, types_, value.size());
    return out;
  }

  bool unc = pm_.uncommitted(addr);
  if (unc && LeafEditor::fits_in_place(page.mem(), addr.page_order > 0, pos, found, types_, key, value)) {
    InsertOutcome out;
    // The edit overwrites the old bytes, so the old value is copied while the page is still
    // readable. r must not be used once page is dropped on the next line.
    if (found) out.old_value = ValueGuard(copy(r.value(pos)));
    page = PageRef{};
    auto wp = pm_.get_page_mut(addr);
    if (!wp) return std::unexpected(wp.error());
    if (wp->mem()[0] != kLeafPage) vael::fatal("in-place insertion into a page that is not a leaf");
    LeafEditor::insert(wp->mem_mut(), pos, found, types_, key, value);
    out.page = addr;
    out.checksum = kDeferredChecksum;
    out.new_value = window(std::move(*wp), pos, types_, value.size());
    return out;
  }

  LeafWriter w(pm_, types_, n + 1);
  // The new pair goes in at pos and an equal key is left out. Keys 10, 20, 30 with 25 (pos 2)
  // become 10, 20, 25, 30; with 20 (pos 1, found) the count stays 3. A found key has pos < n, so
  // the append after the loop serves only a new key above all others.
  for (size_t i = 0; i < n; ++i) {
    if (i == pos) w.push(key, value);
    if (!(found && i == pos)) w.push(r.key(i), r.value(i));
  }
  if (pos == n) w.push(key, value);

  InsertOutcome out;
  out.checksum = kDeferredChecksum;
  if (!w.needs_split()) {
    auto np = w.build();
    if (!np) return std::unexpected(np.error());
    out.page = np->address();
    out.new_value = window(std::move(*np), pos, types_, value.size());
  } else {
    auto built = w.build_split();
    if (!built) return std::unexpected(built.error());
    auto& [left, sep, right] = *built;
    // pos counts in the unsplit order. With 5 pairs split 3 and 2, pos 4 is entry 4 - 3 = 1 of the
    // right leaf.
    size_t left_count = LeafReader(left.mem(), types_.key_width, types_.value_width).num_pairs();
    out.page = left.address();
    out.split = InsertOutcome::Split{std::move(sep), right.address(), kDeferredChecksum};
    if (pos < left_count) out.new_value = window(std::move(left), pos, types_, value.size());
    else out.new_value = window(std::move(right), pos - left_count, types_, value.size());
  }

  if (!found) {
    page = PageRef{};
    release_page(addr);
  } else {
    auto [vs, ve] = r.value_range(pos);
    // This page is replaced rather than edited, so the guard can refer to the value inside the old
    // buffer instead of a copy. It must be made before page is dropped.
    out.old_value = ValueGuard(page.buffer, vs, ve - vs);
    page = PageRef{};
    if (unc) pm_.free(addr);
    else freed_.push_back(addr);
  }
  return out;
}

std::expected<InsertOutcome, StorageError> BtreeMutator::insert_branch(PageRef page, Bytes key, Bytes value,
                                                                       uint32_t depth) {
  const PageAddress addr = page.address;
  BranchReader b(page.mem(), types_.key_width);
  size_t i = b.child_for_key(key, types_.compare);
  auto child = read_tree_page(pm_, b.child_page(i), b.child_checksum(i), PageHint::None, types_);
  if (!child) return std::unexpected(child.error());
  auto out = insert(std::move(*child), b.child_checksum(i), key, value, depth + 1);
  if (!out) return out;

  // Without a split the branch keeps its keys and size, so an uncommitted one only needs its child
  // entry rewritten. That is done even if the child's address is unchanged, because its checksum
  // is now deferred.
  if (!out->split && pm_.uncommitted(addr)) {
    page = PageRef{};
    auto wp = pm_.get_page_mut(addr);
    if (!wp) return std::unexpected(wp.error());
    if (wp->mem()[0] != kBranchPage) vael::fatal("in-place edit of a page that is not a branch");
    BranchEditor::write_child(wp->mem_mut(), i, out->page, out->checksum);
    out->page = addr;
    out->checksum = kDeferredChecksum;
    return out;
  }

  size_t n = b.num_keys();
  BranchWriter w(pm_, types_, n + 3);
  // A split child turns into two children with its separator between them. Children A, B, C with
  // keys k0, k1, where B splits at s, become A, B1, B2, C with keys k0, s, k1.
  for (size_t j = 0; j <= n; ++j) {
    if (j == i) {
      w.push_child(out->page, out->checksum);
      if (out->split) {
        w.push_key(out->split->key);
        w.push_child(out->split->page, out->split->checksum);
      }
    } else {
      w.push_child(b.child_page(j), b.child_checksum(j));
    }
    if (j < n) w.push_key(b.key(j));
  }
  // Held apart from out->split because w still borrows out->split->key; assigning there before the
  // build would leave that key dangling.
  std::optional<InsertOutcome::Split> split;
  PageAddress new_page;
  if (w.needs_split()) {
    auto built = w.build_split();
    if (!built) return std::unexpected(built.error());
    auto& [left, sep, right] = *built;
    new_page = left.address();
    split = InsertOutcome::Split{std::move(sep), right.address(), kDeferredChecksum};
  } else {
    auto np = w.build();
    if (!np) return std::unexpected(np.error());
    new_page = np->address();
  }
  out->page = new_page;
  out->checksum = kDeferredChecksum;
  out->split = std::move(split);
  page = PageRef{};
  release_page(addr);
  return out;
}

std::expected<InsertOutcome, StorageError> BtreeMutator::insert_tree(Bytes key, Bytes value) {
  if (!root_) {
    LeafWriter w(pm_, types_, 1);
    w.push(key, value);
    auto leaf = w.build();
    if (!leaf) return std::unexpected(leaf.error());
    InsertOutcome out;
    out.page = leaf->address();
    out.new_value = window(std::move(*leaf), 0, types_, value.size());
    root_ = TreeRoot{out.page, kDeferredChecksum, 1};
    return out;
  }
  auto page = read_tree_page(pm_, root_->root, root_->checksum, PageHint::None, types_);
  if (!page) return std::unexpected(page.error());
  auto out = insert(std::move(*page), root_->checksum, key, value, 0);
  if (!out) return out;
  TreeRoot next{out->page, out->checksum, root_->length + (out->old_value ? 0 : 1)};
  if (out->split) {
    // A split that reaches the top adds a level: a new root with the two halves as children and
    // the separator as its one key.
    BranchWriter w(pm_, types_, 2);
    w.push_child(out->page, out->checksum);
    w.push_key(out->split->key);
    w.push_child(out->split->page, out->split->checksum);
    auto np = w.build();
    if (!np) return std::unexpected(np.error());
    next.root = np->address();
    next.checksum = kDeferredChecksum;
    out->split.reset();
  }
  root_ = next;
  return out;
}

// Overwrites the value of an existing key along a path of uncommitted pages. An absent key, a
// longer value or a committed page is fatal; an old value of 12 bytes accepts 8 or 12 but not 13.
std::expected<void, StorageError> BtreeMutator::insert_in_place(WritablePage page, Bytes key, Bytes value,
                                                                uint32_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep());
  PageAddress addr = page.address();
  if (!pm_.uncommitted(addr)) vael::fatal("assertion failed: self.mem.uncommitted(page.get_page_number())");
  // These pages are opened for writing directly and not through read_tree_page, so the layout is
  // checked here before a reader uses it.
  if (auto c = check_page(page.mem(), types_, addr); !c) return std::unexpected(c.error());
  if (page.mem()[0] == kLeafPage) {
    LeafReader r(page.mem(), types_.key_width, types_.value_width);
    auto [pos, found] = r.find_key(key, types_.compare);
    if (!found) vael::fatal("assertion failed: found");
    if (value.size() > r.value(pos).size()) vael::fatal("assertion failed: value.len() <= old_len");
    LeafEditor::insert(page.mem_mut(), pos, true, types_, key, value);
    return {};
  }
  BranchReader b(page.mem(), types_.key_width);
  size_t i = b.child_for_key(key, types_.compare);
  PageAddress child = b.child_page(i);
  auto cp = pm_.get_page_mut(child);
  if (!cp) return std::unexpected(cp.error());
  if (auto r = insert_in_place(std::move(*cp), key, value, depth + 1); !r) return r;
  BranchEditor::write_child(page.mem_mut(), i, child, kDeferredChecksum);
  return {};
}

std::expected<void, StorageError> BtreeMutator::insert_in_place_tree(Bytes key, Bytes value) {
  if (!root_) vael::fatal("Key not found (tree is empty)");
  size_t freed_before = freed_.size();
  auto page = pm_.get_page_mut(root_->root);
  if (!page) return std::unexpected(page.error());
  if (auto r = insert_in_place(std::move(*page), key, value, 0); !r) return r;
  // No page may be replaced on this path. The length also stays, since the key was already there.
  if (freed_.size() != freed_before) vael::fatal("assertion failed: fake_freed_pages.is_empty()");
  root_->checksum = kDeferredChecksum;
  return {};
}

// ---- removal ----

std::expected<RemoveResult, StorageError> BtreeMutator::delete_in_page(PageRef page, PageChecksum checksum, Bytes key,
                                                                       uint32_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep());
  if (page.mem()[0] == kLeafPage) return delete_leaf(std::move(page), checksum, key);
  return delete_branch(std::move(page), checksum, key, depth);
}

std::expected<RemoveResult, StorageError> BtreeMutator::delete_leaf(PageRef page, PageChecksum checksum, Bytes key) {
  const PageAddress addr = page.address;
  LeafReader r(page.mem(), types_.key_width, types_.value_width);
  auto [i, found] = r.find_key(key, types_.compare);
  // The empty guard tells callers that the key was absent; the step just repeats the page's
  // unchanged address and checksum.
  if (!found) return RemoveResult{RemoveStep::of(RemoveStep::Kind::NewRoot, addr, checksum), std::nullopt};
  size_t n = r.num_pairs();
  uint64_t rest = r.length_of_pairs(0, n) - r.length_of_pairs(i, i + 1);
  // Key and value bytes are passed as one sum, as both count alike towards the page's size. With a
  // page size of 4096 and pairs left over, an uncommitted leaf needing 2048 or more is edited in
  // place, one needing under 1365 is handed up for merging, and the rest are rebuilt.
  uint64_t need = leaf_bytes_needed(n - 1, rest, 0, types_);
  uint32_t psize = pm_.page_size();
  bool unc = pm_.uncommitted(addr);

  if (unc && n >= 2 && need >= psize / 2) {
    // The entry leaves the page now; the caller gets a copy of its value.
    ValueGuard guard(copy(r.value(i)));
    page = PageRef{};
    auto wp = pm_.get_page_mut(addr);
    if (!wp) return std::unexpected(wp.error());
    if (wp->mem()[0] != kLeafPage) vael::fatal("in-place removal from a page that is not a leaf");
    LeafEditor::remove(wp->mem_mut(), i, types_);
    return RemoveResult{RemoveStep::of(RemoveStep::Kind::NewRoot, addr, kDeferredChecksum), std::move(guard)};
  }

  RemoveStep step;
  if (n == 1) {
    step.kind = RemoveStep::Kind::LeafEmptied;
  } else if (need < psize / 3) {
    // No page is written yet, since the parent will combine the remaining pairs with a sibling
    // where it can. The step keeps the buffer so the pairs stay readable after the page is given
    // up below, and removed_index marks the one to leave out.
    step.kind = RemoveStep::Kind::LeafUnderfull;
    step.leaf = page.buffer;
    step.removed_index = i;
  } else {
    LeafWriter w(pm_, types_, n - 1);
    w.push_all_except(r, i);
    auto np = w.build();
    if (!np) return std::unexpected(np.error());
    step.kind = RemoveStep::Kind::NewRoot;
    step.page = np->address();
    step.checksum = kDeferredChecksum;
  }
  auto [vs, ve] = r.value_range(i);
  ValueGuard guard(page.buffer, vs, ve - vs);
  page = PageRef{};
  if (unc) pm_.free(addr);
  else freed_.push_back(addr);
  return RemoveResult{std::move(step), std::move(guard)};
}

// A branch left with one child needs no page of its own, so the child itself is passed up and
// nothing is built. Otherwise the new page is written first and then measured, so an underfull
// branch already exists as a page that a merge must release.
std::expected<RemoveStep, StorageError> BtreeMutator::finish_branch(const BranchWriter& w) {
  if (w.num_children() == 1) {
    auto [a, c] = w.child(0);
    return RemoveStep::of(RemoveStep::Kind::BranchCollapsed, a, c);
  }
  auto np = w.build();
  if (!np) return std::unexpected(np.error());
  size_t len = BranchReader(np->mem(), types_.key_width).total_length();
  RemoveStep s;
  s.kind = len < pm_.page_size() / 3 ? RemoveStep::Kind::BranchUnderfull : RemoveStep::Kind::NewRoot;
  s.page = np->address();
  s.checksum = kDeferredChecksum;
  return s;
}

std::expected<RemoveResult, StorageError> BtreeMutator::delete_branch(PageRef page, PageChecksum checksum, Bytes key,
                                                                      uint32_t depth) {
  const PageAddress addr = page.address;
  BranchReader b(page.mem(), types_.key_width);
  size_t n = b.num_keys();
  size_t i = b.child_for_key(key, types_.compare);
  auto child = read_tree_page(pm_, b.child_page(i), b.child_checksum(i), PageHint::None, types_);
  if (!child) return std::unexpected(child.error());
  auto res = delete_in_page(std::move(*child), b.child_checksum(i), key, depth + 1);
  if (!res) return res;
  if (!res->guard) return RemoveResult{RemoveStep::of(RemoveStep::Kind::NewRoot, addr, checksum), std::nullopt};
  RemoveStep& cs = res->step;

  if (cs.kind == RemoveStep::Kind::NewRoot) {
    if (pm_.uncommitted(addr)) {
      page = PageRef{};
      auto wp = pm_.get_page_mut(addr);
      if (!wp) return std::unexpected(wp.error());
      BranchEditor::write_child(wp->mem_mut(), i, cs.page, cs.checksum);
      res->step = RemoveStep::of(RemoveStep::Kind::NewRoot, addr, kDeferredChecksum);
      return res;
    }
    BranchWriter w(pm_, types_, n + 1);
    w.push_all(b);
    w.replace_child(i, cs.page, cs.checksum);
    auto np = w.build();
    if (!np) return std::unexpected(np.error());
    PageAddress na = np->address();
    page = PageRef{};
    release_page(addr);
    res->step = RemoveStep::of(RemoveStep::Kind::NewRoot, na, kDeferredChecksum);
    return res;
  }

  BranchWriter w(pm_, types_, n + 2);
  if (cs.kind == RemoveStep::Kind::LeafEmptied) {
    // One key goes with the lost child. Of children A, B, C with keys k0, k1, losing A drops k0
    // and losing B drops k1; C has no key at its own index, so losing it drops k1 as well.
    size_t dropped = std::min(i, n - 1);
    for (size_t j = 0; j <= n; ++j)
      if (j != i) w.push_child(b.child_page(j), b.child_checksum(j));
    for (size_t j = 0; j < n; ++j)
      if (j != dropped) w.push_key(b.key(j));
    auto step = finish_branch(w);
    if (!step) return std::unexpected(step.error());
    page = PageRef{};
    release_page(addr);
    res->step = *step;
    return res;
  }

  // The left neighbour is taken when there is one; child 0 takes its right one. lo and hi are
  // adjacent, so key lo is the one between them: for i = 2, s is 1 and the separator is key 1.
  size_t s = i > 0 ? i - 1 : 1;
  size_t lo = std::min(i, s), hi = std::max(i, s);
  auto sib = read_tree_page(pm_, b.child_page(s), b.child_checksum(s), PageHint::None, types_);
  if (!sib) return std::unexpected(sib.error());
  Bytes sep = b.key(lo);
  // The unit that replaces children i and s: one or two children.
  std::vector<std::pair<PageAddress, PageChecksum>> unit;
  std::vector<uint8_t> unit_key;
  std::vector<PageAddress> to_release;
  // Builds the merged pages of a leaf or branch writer into the unit.
  auto build_unit = [&](auto& writer) -> std::expected<void, StorageError> {
    if (writer.needs_split()) {
      auto built = writer.build_split();
      if (!built) return std::unexpected(built.error());
      auto& [left, k, right] = *built;
      unit = {{left.address(), kDeferredChecksum}, {right.address(), kDeferredChecksum}};
      unit_key = std::move(k);
    } else {
      auto one = writer.build();
      if (!one) return std::unexpected(one.error());
      unit = {{one->address(), kDeferredChecksum}};
    }
    return {};
  };

  if (cs.kind == RemoveStep::Kind::LeafUnderfull) {
    if (sib->mem()[0] != kLeafPage) return std::unexpected(uneven(sib->address));
    LeafReader u(Bytes(cs.leaf->bytes), types_.key_width, types_.value_width);
    LeafReader sr(sib->mem(), types_.key_width, types_.value_width);
    // A sibling whose single entry fills a page is not merged. The remaining pairs get a leaf of
    // their own, however small, and the sibling keeps its place and checksum.
    if (sr.num_pairs() == 1 && sr.total_length() >= pm_.page_size()) {
      LeafWriter lw(pm_, types_, u.num_pairs() - 1);
      lw.push_all_except(u, cs.removed_index);
      auto nl = lw.build();
      if (!nl) return std::unexpected(nl.error());
      BranchWriter rw(pm_, types_, n + 1);
      rw.push_all(b);
      rw.replace_child(i, nl->address(), kDeferredChecksum);
      auto step = finish_branch(rw);
      if (!step) return std::unexpected(step.error());
      page = PageRef{};
      release_page(addr);
      res->step = *step;
      return res;
    }
    LeafWriter lw(pm_, types_, u.num_pairs() - 1 + sr.num_pairs());
    // Keys must reach the writer in ascending order, so the lower-numbered child goes first.
    if (i < s) {
      lw.push_all_except(u, cs.removed_index);
      lw.push_all_except(sr, std::nullopt);
    } else {
      lw.push_all_except(sr, std::nullopt);
      lw.push_all_except(u, cs.removed_index);
    }
    if (auto built = build_unit(lw); !built) return std::unexpected(built.error());
    // The underfull leaf is not listed because delete_leaf has already given up its page.
    to_release.push_back(sib->address);
  } else {
    if (sib->mem()[0] != kBranchPage) return std::unexpected(uneven(sib->address));
    BranchReader sr(sib->mem(), types_.key_width);
    // Both are declared out here because the writer borrows key bytes from c until build_unit has
    // run.
    std::optional<PageRef> c;
    std::optional<BranchWriter> mw_slot;
    if (cs.kind == RemoveStep::Kind::BranchUnderfull) {
      auto cp = read_tree_page(pm_, cs.page, cs.checksum, PageHint::None, types_);
      if (!cp) return std::unexpected(cp.error());
      if (cp->mem()[0] != kBranchPage) return std::unexpected(uneven(cp->address));
      c = std::move(*cp);
      BranchReader cr(c->mem(), types_.key_width);
      BranchWriter& mw = mw_slot.emplace(pm_, types_, cr.count_children() + sr.count_children() + 1);
      if (i < s) {
        mw.push_all(cr);
        // The parent's separator comes down between the two, since the last child of the left one
        // has no key after it. A branch of 2 children and one of 3 merge into 5 children with 1 +
        // 1 + 2 = 4 keys.
        mw.push_key(sep);
        mw.push_all(sr);
      } else {
        mw.push_all(sr);
        mw.push_key(sep);
        mw.push_all(cr);
      }
    } else {  // BranchCollapsed
      // The lone child sits at the same level as the sibling's children, so it joins them at the
      // near end with the separator as the added key.
      BranchWriter& mw = mw_slot.emplace(pm_, types_, sr.count_children() + 2);
      if (i < s) {
        mw.push_child(cs.page, cs.checksum);
        mw.push_key(sep);
        mw.push_all(sr);
      } else {
        mw.push_all(sr);
        mw.push_key(sep);
        mw.push_child(cs.page, cs.checksum);
      }
    }
    BranchWriter& mw = *mw_slot;
    if (auto built = build_unit(mw); !built) return std::unexpected(built.error());
    to_release.push_back(sib->address);
    if (c) to_release.push_back(c->address);
  }

  BranchWriter rw(pm_, types_, n + 2);
  for (size_t j = 0; j <= n; ++j) {
    // The unit stands at s and the key between i and s disappears. Children A, B, C, D with keys
    // k0, k1, k2, i = 2 and s = 1 become A, unit, D with keys k0, k2; a unit of two pages brings
    // unit_key between its halves.
    if (j == i) continue;
    if (j == s) {
      rw.push_child(unit[0].first, unit[0].second);
      if (unit.size() == 2) {
        rw.push_key(unit_key);
        rw.push_child(unit[1].first, unit[1].second);
      }
      if (hi < n) rw.push_key(b.key(hi));
      continue;
    }
    rw.push_child(b.child_page(j), b.child_checksum(j));
    if (j < n) rw.push_key(b.key(j));
  }
  auto step = finish_branch(rw);
  if (!step) return std::unexpected(step.error());
  // Releasing waits until the new pages are built, because the writers borrow bytes from page and
  // sib.
  sib = PageRef{};
  for (PageAddress a : to_release) release_page(a);
  page = PageRef{};
  release_page(addr);
  res->step = *step;
  return res;
}

std::expected<std::optional<ValueGuard>, StorageError> BtreeMutator::remove_tree(Bytes key) {
  if (!root_) return std::nullopt;
  auto page = read_tree_page(pm_, root_->root, root_->checksum, PageHint::None, types_);
  if (!page) return std::unexpected(page.error());
  auto res = delete_in_page(std::move(*page), root_->checksum, key, 0);
  if (!res) return std::unexpected(res.error());
  if (!res->guard) return std::nullopt;
  uint64_t length = root_->length > 0 ? root_->length - 1 : 0;
  RemoveStep& s = res->step;
  // The root has no sibling to merge with, so an underfull branch is accepted as it is. A
  // collapsed one makes its only child the root, and the tree loses a level.
  switch (s.kind) {
    case RemoveStep::Kind::NewRoot:
    case RemoveStep::Kind::BranchUnderfull:
    case RemoveStep::Kind::BranchCollapsed:
      root_ = TreeRoot{s.page, s.checksum, length};
      break;
    case RemoveStep::Kind::LeafEmptied:
      root_.reset();
      break;
    case RemoveStep::Kind::LeafUnderfull: {
      // The root leaf's remaining pairs exist only in the buffer, so they are written to a page
      // now, however few they are.
      LeafReader u(Bytes(s.leaf->bytes), types_.key_width, types_.value_width);
      LeafWriter w(pm_, types_, u.num_pairs() - 1);
      w.push_all_except(u, s.removed_index);
      auto np = w.build();
      if (!np) return std::unexpected(np.error());
      root_ = TreeRoot{np->address(), kDeferredChecksum, length};
      break;
    }
  }
  return std::move(res->guard);
}

}  // namespace vael::db
