/*
 * Walks a B-tree in key order from both ends, and separately lists the address of each page. A
 * cursor is a stack of frames, one page per level; it moves within its leaf or, at the leaf's
 * edge, climbs to a branch with another child and descends again. The range iterator places one
 * cursor by each bound and hands out entries until both stand on the same one. The page walk
 * stacks only branches. Once either iterator has ended or failed, later calls return nothing.
 */
#include "db/tree_store/btree_iters.hpp"

#include "platform/base/error.hpp"

namespace vael::db {

namespace {
TreeCursor::Frame frame_for(PageRef page, const TreeTypes& t, size_t index_hint_last, bool last) {
  bool leaf = page.mem()[0] == kLeafPage;
  size_t count = leaf ? LeafReader(page.mem(), t.key_width, t.value_width).num_pairs()
                      : BranchReader(page.mem(), t.key_width).count_children();
  (void)index_hint_last;
  return TreeCursor::Frame{std::move(page), last ? count - 1 : 0, count, leaf};
}
}  // namespace

// Pushes onto the frames already present, so step can use it to finish a move below a branch that
// stays on the stack. The depth test counts those frames too.
std::expected<void, StorageError> TreeCursor::descend(const PageManager& pm, const TreeTypes& t, PageHint hint,
                                                      PageRef page, bool last) {
  while (true) {
    if (frames.size() >= kMaxTreeDepth) return std::unexpected(tree_too_deep());
    frames.push_back(frame_for(std::move(page), t, 0, last));
    Frame& f = frames.back();
    if (f.leaf) return {};
    BranchReader b(f.page.mem(), t.key_width);
    auto child = read_tree_page(pm, b.child_page(f.index), b.child_checksum(f.index), hint, t);
    if (!child) return std::unexpected(child.error());
    page = std::move(*child);
  }
}

std::expected<std::optional<TreeCursor>, StorageError> TreeCursor::edge(const PageManager& pm, PageRef root,
                                                                        const TreeTypes& t, PageHint hint, bool last) {
  TreeCursor c;
  if (auto d = c.descend(pm, t, hint, std::move(root), last); !d) return std::unexpected(d.error());
  return c;
}

std::expected<std::optional<TreeCursor>, StorageError> TreeCursor::seek(const PageManager& pm, PageRef root,
                                                                        const TreeTypes& t, PageHint hint,
                                                                        const RangeBound& bound, bool lower) {
  // An open lower end starts at the first entry and an open upper end at the last, hence !lower.
  if (bound.kind == RangeBound::Kind::Unbounded) return edge(pm, std::move(root), t, hint, !lower);
  TreeCursor c;
  Bytes key(bound.key);
  PageRef page = std::move(root);
  while (true) {
    if (c.frames.size() >= kMaxTreeDepth) return std::unexpected(tree_too_deep());
    Bytes mem = page.mem();
    if (mem[0] == kBranchPage) {
      BranchReader b(mem, t.key_width);
      size_t i = b.child_for_key(key, t.compare);
      PageAddress child = b.child_page(i);
      c.frames.push_back(Frame{std::move(page), i, b.count_children(), false});
      auto next = read_tree_page(pm, child, b.child_checksum(i), hint, t);
      if (!next) return std::unexpected(next.error());
      page = std::move(*next);
      continue;
    }
    LeafReader r(mem, t.key_width, t.value_width);
    auto [p, found] = r.find_key(key, t.compare);
    size_t n = r.num_pairs();
    bool included = bound.kind == RangeBound::Kind::Included;
    c.frames.push_back(Frame{std::move(page), 0, n, true});
    if (lower) {
      // An excluded bound that is present is skipped. With keys 10, 20, 30 and a lower bound of
      // 20, find_key gives 1, so included starts at 20 and excluded at index 2, which is 30. A
      // bound of 25 gives 2 either way.
      size_t pos = p + ((found && !included) ? 1 : 0);
      if (pos < n) {
        c.frames.back().index = pos;
        return c;
      }
      // No entry of this leaf qualifies. Stepping forward from its last entry lands on the first
      // entry of the next leaf; with no next leaf, nothing lies past the bound.
      c.frames.back().index = n - 1;
      auto s = c.step(pm, t, hint, false);
      if (!s) return std::unexpected(s.error());
      if (!*s) return std::optional<TreeCursor>();
      return c;
    }
    // Upper end: the last entry <= bound (included) or < bound (excluded).
    int64_t pos = (found && included) ? int64_t(p) : int64_t(p) - 1;
    // The position is signed so that -1 can mean before this leaf. With keys 10, 20, 30, an upper
    // bound of 25 gives 2 - 1 = 1, entry 20, and an excluded 10 gives -1.
    if (pos >= 0) {
      c.frames.back().index = static_cast<size_t>(pos);
      return c;
    }
    c.frames.back().index = 0;
    auto s = c.step(pm, t, hint, true);
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::optional<TreeCursor>();
    return c;
  }
}

// Needs a cursor with at least one frame. After false or an error the frames are empty, so leaf,
// entry and step must not be called again.
std::expected<bool, StorageError> TreeCursor::step(const PageManager& pm, const TreeTypes& t, PageHint hint,
                                                   bool backward) {
  Frame& lf = frames.back();
  if (!backward && lf.index + 1 < lf.count) {
    ++lf.index;
    return true;
  }
  if (backward && lf.index > 0) {
    --lf.index;
    return true;
  }
  frames.pop_back();
  // Climbs past branches whose child index is already at the edge. Going forward out of child 0 of
  // 4, the branch moves to index 1 and the descent takes the first entry there; going backward,
  // descend takes the last entry.
  while (!frames.empty()) {
    Frame& f = frames.back();
    bool can = backward ? f.index > 0 : f.index + 1 < f.count;
    if (!can) {
      frames.pop_back();
      continue;
    }
    f.index = backward ? f.index - 1 : f.index + 1;
    BranchReader b(f.page.mem(), t.key_width);
    auto child = read_tree_page(pm, b.child_page(f.index), b.child_checksum(f.index), hint, t);
    if (!child) {
      frames.clear();
      return std::unexpected(child.error());
    }
    if (auto d = descend(pm, t, hint, std::move(*child), backward); !d) {
      frames.clear();
      return std::unexpected(d.error());
    }
    return true;
  }
  return false;
}

Bytes RangeEntry::key() const { return Bytes(page->bytes).subspan(key_offset, key_len); }
Bytes RangeEntry::value() const { return Bytes(page->bytes).subspan(value_offset, value_len); }

RangeEntry TreeCursor::entry(const TreeTypes& t) const {
  const Frame& f = leaf();
  LeafReader r(f.page.mem(), t.key_width, t.value_width);
  size_t ks = r.key_start(f.index), ke = r.key_end(f.index);
  auto [vs, ve] = r.value_range(f.index);
  // The entry carries its own handle on the page buffer plus offsets, so it stays readable after
  // the cursor moves on.
  return RangeEntry{f.page.buffer, ks, ke - ks, vs, ve - vs};
}

struct RangeIter::Walk {
  std::shared_ptr<PageManager> pm;
  TreeTypes types;
  PageHint hint = PageHint::None;
  std::optional<TreeCursor> left, right;
  // Starts out true, so each early return in make leaves an empty iterator.
  bool done = true;
  std::shared_ptr<void> owner;  // keeps a read transaction registered
};

RangeIter::RangeIter() = default;
RangeIter::RangeIter(RangeIter&&) noexcept = default;
RangeIter& RangeIter::operator=(RangeIter&&) noexcept = default;
RangeIter::~RangeIter() = default;

std::expected<RangeIter, StorageError> RangeIter::make(std::shared_ptr<PageManager> pm, std::optional<TreeRoot> root,
                                                       TreeTypes types, PageHint hint, const RangeBound& lower,
                                                       const RangeBound& upper, std::shared_ptr<void> owner) {
  RangeIter it;
  it.walk_ = std::make_unique<Walk>();
  Walk& w = *it.walk_;
  w.pm = std::move(pm);
  w.types = types;
  w.hint = hint;
  w.owner = std::move(owner);
  if (!root) return it;
  for (int side = 0; side < 2; ++side) {
    auto page = read_tree_page(*w.pm, root->root, root->checksum, hint, types);
    if (!page) return std::unexpected(page.error());
    auto c = TreeCursor::seek(*w.pm, std::move(*page), types, hint, side == 0 ? lower : upper, side == 0);
    if (!c) return std::unexpected(c.error());
    (side == 0 ? w.left : w.right) = std::move(*c);
  }
  if (!w.left || !w.right) return it;
  // A lower end past the upper end is an empty range.
  RangeEntry l = w.left->entry(types), r = w.right->entry(types);
  // This happens when no key falls between the bounds. With keys 10 and 20 and bounds 12 to 15,
  // left stands on 20 and right on 10.
  if (types.compare(l.key(), r.key()) > 0) return it;
  w.done = false;
  return it;
}

std::expected<std::optional<RangeEntry>, StorageError> RangeIter::advance(bool backward) {
  if (!walk_ || walk_->done) return std::nullopt;
  Walk& w = *walk_;
  TreeCursor& mover = backward ? *w.right : *w.left;
  // The entry is taken before the cursor moves. When both cursors share a position it is the last
  // one left, whichever end asked for it, and the walk ends without a step that would make them
  // cross.
  RangeEntry e = mover.entry(w.types);
  if (w.left->same_position(*w.right)) {
    w.done = true;
    w.left.reset();
    w.right.reset();
    return e;
  }
  auto s = mover.step(*w.pm, w.types, w.hint, backward);
  if (!s || !*s) {
    // Cannot happen in a sound tree: the ends meet first.
    w.done = true;
    w.left.reset();
    w.right.reset();
    if (!s) return std::unexpected(s.error());
  }
  return e;
}

std::expected<std::optional<RangeEntry>, StorageError> RangeIter::next() { return advance(false); }
std::expected<std::optional<RangeEntry>, StorageError> RangeIter::next_back() { return advance(true); }

std::expected<TreePageIter, StorageError> TreePageIter::make(std::shared_ptr<PageManager> pm, PageAddress root,
                                                             TreeTypes types) {
  TreePageIter it;
  it.pm_ = std::move(pm);
  it.types_ = types;
  auto page = read_tree_page(*it.pm_, root, std::nullopt, PageHint::None, types);
  if (!page) return std::unexpected(page.error());
  it.pending_ = root;
  // A leaf has no children to visit, so only branches are stacked; a tree of one leaf yields just
  // the root through pending_.
  if (page->mem()[0] == kBranchPage) it.stack_.push_back(Frame{std::move(*page), 0});
  return it;
}

std::expected<std::optional<PageAddress>, StorageError> TreePageIter::next() {
  if (pending_) {
    auto a = pending_;
    pending_.reset();
    return a;
  }
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    BranchReader b(f.page.mem(), types_.key_width);
    if (f.next_child >= b.count_children()) {
      stack_.pop_back();
      continue;
    }
    PageAddress child = b.child_page(f.next_child++);
    auto page = read_tree_page(*pm_, child, std::nullopt, PageHint::None, types_);
    if (!page) {
      stack_.clear();
      return std::unexpected(page.error());
    }
    if (page->mem()[0] == kBranchPage) {
      if (stack_.size() >= kMaxTreeDepth) {
        stack_.clear();
        return std::unexpected(tree_too_deep());
      }
      // f and b must not be used after this push, which can move the frames. Stacking the branch
      // while returning its address puts it ahead of its children.
      stack_.push_back(Frame{std::move(*page), 0});
    }
    return child;
  }
  return std::nullopt;
}

}  // namespace vael::db
