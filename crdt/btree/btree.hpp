#pragma once

// The counted B-tree: one element per leaf, every child entry caching the
// aggregate of its subtree, so descending by the caches finds a position in
// logarithmic time. Nodes and leaves live in two generational arenas, so
// callers keep leaf handles (cursors) without ownership cycles.
//
// Shape: the root is always internal (an empty tree is a root without
// children); all leaves lie at one depth; a node holds at most 12 children
// and is split as soon as it reaches 12; a non-root node with fewer than 6
// is repaired by the removal paths. Root-to-leaf paths are plain vectors:
// their length follows the tree's height and is never capped.
//
// An element kind K supplies:
//   Elem, Cache; leaf_cache(elem); zero(); accumulate(acc, next) (the
//   node cache is accumulate over the children in order); rle_len(elem);
//   can_merge(left, right) + merge(left, right) for push; split(elem, offset)
//   (elem keeps the left part, the right part is returned); optionally
//   absorb(elem, offset, new) -> optional new cursor offset, for insert_at.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/btree/arena.hpp"
#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/internal_error.hpp"

namespace vael::crdt {

inline constexpr std::size_t kMaxChildren = 12;  // a node reaching this is split at once
inline constexpr std::size_t kMinChildren = 6;   // fewer makes a non-root node underfull
inline constexpr std::size_t kBuildFanout = 10;  // children per node built by from_elems

struct NodeIndex {
  bool leaf = false;
  Index index;
  static NodeIndex make_leaf(Index i) { return {true, i}; }
  static NodeIndex internal(Index i) { return {false, i}; }
  bool is_leaf() const { return leaf; }
  Index unwrap_internal() const {
    if (leaf) vael::fatal("unwrap_internal on leaf node");
    return index;
  }
  Index unwrap_leaf() const {
    if (!leaf) vael::fatal("unwrap_leaf on internal node");
    return index;
  }
  friend bool operator==(const NodeIndex&, const NodeIndex&) = default;
};

struct LeafIndex {
  Index index;
  friend bool operator==(const LeafIndex&, const LeafIndex&) = default;
  NodeIndex node() const { return NodeIndex::make_leaf(index); }
};

struct NodeIndexHash {
  std::size_t operator()(const NodeIndex& n) const {
    std::uint64_t x = (std::uint64_t(n.index.slot) << 32 | n.index.generation) * 0x9E3779B97F4A7C15ull;
    return std::size_t(x ^ (x >> 29) ^ std::uint64_t(n.leaf));
  }
};

struct Cursor {
  LeafIndex leaf;
  std::uint64_t offset = 0;  // in the unit of the query that produced it
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// One entry of a root-to-node path.
struct Idx {
  NodeIndex arena;
  std::uint8_t arr = 0;  // position among the parent's children (0 for the root)
  friend bool operator==(const Idx&, const Idx&) = default;
};
using Path = std::vector<Idx>;

struct QueryResult {
  LeafIndex leaf;
  std::uint64_t offset = 0;
  bool found = false;
};

struct LeafSplit {
  Index parent;                      // node holding the boundary
  std::optional<LeafIndex> boundary; // leaf beginning at the boundary; none at the very end
  std::uint64_t offset = 0;          // 0 unless boundary is none
  std::optional<LeafIndex> prev_leaf;
  std::size_t insert_slot = 0;       // child position in `parent` at the boundary
  std::optional<LeafIndex> split_off;
};

// Where a cursor falls between two leaves (the cursor's leaf split when the
// cursor lay inside it).
struct LeafBoundary {
  Index parent;                          // node holding the cursor's leaf afterwards
  std::uint64_t position = 0;            // child position in `parent` at the boundary
  std::optional<LeafIndex> next;         // leaf beginning at the boundary; none at the very end
  std::optional<LeafIndex> prev_sibling; // child before the cursor's leaf in `parent`
  std::optional<NodeIndex> new_leaf;     // leaf made by the split, if any
};

bool debug_fmt(Formatter& f, const NodeIndex& n);   // Leaf(Index {..}) / Internal(Index {..})
bool debug_fmt(Formatter& f, const LeafIndex& l);   // LeafIndex(Index {..})
bool debug_fmt(Formatter& f, const Idx& i);         // Idx { arena: .., arr: .. }

// Kinds whose node cache is a plain lane sum pass changes upward as
// differences; the others always recompute.
template <class K>
concept CacheDiffKind = requires(const typename K::Cache& a) {
  { K::sub(a, a) } -> std::same_as<typename K::Cache>;
};

template <class K>
class BTree {
 public:
  using Elem = typename K::Elem;
  using Cache = typename K::Cache;
  // Per node or leaf, what its entry in its parent must still grow by.
  using CacheDiffMap = std::unordered_map<NodeIndex, Cache, NodeIndexHash>;
  static constexpr bool kHasDiff = CacheDiffKind<K>;

  struct Child {
    NodeIndex index;
    Cache cache;
    friend bool debug_fmt(Formatter& f, const Child& c) {
      return debug_fmt_struct(f, "Child", {{"index", c.index}, {"cache", c.cache}});
    }
  };

  struct Node {
    std::array<Child, kMaxChildren> slots{};
    std::uint8_t len = 0;
    std::optional<NodeIndex> parent;   // none exactly for the root
    std::uint8_t slot_in_parent = 255; // 255: not yet assigned

    std::span<Child> children() { return {slots.data(), len}; }
    std::span<const Child> children() const { return {slots.data(), len}; }
    bool is_full() const { return len >= kMaxChildren; }
    void push(Child c) {
      if (len >= kMaxChildren) vael::fatal("called `Result::unwrap()` on an `Err` value");
      slots[len++] = std::move(c);
    }
    void insert(std::size_t pos, Child c) {
      if (pos > len)
        vael::fatal("insertion index (is " + std::to_string(pos) + ") should be <= len (is " + std::to_string(len) + ")");
      if (len >= kMaxChildren) vael::fatal("called `Result::unwrap()` on an `Err` value");
      for (std::size_t k = len; k > pos; --k) slots[k] = std::move(slots[k - 1]);
      slots[pos] = std::move(c);
      ++len;
    }
    Child remove(std::size_t pos) {
      if (pos >= len)
        vael::fatal("removal index (is " + std::to_string(pos) + ") should be < len (is " + std::to_string(len) + ")");
      Child c = std::move(slots[pos]);
      for (std::size_t k = pos; k + 1 < len; ++k) slots[k] = std::move(slots[k + 1]);
      --len;
      slots[len] = Child{};
      return c;
    }
    void truncate(std::size_t n) {
      if (n > len) vael::fatal("a node truncated to more children than it holds");
      for (std::size_t k = n; k < len; ++k) slots[k] = Child{};
      len = std::uint8_t(n);
    }
  };

  struct LeafNode {
    Elem elem;
    Index parent;
  };

  BTree() : root_cache_(K::zero()) { root_ = NodeIndex::internal(nodes_.insert(Node{})); }
  BTree(BTree&&) noexcept = default;
  BTree& operator=(BTree&&) noexcept = default;
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // ---- access -------------------------------------------------------------

  NodeIndex root() const { return root_; }
  const Cache& root_cache() const { return root_cache_; }
  bool is_empty() const { return node(root_.index).len == 0; }
  std::uint32_t leaf_count() const { return leaves_.len(); }
  std::uint32_t node_count() const { return nodes_.len(); }

  // Element of a live leaf, or null. The pointer is valid until the next
  // change to the tree.
  const Elem* get_elem(LeafIndex l) const {
    auto* leaf = leaves_.get(l.index);
    return leaf ? &leaf->elem : nullptr;
  }
  // Mutable access; after changing the element call refresh_leaf_cache.
  Elem* get_elem_mut(LeafIndex l) {
    auto* leaf = leaves_.get(l.index);
    return leaf ? &leaf->elem : nullptr;
  }
  const Node* get_node(Index i) const { return nodes_.get(i); }
  const LeafNode* get_leaf(LeafIndex l) const { return leaves_.get(l.index); }

  // ---- queries ------------------------------------------------------------

  // F: find_child(children, inside&) -> position; confirm_leaf(elem, inside&) -> offset.
  template <class F>
  std::optional<QueryResult> query(F& finder) const {
    Index n = root_.unwrap_internal();
    const Node* cur = &node(n);
    if (cur->len == 0) return std::nullopt;
    bool found = true;
    while (true) {
      bool inside = true;
      std::size_t i = finder.find_child(cur->children(), inside);
      found = found && inside;
      const Child& c = cur->slots[i];
      if (!c.index.is_leaf()) {
        cur = &node(c.index.index);
        continue;
      }
      const LeafNode& leaf = leaf_at(c.index.index);
      bool leaf_inside = true;
      std::uint64_t off = finder.confirm_leaf(leaf.elem, leaf_inside);
      return QueryResult{LeafIndex{c.index.index}, off, found && leaf_inside};
    }
  }

  // ---- building -------------------------------------------------------------

  static BTree from_elems(std::vector<Elem> elems) {
    BTree t;
    if (elems.empty()) return t;
    Index provisional = t.root_.index;
    std::vector<Index> level;
    for (auto& e : elems) {
      if (level.empty() || t.node(level.back()).len == kBuildFanout) level.push_back(t.nodes_.insert(Node{}));
      Index bottom = level.back();
      Cache c = K::leaf_cache(e);
      Index leaf = t.leaves_.insert(LeafNode{std::move(e), bottom});
      t.node_mut(bottom).push(Child{NodeIndex::make_leaf(leaf), std::move(c)});
    }
    while (level.size() > 1) {
      std::vector<Index> above;
      for (Index n : level) {
        if (above.empty() || t.node(above.back()).len == kBuildFanout) above.push_back(t.nodes_.insert(Node{}));
        Index up = above.back();
        Cache c = t.sum_children(n);
        Node& un = t.node_mut(up);
        auto& child = t.node_mut(n);
        child.parent = NodeIndex::internal(up);
        child.slot_in_parent = un.len;
        un.push(Child{NodeIndex::internal(n), std::move(c)});
      }
      level = std::move(above);
    }
    t.nodes_.remove(provisional);
    t.root_ = NodeIndex::internal(level[0]);
    t.node_mut(level[0]).parent.reset();
    t.root_cache_ = t.sum_children(level[0]);
    return t;
  }

  // Appends after the last leaf; returns where the element's content begins.
  Cursor push(Elem e) {
    Index r = root_.unwrap_internal();
    Cache c = K::leaf_cache(e);
    if (node(r).len == 0) {
      Index leaf = leaves_.insert(LeafNode{std::move(e), r});
      node_mut(r).push(Child{NodeIndex::make_leaf(leaf), c});
      refresh_leaf_cache(NodeIndex::internal(r), true, c);
      return {LeafIndex{leaf}, 0};
    }
    Index p = r;
    while (true) {
      const Node& n = node(p);
      if (n.len == 0) internal_error("empty node on the last path");
      const Child& last = n.slots[n.len - 1];
      if (last.index.is_leaf()) break;
      p = last.index.index;
    }
    Node& pn = node_mut(p);
    Index last_leaf = pn.slots[pn.len - 1].index.index;
    LeafNode& l = leaf_mut(last_leaf);
    if (K::can_merge(l.elem, e)) {
      std::uint64_t o = K::rle_len(l.elem);
      K::merge(l.elem, e);
      refresh_leaf_cache(NodeIndex::make_leaf(last_leaf), true, c);
      return {LeafIndex{last_leaf}, o};
    }
    Index leaf = leaves_.insert(LeafNode{std::move(e), p});
    node_mut(p).push(Child{NodeIndex::make_leaf(leaf), c});
    refresh_leaf_cache(NodeIndex::internal(p), true, c);
    if (node(p).len >= kMaxChildren) split_node(NodeIndex::internal(p));
    return {LeafIndex{leaf}, 0};
  }

  // Inserts at a cursor. Returns where the content begins and, when a leaf
  // was split to make room, the leaf holding the right part.
  // The whole tree grows by exactly the new element's cache.
  std::pair<Cursor, std::optional<LeafIndex>> insert_at(Cursor at, Elem e) {
    LeafNode& target = leaf_mut(at.leaf.index);
    Cache c = K::leaf_cache(e);
    if constexpr (requires(Elem& x, const Elem& y) { K::absorb(x, std::uint64_t{}, y); }) {
      if (auto off = K::absorb(target.elem, at.offset, e)) {
        refresh_leaf_cache(at.leaf.node(), true, c);
        return {Cursor{at.leaf, *off}, std::nullopt};
      }
    }
    LeafBoundary b = next_leaf(at);
    Index leaf = leaves_.insert(LeafNode{std::move(e), b.parent});
    node_mut(b.parent).insert(std::size_t(b.position), Child{NodeIndex::make_leaf(leaf), c});
    refresh_leaf_cache(NodeIndex::internal(b.parent), true, c);
    if (node(b.parent).len >= kMaxChildren) split_node(NodeIndex::internal(b.parent));
    std::optional<LeafIndex> split;
    if (b.new_leaf) split = LeafIndex{b.new_leaf->unwrap_leaf()};
    return {Cursor{LeafIndex{leaf}, 0}, split};
  }

  // The cursor as a boundary between two leaves (split_leaf_at_cursor in
  // the shape the positional insertion reads).
  LeafBoundary next_leaf(Cursor at) {
    LeafSplit s = split_leaf_at_cursor(at);
    LeafBoundary b{s.parent, s.insert_slot, s.boundary, s.prev_leaf, std::nullopt};
    if (s.split_off) b.new_leaf = s.split_off->node();
    return b;
  }

  // Makes the cursor a leaf boundary, splitting the element under it.
  LeafSplit split_leaf_at_cursor(Cursor at) {
    while (true) {
      const LeafNode& l = leaf_at(at.leaf.index);
      Index p = l.parent;
      std::size_t i = position_of_leaf(p, at.leaf.index);
      LeafSplit out;
      out.parent = p;
      if (i > 0) out.prev_leaf = LeafIndex{node(p).slots[i - 1].index.unwrap_leaf()};
      std::uint64_t n = K::rle_len(l.elem);
      if (at.offset == 0) {
        out.boundary = at.leaf;
        out.insert_slot = i;
        return out;
      }
      if (at.offset == n) {
        out.insert_slot = i + 1;
        if (i + 1 < node(p).len) {
          out.boundary = LeafIndex{node(p).slots[i + 1].index.unwrap_leaf()};
        } else if (auto next = next_node_same_level(at.leaf.node())) {
          out.boundary = LeafIndex{next->unwrap_leaf()};
        } else {
          out.offset = at.offset;
        }
        return out;
      }
      if (at.offset > n) {
        vael::fatal("elem.rle_len=" + std::to_string(n) + " but pos.offset=" + std::to_string(at.offset) +
                    " Elem:" + to_debug(l.elem));
      }
      if (node(p).len >= kMaxChildren - 1) {
        split_node(NodeIndex::internal(p));
        continue;  // the leaf may have another parent now
      }
      LeafNode& lm = leaf_mut(at.leaf.index);
      Elem right = K::split(lm.elem, at.offset);
      Cache left_cache = K::leaf_cache(lm.elem);
      Cache right_cache = K::leaf_cache(right);
      Index nl = leaves_.insert(LeafNode{std::move(right), p});
      Node& pn = node_mut(p);
      pn.slots[i].cache = std::move(left_cache);
      pn.insert(i + 1, Child{NodeIndex::make_leaf(nl), std::move(right_cache)});
      out.boundary = LeafIndex{nl};
      out.insert_slot = i + 1;
      out.split_off = LeafIndex{nl};
      return out;
    }
  }

  // ---- removal ------------------------------------------------------------

  // Removes one leaf; none when the handle is not live.
  std::optional<Elem> remove_leaf(LeafIndex x) {
    if (!leaves_.live(x.index)) return std::nullopt;
    Index p = leaf_at(x.index).parent;
    node_mut(p).remove(position_of_leaf(p, x.index));
    std::optional<Elem> out = std::move(leaves_.remove(x.index)->elem);
    refresh_up(p);
    Index n = p;
    // Unlink ancestors left without children, stopping at the root.
    while (n != root_.index && node(n).len == 0) {
      Index q = node(n).parent->unwrap_internal();
      std::size_t s = node(n).slot_in_parent;
      if (s >= node(q).len || node(q).slots[s].index != NodeIndex::internal(n))
        internal_error("node missing from its parent");
      node_mut(q).remove(s);
      renumber_child_slots(NodeIndex::internal(q), s);
      nodes_.remove(n);
      n = q;
      refresh_up(n);
    }
    repair_from(n);
    collapse_root();
    return out;
  }

  // Removing iterator over a range of leaves. `next` takes the leaves out
  // one by one (their entries stay in the parents meanwhile); finishing --
  // on destruction at the latest -- takes out what is left, drops the stale
  // entries and emptied nodes, recomputes the caches on the two boundary
  // paths and repairs underfull nodes in one pass. The tree must not be
  // touched in between.
  class Drain {
   public:
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    ~Drain() { finish(); }

    std::optional<Elem> next() {
      if (done_) return std::nullopt;
      if (path_.empty()) internal_error("drain without a path");
      NodeIndex cur = path_.back().arena;
      if (end_ && cur == end_->node()) return std::nullopt;
      if (!t_->advance(path_, path_.size())) done_ = true;
      auto removed = t_->leaves_.remove(cur.unwrap_leaf());
      if (!removed) internal_error("drained leaf is missing");
      return std::optional<Elem>(std::move(removed->elem));
    }

    void finish() {
      if (finished_) return;
      finished_ = true;
      while (next()) {
      }
      if (cleanup_) t_->finish_drain(*cleanup_);
    }

   private:
    friend class BTree;
    struct Cleanup {
      Path start, end;                 // paths to the first drained leaf and to the end (or last) leaf
      std::optional<LeafIndex> before;  // the leaf just before the range
      std::optional<LeafIndex> after;   // the leaf just after it
    };
    explicit Drain(BTree& t) : t_(&t), done_(true) {}
    Drain(BTree& t, Path path, std::optional<LeafIndex> end, Cleanup c)
        : t_(&t), path_(std::move(path)), end_(end), cleanup_(std::move(c)) {}

    BTree* t_;
    Path path_;
    std::optional<LeafIndex> end_;
    bool done_ = false;
    bool finished_ = false;
    std::optional<Cleanup> cleanup_;
  };

  // A drain of the elements between two cursors; leaf boundaries are made at
  // both, the end first so that the start's leaf survives a split there. An
  // end before the start drains nothing.
  Drain drain_range(Cursor start, Cursor end) {
    if (is_empty()) return Drain(*this);
    LeafSplit es = split_leaf_at_cursor(end);
    LeafSplit ss = split_leaf_at_cursor(start);
    if (!ss.boundary) return Drain(*this);
    typename Drain::Cleanup c;
    c.start = path_to_leaf(ss.boundary->node());
    std::optional<LeafIndex> end_leaf = es.boundary;
    if (end_leaf) {
      c.end = path_to_leaf(end_leaf->node());
      if (path_before(c.end, c.start)) {
        end_leaf = ss.boundary;
        c.end = c.start;
      }
    } else {
      c.end = path_to_leaf(last_leaf()->node());
    }
    c.before = prev_leaf(*ss.boundary);
    c.after = end_leaf;
    Path p = c.start;
    return Drain(*this, std::move(p), end_leaf, std::move(c));
  }

  // A drain between two positions of one unit; `make_finder(p)` gives the
  // finder of position p. Positions outside the tree drain nothing there.
  template <class MakeFinder>
  Drain drain_positions(std::int64_t p, std::int64_t q, MakeFinder make_finder) {
    p = std::max<std::int64_t>(p, 0);
    auto fs = make_finder(p);
    auto fe = make_finder(std::max(p, q));
    auto s = query(fs);
    auto e = query(fe);
    if (!s || !e) return Drain(*this);
    // Past the end a query lands on the last leaf beyond its length.
    auto at = [&](const QueryResult& r) { return Cursor{r.leaf, std::min(r.offset, K::rle_len(leaf_at(r.leaf.index).elem))}; };
    return drain_range(at(*s), at(*e));
  }

  // Removes the elements between two cursors and returns them in order.
  std::vector<Elem> drain(Cursor start, Cursor end) {
    std::vector<Elem> out;
    Drain d = drain_range(start, end);
    while (auto e = d.next()) out.push_back(std::move(*e));
    return out;
  }

  // Repairs the underfull nodes on a leaf's path, from the top, and again
  // on the rebuilt path until a pass finds nothing to repair. That ends:
  // a repair either fills both nodes of a pair or removes a node, and only
  // a removal can leave a node above underfull again. (The pass count is
  // bounded all the same, far above what any tree needs.)
  void fix_underfull_along_path(LeafIndex leaf) {
    for (int pass = 0; pass < 1000; ++pass) {
      if (!leaves_.live(leaf.index)) return;
      Path p = path_to_leaf(leaf.node());
      if (p.size() <= 2) return;
      std::size_t repairs = 0;
      for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        Index n = p[i].arena.unwrap_internal();
        if (!nodes_.live(n) || n == root_.index) continue;  // lifted or freed by a repair above
        if (node(n).len >= kMinChildren) continue;
        std::uint32_t nodes_before = nodes_.len();
        std::size_t len_before = node(n).len;
        fix_underfull(NodeIndex::internal(n));
        if (nodes_.len() != nodes_before || !nodes_.live(n) || node(n).len != len_before) ++repairs;
      }
      if (repairs == 0) return;
    }
  }

  // Removes every leaf; the root handle stays.
  void clear() {
    Index r = root_.index;
    for (const Child& c : std::vector<Child>(node(r).children().begin(), node(r).children().end()))
      free_subtree(c.index);
    node_mut(r).truncate(0);
    root_cache_ = K::zero();
  }

  // ---- structural steps (exposed for callers and tests) ------------------------

  void split_node(NodeIndex ni) {
    Index n = ni.unwrap_internal();
    std::size_t len = node(n).len;
    std::size_t m = len / 2;
    Node right;
    right.parent = node(n).parent;
    for (std::size_t k = m; k < len; ++k) right.push(std::move(node_mut(n).slots[k]));
    node_mut(n).truncate(m);
    Index r = nodes_.insert(std::move(right));
    reparent_children(r, 0);
    if (!node(n).parent) {
      // The root keeps its handle: its halves move into two new children.
      Node left;
      left.parent = NodeIndex::internal(n);
      left.slot_in_parent = 0;
      for (auto& c : node_mut(n).children()) left.push(std::move(c));
      node_mut(n).truncate(0);
      Index l = nodes_.insert(std::move(left));
      reparent_children(l, 0);
      node_mut(r).parent = NodeIndex::internal(n);
      node_mut(r).slot_in_parent = 1;
      Cache lc = sum_children(l), rc = sum_children(r);
      node_mut(n).push(Child{NodeIndex::internal(l), std::move(lc)});
      node_mut(n).push(Child{NodeIndex::internal(r), std::move(rc)});
      root_cache_ = sum_children(n);
      return;
    }
    Index p = node(n).parent->unwrap_internal();
    std::size_t s = node(n).slot_in_parent;
    node_mut(p).slots[s].cache = sum_children(n);
    Cache rc = sum_children(r);
    node_mut(p).insert(s + 1, Child{NodeIndex::internal(r), std::move(rc)});
    renumber_child_slots(NodeIndex::internal(p), s + 1);
    if (node(p).len >= kMaxChildren) split_node(NodeIndex::internal(p));
  }

  void renumber_child_slots(NodeIndex ni, std::size_t from) {
    Index n = ni.unwrap_internal();
    const Node& nn = node(n);
    if (from >= nn.len || nn.slots[0].index.is_leaf()) return;
    for (std::size_t k = from; k < nn.len; ++k) node_mut(nn.slots[k].index.index).slot_in_parent = std::uint8_t(k);
  }

  // Repairs one underfull node by merging with or borrowing from a sibling
  // (the left one, or the right one at slot 0). Returns the parent when it
  // is left underfull in turn; an empty node is unlinked and its parent
  // returned. Repairing the root lowers the tree instead.
  std::optional<NodeIndex> fix_underfull(NodeIndex ni) {
    Index n = ni.unwrap_internal();
    if (n == root_.index) {
      collapse_root();
      return std::nullopt;
    }
    if (!node(n).parent) internal_error("non-root node without a parent");
    Index p = node(n).parent->unwrap_internal();
    std::size_t s = node(n).slot_in_parent;
    if (s >= node(p).len || node(p).slots[s].index != NodeIndex::internal(n))
      internal_error("node missing from its parent");
    if (node(n).len == 0) {
      node_mut(p).remove(s);
      nodes_.remove(n);
      renumber_child_slots(NodeIndex::internal(p), s);
      return NodeIndex::internal(p);
    }
    if (node(p).len < 2) {
      if (p == root_.index) {
        collapse_root();
        return std::nullopt;
      }
      // A lone child (left by bulk building): repair the parent first, then
      // come back to this node, which has siblings afterwards.
      std::optional<NodeIndex> up = fix_underfull(NodeIndex::internal(p));
      while (up) up = fix_underfull(*up);
      if (!nodes_.live(n) || n == root_.index || node(n).len >= kMinChildren) return std::nullopt;
      return NodeIndex::internal(n);
    }
    bool sib_is_left = s > 0;
    std::size_t ss = sib_is_left ? s - 1 : s + 1;
    Index sib = node(p).slots[ss].index.unwrap_internal();
    std::size_t total = std::size_t(node(n).len) + node(sib).len;
    if (total < kMaxChildren) {
      // Merge: n survives under its handle, the sibling is freed.
      std::vector<Child> merged;
      auto take = [&](Index from) {
        for (auto& c : node_mut(from).children()) merged.push_back(std::move(c));
        node_mut(from).truncate(0);
      };
      if (sib_is_left) {
        take(sib);
        take(n);
      } else {
        take(n);
        take(sib);
      }
      for (auto& c : merged) node_mut(n).push(std::move(c));
      reparent_children(n, 0);
      node_mut(p).remove(ss);
      nodes_.remove(sib);
      renumber_child_slots(NodeIndex::internal(p), std::min(s, ss));
      std::size_t ns = node(n).slot_in_parent;
      node_mut(p).slots[ns].cache = sum_children(n);
    } else {
      // Borrow: the pair evens out, the fuller one giving half the difference.
      Index a = sib_is_left ? sib : n, b = sib_is_left ? n : sib;
      std::size_t la = node(a).len, lb = node(b).len;
      if (la < lb) {
        for (std::size_t j = 0, k = (lb - la) / 2; j < k; ++j) node_mut(a).push(node_mut(b).remove(0));
      } else {
        for (std::size_t j = 0, k = (la - lb) / 2; j < k; ++j) node_mut(b).insert(0, node_mut(a).remove(node(a).len - 1));
      }
      reparent_children(a, 0);
      reparent_children(b, 0);
      std::size_t sa = std::min(s, ss);
      node_mut(p).slots[sa].cache = sum_children(a);
      node_mut(p).slots[sa + 1].cache = sum_children(b);
    }
    if (node(p).len < kMinChildren) return NodeIndex::internal(p);
    return std::nullopt;
  }

  // Lowers the tree while the root holds a single internal child.
  void collapse_root() {
    Index r = root_.index;
    bool lowered = false;
    while (node(r).len == 1 && !node(r).slots[0].index.is_leaf()) {
      Index c = node(r).slots[0].index.index;
      node_mut(r).truncate(0);
      for (auto& ch : node_mut(c).children()) node_mut(r).push(std::move(ch));
      node_mut(c).truncate(0);
      nodes_.remove(c);
      lowered = true;
    }
    if (lowered) {
      node_mut(r).parent.reset();
      node_mut(r).slot_in_parent = 255;
      reparent_children(r, 0);
    }
  }

  // Unlinks an internal node left without children from its parent, and
  // the parent too when that empties it; repairs the first ancestor that
  // keeps children. The root stays.
  void remove_internal_node(Index n) {
    while (n != root_.index) {
      auto removed = nodes_.remove(n);
      if (!removed) internal_error("removing a missing node");
      if (!removed->parent) internal_error("non-root node without a parent");
      Index p = removed->parent->unwrap_internal();
      std::size_t s = removed->slot_in_parent;
      node_mut(p).remove(s);
      renumber_child_slots(NodeIndex::internal(p), s);
      if (node(p).len != 0) {
        if (p == root_.index) collapse_root();
        else repair_from(p);
        return;
      }
      n = p;
    }
  }

  // Frees a node (leaf or internal) with everything below it; its entry in
  // the parent is the caller's to unlink.
  void free_subtree(NodeIndex start) {
    std::vector<NodeIndex> work{start};
    while (!work.empty()) {
      NodeIndex x = work.back();
      work.pop_back();
      if (x.is_leaf()) {
        leaves_.remove(x.index);
        continue;
      }
      auto removed = nodes_.remove(x.index);
      if (!removed) continue;  // stale: nothing to free
      for (const Child& c : removed->children()) work.push_back(c.index);
    }
  }

  // ---- caches -------------------------------------------------------------------

  // Rewrites a leaf's entry from its element and recomputes every cache above.
  void refresh_leaf_cache(LeafIndex l) { refresh_leaf_cache(l.node(), false, std::nullopt); }

  // Brings the caches above a changed leaf, or above an internal node whose
  // children changed, up to date. For a leaf its entry is rewritten from the
  // element first. With `can_use_diff` and a difference (the new cache minus
  // the old entry, for a leaf; for a node, what its own entry must grow by)
  // the difference is added along the ancestors; with `can_use_diff` alone
  // the node's entry is recomputed and its change added above; otherwise
  // every level up to the root is recomputed. Kinds without differences
  // always recompute.
  void refresh_leaf_cache(NodeIndex ni, bool can_use_diff, std::optional<Cache> diff) {
    if (ni.is_leaf()) {
      Index p = leaf_at(ni.index).parent;
      node_mut(p).slots[position_of_leaf(p, ni.index)].cache = K::leaf_cache(leaf_at(ni.index).elem);
      ni = NodeIndex::internal(p);
    }
    Index n = ni.unwrap_internal();
    if constexpr (kHasDiff) {
      if (can_use_diff) {
        if (diff) {
          propagate_cache_diff(ni, *diff);
          return;
        }
        const Node& nn = node(n);
        if (!nn.parent) {
          root_cache_ = sum_children(n);
          return;
        }
        Index g = nn.parent->unwrap_internal();
        Cache now = sum_children(n);
        Cache& entry = entry_in_parent(g, nn.slot_in_parent);
        Cache d = K::sub(now, entry);
        entry = std::move(now);
        propagate_cache_diff(NodeIndex::internal(g), d);
        return;
      }
    }
    refresh_up(n);
  }

  // Adds a difference to the node's entry in its parent, to every entry
  // above and to the root cache. Lanes wrap at their width.
  void propagate_cache_diff(NodeIndex ni, const Cache& diff)
    requires kHasDiff
  {
    Index cur = ni.unwrap_internal();
    while (true) {
      const Node& nn = node(cur);
      if (!nn.parent) {
        K::accumulate(root_cache_, diff);
        return;
      }
      Index p = nn.parent->unwrap_internal();
      K::accumulate(entry_in_parent(p, nn.slot_in_parent), diff);
      cur = p;
    }
  }

  // Applies many differences at once, level by level: the differences of
  // siblings are merged in their parent's entry of the map before that
  // parent climbs, so each ancestor is touched once per level. Keys are
  // leaves (with the change of their cache) or internal nodes (with a
  // difference, or none to recompute them). The map is consumed.
  void update_leaves_and_caches(CacheDiffMap diffs)
    requires kHasDiff
  {
    std::vector<NodeIndex> level;
    level.reserve(diffs.size());
    for (const auto& kv : diffs) level.push_back(kv.first);
    while (!level.empty()) {
      std::unordered_set<NodeIndex, NodeIndexHash> next;
      for (NodeIndex n : level) {
        Cache d;
        Index p;
        if (!n.is_leaf()) {
          const Node& nn = node(n.index);
          if (!nn.parent) continue;  // the root's own difference is not needed
          p = nn.parent->unwrap_internal();
          Cache& entry = entry_in_parent(p, nn.slot_in_parent);
          if (auto it = diffs.find(n); it != diffs.end()) {
            d = std::move(it->second);
            diffs.erase(it);
            K::accumulate(entry, d);
          } else {
            Cache now = sum_children(n.index);
            d = K::sub(now, entry);
            entry = std::move(now);
          }
        } else {
          p = leaf_at(n.index).parent;
          auto it = diffs.find(n);
          if (it == diffs.end())
            internal_error("changed leaf without its cache difference");
          d = std::move(it->second);
          diffs.erase(it);
          Node& pn = node_mut(p);
          for (std::size_t k = 0; k < pn.len; ++k) {
            if (pn.slots[k].index == n) {
              K::accumulate(pn.slots[k].cache, d);
              break;
            }
          }
        }
        NodeIndex pi = NodeIndex::internal(p);
        next.insert(pi);
        auto [it, fresh] = diffs.try_emplace(pi, d);
        if (!fresh) K::accumulate(it->second, d);
      }
      level.assign(next.begin(), next.end());
    }
    root_cache_ = sum_children(root_.index);
  }
  void apply_cache_diffs(CacheDiffMap diffs)
    requires kHasDiff
  {
    update_leaves_and_caches(std::move(diffs));
  }

  // Brings the caches above many changed leaves up to date, touching every
  // ancestor once per level however many of its descendants changed.
  // Recomputing form, for leaves changed by an unknown amount.
  void update_leaves_and_caches(const std::vector<LeafIndex>& changed) {
    std::vector<Index> level;
    for (LeafIndex l : changed) {
      Index p = leaf_at(l.index).parent;
      node_mut(p).slots[position_of_leaf(p, l.index)].cache = K::leaf_cache(leaf_at(l.index).elem);
      level.push_back(p);
    }
    while (!level.empty()) {
      std::sort(level.begin(), level.end(), [](Index a, Index b) { return std::pair(a.slot, a.generation) < std::pair(b.slot, b.generation); });
      level.erase(std::unique(level.begin(), level.end()), level.end());
      std::vector<Index> above;
      for (Index n : level) {
        const Node& nn = node(n);
        if (!nn.parent) continue;
        Index p = nn.parent->index;
        node_mut(p).slots[nn.slot_in_parent].cache = sum_children(n);
        above.push_back(p);
      }
      level = std::move(above);
    }
    root_cache_ = sum_children(root_.index);
  }

  // Drops the child entries of a node whose handles are no longer live.
  void retain_live_children(NodeIndex ni) {
    Index n = ni.unwrap_internal();
    Node& nn = node_mut(n);
    std::size_t w = 0;
    for (std::size_t k = 0; k < nn.len; ++k) {
      const Child& c = nn.slots[k];
      bool live = c.index.is_leaf() ? leaves_.live(c.index.index) : nodes_.live(c.index.index);
      if (live) nn.slots[w++] = std::move(nn.slots[k]);
    }
    nn.truncate(w);
    renumber_child_slots(ni, 0);
  }

  // Frees a node unlinked from its parent and everything below it; a stale
  // handle frees nothing.
  void purge(NodeIndex start) { free_subtree(start); }

  // The sum, in one lane, of every entry before the leaf: its position.
  template <class Lane>
  std::int64_t leaf_position(LeafIndex l, Lane lane) const {
    Path p = path_to_leaf(l.node());
    std::int64_t sum = 0;
    for (std::size_t d = 0; d + 1 < p.size(); ++d) {
      const Node& n = node(p[d].arena.unwrap_internal());
      for (std::size_t k = 0; k < p[d + 1].arr; ++k) sum += lane(n.slots[k].cache);
    }
    if (!leaves_.live(l.index)) internal_error("leaf vanished");
    return sum;
  }

  // ---- navigation ---------------------------------------------------------------

  Path path_to_leaf(NodeIndex x) const {
    Path p;
    NodeIndex c = x;
    while (true) {
      if (c == root_) {
        p.push_back({root_, 0});
        break;
      }
      if (c.is_leaf()) {
        Index parent = leaf_at(c.index).parent;
        p.push_back({c, std::uint8_t(position_of_leaf(parent, c.index))});
        c = NodeIndex::internal(parent);
        continue;
      }
      const Node& n = node(c.index);
      if (!n.parent) internal_error("non-root node without a parent");
      p.push_back({c, n.slot_in_parent});
      c = *n.parent;
    }
    std::reverse(p.begin(), p.end());
    return p;
  }

  // Moves entry d-1 of the path to the next node of its level.
  bool advance(Path& p, std::size_t d) const {
    if (d < 2) return false;
    const Node& parent = node(p[d - 2].arena.unwrap_internal());
    std::size_t k = p[d - 1].arr;
    if (k + 1 < parent.len) {
      p[d - 1] = {parent.slots[k + 1].index, std::uint8_t(k + 1)};
      return true;
    }
    if (!advance(p, d - 1)) return false;
    const Node& np = node(p[d - 2].arena.unwrap_internal());
    if (np.len == 0) internal_error("empty node on a path");
    p[d - 1] = {np.slots[0].index, 0};
    return true;
  }

  // The node's parent and its slot there; none for the root.
  std::optional<std::pair<Index, std::size_t>> parent_and_slot(NodeIndex n) const {
    if (n.is_leaf()) {
      Index p = leaf_at(n.index).parent;
      return std::pair{p, position_of_leaf(p, n.index)};
    }
    const Node& nn = node(n.index);
    if (!nn.parent) return std::nullopt;
    return std::pair{nn.parent->index, std::size_t(nn.slot_in_parent)};
  }

  std::optional<NodeIndex> next_node_same_level(NodeIndex n) const {
    auto up = parent_and_slot(n);
    if (!up) return std::nullopt;
    auto [p, s] = *up;
    if (s + 1 < node(p).len) return node(p).slots[s + 1].index;
    auto q = next_node_same_level(NodeIndex::internal(p));
    if (!q) return std::nullopt;
    const Node& qn = node(q->index);
    if (qn.len == 0) return std::nullopt;
    return qn.slots[0].index;
  }

  std::optional<NodeIndex> prev_node_same_level(NodeIndex n) const {
    auto up = parent_and_slot(n);
    if (!up) return std::nullopt;
    auto [p, s] = *up;
    if (s > 0) return node(p).slots[s - 1].index;
    auto q = prev_node_same_level(NodeIndex::internal(p));
    if (!q) return std::nullopt;
    const Node& qn = node(q->index);
    if (qn.len == 0) return std::nullopt;
    return qn.slots[qn.len - 1].index;
  }

  std::optional<LeafIndex> next_leaf(LeafIndex l) const {
    auto n = next_node_same_level(l.node());
    if (!n) return std::nullopt;
    return LeafIndex{n->unwrap_leaf()};
  }
  std::optional<LeafIndex> prev_leaf(LeafIndex l) const {
    auto n = prev_node_same_level(l.node());
    if (!n) return std::nullopt;
    return LeafIndex{n->unwrap_leaf()};
  }
  std::optional<LeafIndex> first_leaf() const { return edge_leaf(false); }
  std::optional<LeafIndex> last_leaf() const { return edge_leaf(true); }

  // The cursor just after the last element; none for an empty tree.
  std::optional<Cursor> last_cursor() const {
    auto l = last_leaf();
    if (!l) return std::nullopt;
    return Cursor{*l, K::rle_len(leaf_at(l->index).elem)};
  }

  // In-order walk over the leaves: a path from the root to the current
  // bottom node and the unvisited part of its children. Borrows the tree;
  // invalid after a change.
  class LeafIter {
   public:
    explicit LeafIter(const BTree& t) : t_(&t) {
      const Node* n = &t.node(t.root_.unwrap_internal());
      if (n->len == 0) return;
      path_.push_back({t.root_, 0});
      while (!n->slots[0].index.is_leaf()) {
        NodeIndex c = n->slots[0].index;
        path_.push_back({c, 0});
        n = &t.node(c.index);
        if (n->len == 0) internal_error("empty node on the first path");
      }
      bottom_ = n;
      end_ = n->len;
    }
    std::optional<LeafIndex> next_index() {
      const LeafNode* l = step();
      if (!l) return std::nullopt;
      return LeafIndex{bottom_->slots[cur_ - 1].index.index};
    }
    const Elem* next() {
      const LeafNode* l = step();
      return l ? &l->elem : nullptr;
    }

   private:
    const LeafNode* step() {
      if (path_.empty()) return nullptr;
      while (cur_ == end_) {
        if (!t_->advance(path_, path_.size())) {
          path_.clear();
          return nullptr;
        }
        bottom_ = &t_->node(path_.back().arena.unwrap_internal());
        cur_ = 0;
        end_ = bottom_->len;  // empty nodes are passed over
      }
      return &t_->leaf_at(bottom_->slots[cur_++].index.unwrap_leaf());
    }

    const BTree* t_;
    Path path_;  // root to the current bottom node
    const Node* bottom_ = nullptr;
    std::size_t cur_ = 0, end_ = 0;
  };
  LeafIter iter() const { return LeafIter(*this); }

  template <class F>
  void for_each(F&& f) const {
    auto it = iter();
    while (const Elem* e = it.next()) f(*e);
  }
  std::vector<Elem> to_vec() const {
    std::vector<Elem> out;
    for_each([&](const Elem& e) { out.push_back(e); });
    return out;
  }

  struct RangeItem {
    Path path;  // of the leaf
    const Elem* elem;
    LeafIndex leaf;
  };

  // Every leaf from `first` through `last`, both included; to the end of
  // the tree when `last` is none.
  class IterRange {
   public:
    IterRange(const BTree& t, LeafIndex first, std::optional<LeafIndex> last)
        : t_(&t), path_(t.path_to_leaf(first.node())) {
      if (last) end_path_ = t.path_to_leaf(last->node());
    }
    std::optional<RangeItem> next() {
      if (done_) return std::nullopt;
      Path at = path_;
      auto [elem, leaf] = *next_leaf();
      return RangeItem{std::move(at), elem, leaf};
    }
    // The same without the copy of the path.
    std::optional<std::pair<const Elem*, LeafIndex>> next_leaf() {
      if (done_) return std::nullopt;
      if (path_.empty()) internal_error("range walk without a path");
      if (!end_path_.empty() && end_path_.back() == path_.back()) done_ = true;
      LeafIndex leaf{path_.back().arena.unwrap_leaf()};
      const Elem* elem = &t_->leaf_at(leaf.index).elem;
      if (!t_->advance(path_, path_.size())) done_ = true;
      return std::pair{elem, leaf};
    }

   private:
    const BTree* t_;
    Path path_;
    Path end_path_;
    bool done_ = false;
  };

  struct ElemSlice {
    const Elem* elem;
    std::optional<std::uint64_t> start;  // set on the start cursor's leaf
    std::optional<std::uint64_t> end;    // set on the end cursor's leaf
    LeafIndex leaf;
  };

  // The slices of the leaves between two cursors. A leaf reached only at
  // offset 0 of the end cursor is passed over unless yield_empty_end.
  class SliceIter {
   public:
    SliceIter(const BTree& t, Cursor start, Cursor end, bool yield_empty_end)
        : range_(t, start.leaf, end.leaf), start_(start), end_(end), yield_empty_end_(yield_empty_end) {}
    std::optional<ElemSlice> next() {
      while (auto it = range_.next_leaf()) {
        auto [elem, leaf] = *it;
        bool is_end = leaf == end_.leaf;
        if (is_end && end_.offset == 0 && !yield_empty_end_) continue;
        ElemSlice s{elem, std::nullopt, std::nullopt, leaf};
        if (leaf == start_.leaf) s.start = start_.offset;
        if (is_end) s.end = end_.offset;
        return s;
      }
      return std::nullopt;
    }

   private:
    IterRange range_;
    Cursor start_, end_;
    bool yield_empty_end_;
  };
  SliceIter range_slices(Cursor start, Cursor end, bool yield_empty_end) const {
    return SliceIter(*this, start, end, yield_empty_end);
  }
  // Slices from a cursor to the end of the last element.
  SliceIter range_slices_to_end(Cursor start) const {
    auto end = last_cursor();
    if (!end) vael::fatal("called `Option::unwrap()` on a `None` value");
    return SliceIter(*this, start, *end, true);
  }

  std::vector<ElemSlice> iter_range(Cursor start, Cursor end, bool yield_empty_end) const {
    std::vector<ElemSlice> out;
    auto it = range_slices(start, end, yield_empty_end);
    while (auto s = it.next()) out.push_back(*s);
    return out;
  }
  std::vector<ElemSlice> iter_range_to_end(Cursor start) const {
    std::vector<ElemSlice> out;
    auto it = range_slices_to_end(start);
    while (auto s = it.next()) out.push_back(*s);
    return out;
  }

  // Keeps the first n children of a node.
  void truncate_children(NodeIndex ni, std::size_t n) { node_mut(ni.unwrap_internal()).truncate(n); }

  // ---- checks -------------------------------------------------------------

  // Every invariant of the shape and the caches; empty when all hold.
  // `strict_min` also demands at least 5 children in non-root nodes: splitting
  // a node of 11 before a leaf split leaves 5, and every removal repairs a
  // node that drops below 6.
  std::string check_invariants(bool strict_min = true) const {
    std::string err;
    int leaf_depth = -1;
    std::size_t leaves = 0, nodes = 0;
    check_node(root_.index, 0, strict_min, leaf_depth, leaves, nodes, err);
    if (!err.empty()) return err;
    if (!K::equal(root_cache_, sum_children(root_.index))) return "root_cache differs from the sum of the root";
    if (leaves != leaves_.len()) return "leaf arena holds unreachable leaves";
    if (nodes != nodes_.len()) return "node arena holds unreachable nodes";
    return {};
  }

  // Height in levels of internal nodes (1 for a root over leaves).
  std::size_t height() const {
    std::size_t h = 1;
    const Node* n = &node(root_.index);
    while (n->len > 0 && !n->slots[0].index.is_leaf()) {
      n = &node(n->slots[0].index.index);
      ++h;
    }
    return h;
  }

 private:
  const Node& node(Index i) const {
    const Node* n = nodes_.get(i);
    if (!n) internal_error("missing tree node");
    return *n;
  }
  Node& node_mut(Index i) {
    Node* n = nodes_.get(i);
    if (!n) internal_error("missing tree node");
    return *n;
  }
  const LeafNode& leaf_at(Index i) const {
    const LeafNode* l = leaves_.get(i);
    if (!l) internal_error("missing tree leaf");
    return *l;
  }
  LeafNode& leaf_mut(Index i) {
    LeafNode* l = leaves_.get(i);
    if (!l) internal_error("missing tree leaf");
    return *l;
  }
  std::size_t position_of_leaf(Index parent, Index leaf) const {
    const Node& p = node(parent);
    for (std::size_t k = 0; k < p.len; ++k)
      if (p.slots[k].index == NodeIndex::make_leaf(leaf)) return k;
    internal_error("leaf missing from its parent");
  }
  Cache& entry_in_parent(Index parent, std::size_t slot) {
    Node& p = node_mut(parent);
    if (slot >= p.len) internal_error("slot outside the parent's children");
    return p.slots[slot].cache;
  }
  // Whether path a names a leaf before path b's (both of one tree).
  static bool path_before(const Path& a, const Path& b) {
    for (std::size_t i = 1; i < std::min(a.size(), b.size()); ++i)
      if (a[i].arr != b[i].arr) return a[i].arr < b[i].arr;
    return false;
  }
  void remove_children(Index p, std::size_t first, std::size_t last, std::vector<NodeIndex>& doomed) {
    if (last > node(p).len) internal_error("drained range past the children");
    for (std::size_t k = last; k > first; --k) doomed.push_back(node_mut(p).remove(k - 1).index);
    if (first < last) renumber_child_slots(NodeIndex::internal(p), first);
  }
  void finish_drain(typename Drain::Cleanup& c) {
    const Path& S = c.start;
    const Path& E = c.end;
    if (S.size() < 2 || S.size() != E.size())
      internal_error("drain paths of different depths");
    std::size_t bottom = S.size() - 2;  // level of the leaves' parents
    retain_live_children(S[bottom].arena);
    if (E[bottom].arena != S[bottom].arena) retain_live_children(E[bottom].arena);
    std::vector<NodeIndex> doomed;
    for (std::size_t i = bottom; i > 0; --i) {
      Index sn = S[i].arena.unwrap_internal(), en = E[i].arena.unwrap_internal();
      Index ps = S[i - 1].arena.unwrap_internal(), pe = E[i - 1].arena.unwrap_internal();
      if (sn == en) {
        if (node(sn).len != 0) break;
        std::size_t slot = node(sn).slot_in_parent;
        if (slot >= node(ps).len || node(ps).slots[slot].index != NodeIndex::internal(sn))
          internal_error("drained node missing from its parent");
        doomed.push_back(node_mut(ps).remove(slot).index);
        renumber_child_slots(NodeIndex::internal(ps), slot);
        continue;
      }
      std::size_t first = std::size_t(S[i].arr) + (node(sn).len != 0 ? 1 : 0);
      std::size_t last = std::size_t(E[i].arr) + (node(en).len == 0 ? 1 : 0);
      if (ps == pe) {
        remove_children(ps, first, last, doomed);
      } else {
        remove_children(ps, first, node(ps).len, doomed);
        remove_children(pe, 0, last, doomed);
      }
    }
    for (NodeIndex d : doomed) free_subtree(d);
    if (c.after) refresh_leaf_cache(c.after->node(), false, std::nullopt);
    if (!c.before) {
      root_cache_ = sum_children(root_.index);
      collapse_root();
      // The range began at the first leaf: what follows it is repaired too,
      // so the fill of the nodes holds as after any other removal.
      if (c.after) fix_underfull_along_path(*c.after);
      collapse_root();
      return;
    }
    if (c.before != c.after) refresh_leaf_cache(c.before->node(), false, std::nullopt);
    fix_underfull_along_path(*c.before);
    if (auto nx = next_leaf(*c.before)) fix_underfull_along_path(*nx);
    collapse_root();
  }
  Cache sum_children(Index n) const {
    Cache acc = K::zero();
    for (const Child& c : node(n).children()) K::accumulate(acc, c.cache);
    return acc;
  }
  // Recomputes the caches from node n up to the root.
  void refresh_up(Index n) {
    while (true) {
      const Node& nn = node(n);
      if (!nn.parent) {
        root_cache_ = sum_children(n);
        return;
      }
      Index p = nn.parent->index;
      node_mut(p).slots[nn.slot_in_parent].cache = sum_children(n);
      n = p;
    }
  }
  void reparent_children(Index n, std::size_t from) {
    Node& nn = node_mut(n);
    for (std::size_t k = from; k < nn.len; ++k) {
      const Child& c = nn.slots[k];
      if (c.index.is_leaf()) {
        leaf_mut(c.index.index).parent = n;
      } else {
        Node& cn = node_mut(c.index.index);
        cn.parent = NodeIndex::internal(n);
        cn.slot_in_parent = std::uint8_t(k);
      }
    }
  }
  void repair_from(Index n) {
    if (n == root_.index || node(n).len >= kMinChildren) return;
    std::optional<NodeIndex> next = fix_underfull(NodeIndex::internal(n));
    while (next) next = fix_underfull(*next);
  }
  std::optional<LeafIndex> edge_leaf(bool last) const {
    const Node* n = &node(root_.index);
    while (true) {
      if (n->len == 0) return std::nullopt;
      const Child& c = n->slots[last ? n->len - 1 : 0];
      if (c.index.is_leaf()) return LeafIndex{c.index.index};
      n = &node(c.index.index);
    }
  }
  void check_node(Index n, int depth, bool strict_min, int& leaf_depth, std::size_t& leaves, std::size_t& nodes,
                  std::string& err) const {
    if (!err.empty()) return;
    const Node* nn = nodes_.get(n);
    if (!nn) {
      err = "missing node";
      return;
    }
    ++nodes;
    bool is_root = n == root_.index;
    if (nn->len >= kMaxChildren) err = "node holds 12 or more children";
    if (!is_root && nn->len == 0) err = "non-root node without children";
    if (!is_root && strict_min && std::size_t(nn->len) + 1 < kMinChildren) err = "non-root node is underfull";
    if (!err.empty()) return;
    for (std::size_t k = 0; k < nn->len; ++k) {
      const Child& c = nn->slots[k];
      if (c.index.is_leaf() != nn->slots[0].index.is_leaf()) {
        err = "mixed leaf and internal children";
        return;
      }
      if (c.index.is_leaf()) {
        const LeafNode* l = leaves_.get(c.index.index);
        if (!l) {
          err = "missing leaf";
          return;
        }
        ++leaves;
        if (l->parent != n) err = "leaf parent link is wrong";
        if (!K::equal(c.cache, K::leaf_cache(l->elem))) err = "leaf cache differs from its element";
        if (leaf_depth == -1) leaf_depth = depth + 1;
        if (leaf_depth != depth + 1) err = "leaves at different depths";
        if (!err.empty()) return;
      } else {
        const Node* cn = nodes_.get(c.index.index);
        if (!cn) {
          err = "missing child node";
          return;
        }
        if (!cn->parent || cn->parent->index != n || cn->slot_in_parent != k) {
          err = "child node parent or slot link is wrong";
          return;
        }
        check_node(c.index.index, depth + 1, strict_min, leaf_depth, leaves, nodes, err);
        if (!err.empty()) return;
        if (!K::equal(c.cache, sum_children(c.index.index))) {
          err = "child cache differs from the sum of its children";
          return;
        }
      }
    }
  }

  Arena<Node> nodes_;
  Arena<LeafNode> leaves_;
  Cache root_cache_;
  NodeIndex root_;
};

// The common descent rule over one cache lane: the first child whose lane
// exceeds the remaining position (or reaches it, when left-biased) is taken;
// past the end the last child is taken with the remainder measured from its
// start. `leaf(elem, p, inside&)` gives the offset inside the reached element.
template <class Child, class Lane, class Leaf>
struct LaneFinder {
  std::int64_t p;
  Lane lane;
  Leaf leaf;
  bool left_biased = false;

  std::size_t find_child(std::span<const Child> children, bool& inside) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      std::int64_t v = lane(children[i].cache);
      if (left_biased ? p <= v : p < v) {
        inside = true;
        return i;
      }
      if (i + 1 == children.size()) break;  // the last child keeps the remainder
      p -= v;
    }
    inside = false;
    return children.size() - 1;
  }
  template <class Elem>
  std::uint64_t confirm_leaf(const Elem& e, bool& inside) {
    return leaf(e, p, inside);
  }
};

template <class Child, class Lane, class Leaf>
LaneFinder<Child, Lane, Leaf> make_lane_finder(std::int64_t p, Lane lane, Leaf leaf, bool left_biased = false) {
  return {p, lane, leaf, left_biased};
}

namespace detail {
// For kinds whose elements stand alone: one unit each, never merged or split.
template <class E>
struct NoMergeNoSplit {
  static bool can_merge(const E&, const E&) { return false; }
  static void merge(E&, const E&) { vael::fatal("MergeFailed"); }
  static E split(E&, std::uint64_t) { vael::fatal("this element kind never splits"); }
  static std::uint64_t rle_len(const E&) { return 1; }
};
}  // namespace detail

}  // namespace vael::crdt
