#pragma once

// Composition of delta ropes: A followed by B as one delta, written into A
// in place. Positions are those of A's result. Only the leaves under B's
// items are visited; items of B are copied into A only where they survive.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "crdt/common/internal_error.hpp"
#include "crdt/delta/delta_rope.hpp"

namespace vael::crdt {

namespace delta_detail {

template <class K>
std::int64_t data_len(const BTree<K>& t) {
  return t.root_cache().data_len;
}

template <class K>
std::int64_t value_len(const typename K::Elem::Replace& r) {
  return r.value.len();
}

template <class K>
bool is_empty(const typename K::Elem& e) {
  return K::leaf_cache(e).delta_len == 0;
}

// The leaf at data position p and the offset inside it; fatal when a rope
// with items has none.
template <class K>
QueryResult locate(const BTree<K>& t, std::int64_t p) {
  auto f = delta_finder<K>(p);
  auto q = t.query(f);
  if (!q) vael::fatal("called `Option::unwrap()` on a `None` value");
  return *q;
}

// Makes data position p the start of a leaf; returns that leaf, or none
// when nothing of A follows p.
template <class K>
std::optional<LeafIndex> boundary_at(BTree<K>& t, std::int64_t p) {
  if (t.is_empty()) return std::nullopt;
  QueryResult q = locate(t, p);
  std::uint64_t n = K::rle_len(*t.get_elem(q.leaf));
  if (q.offset == 0) return q.leaf;
  if (q.offset >= n) return t.next_leaf(q.leaf);
  LeafSplit s = t.split_leaf_at_cursor(Cursor{q.leaf, q.offset});
  return s.boundary;
}

// The leaves from `from` up to, not including, `to` (to the end when none).
template <class K>
std::vector<LeafIndex> leaves_between(const BTree<K>& t, std::optional<LeafIndex> from, std::optional<LeafIndex> to) {
  std::vector<LeafIndex> out;
  for (auto l = from; l && !(to && *l == *to); l = t.next_leaf(*l)) out.push_back(*l);
  return out;
}

template <class K>
void push_item(BTree<K>& t, typename K::Elem e) {
  if (is_empty<K>(e)) return;
  t.push(std::move(e));
}

template <class K>
void push_plain_retain(BTree<K>& t, std::int64_t n) {
  if (n > 0) t.push(typename K::Elem{typename K::Elem::Retain{n, {}}});
}

// Puts an item at a leaf position: into the leaf's value, onto its end or
// its start when they merge, or as a new leaf there.
template <class K>
void insert_item(BTree<K>& t, LeafIndex leaf, std::uint64_t offset, typename K::Elem e) {
  typename K::Elem* l = t.get_elem_mut(leaf);
  std::uint64_t n = K::rle_len(*l);
  if (K::absorb(*l, offset, e)) {
    t.refresh_leaf_cache(leaf);
    return;
  }
  if (offset == n && K::can_merge(*l, e)) {
    K::merge(*l, e);
    t.refresh_leaf_cache(leaf);
    return;
  }
  if (offset == 0 && K::can_merge(e, *l)) {
    K::merge_left(*l, e);
    t.refresh_leaf_cache(leaf);
    return;
  }
  t.insert_at(Cursor{leaf, offset}, std::move(e));
}

// Cuts [os, oe) (data offsets) out of one leaf for B's replace (value,
// attr, del) and puts the new piece in its place.
template <class K, class V, class A>
void single_leaf_cut(BTree<K>& t, LeafIndex leaf, std::uint64_t os, std::uint64_t oe, const V& value, const A& attr,
                     std::int64_t del) {
  using Elem = typename K::Elem;
  Elem& l = *t.get_elem_mut(leaf);
  Elem piece;
  std::uint64_t f = 0;
  if (auto* r = std::get_if<typename Elem::Retain>(&l.v)) {
    piece = Elem{typename Elem::Replace{value, attr, del}};
    f = std::uint64_t(r->len);
  } else {
    auto& rep = std::get<typename Elem::Replace>(l.v);
    auto vl = std::uint64_t(value_len<K>(rep));
    os = std::min(os, vl);
    oe = std::min(oe, vl);
    rep.del += del - std::int64_t(oe - os);
    piece = Elem{typename Elem::Replace{value, attr, 0}};
    f = vl + std::uint64_t(rep.del);
  }
  std::optional<Elem> right;
  if (oe < f) right = K::split(l, oe);
  std::vector<Elem> pieces;  // what stands where L stood, in order
  if (os > 0) {
    K::split(l, os);  // the cut part is dropped: the piece takes its place
    pieces.push_back(std::move(l));
  }
  pieces.push_back(std::move(piece));
  if (right) pieces.push_back(std::move(*right));
  std::erase_if(pieces, [](const Elem& e) { return is_empty<K>(e); });
  // Rejoin neighbours: the right piece into the middle, then into L.
  for (std::size_t k = pieces.size(); k-- > 1;) {
    if (K::can_merge(pieces[k - 1], pieces[k])) {
      K::merge(pieces[k - 1], pieces[k]);
      pieces.erase(pieces.begin() + std::ptrdiff_t(k));
    }
  }
  if (pieces.empty()) {
    t.remove_leaf(leaf);
    return;
  }
  l = std::move(pieces[0]);
  t.refresh_leaf_cache(leaf);
  LeafIndex at = leaf;
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    at = t.insert_at(Cursor{at, K::rle_len(*t.get_elem(at))}, std::move(pieces[k])).first.leaf;
  }
}

}  // namespace delta_detail

// The replace step of composition: B's replace (value, attr, del) at A's
// result position `index`, which then moves past the value.
template <class K, class V, class A>
void compose_replace(BTree<K>& a, const V& value, const A& attr, std::int64_t del, std::int64_t& index) {
  using namespace delta_detail;
  using Elem = typename K::Elem;
  std::int64_t i = index;
  push_plain_retain(a, i - data_len(a));
  std::int64_t r = del;
  std::int64_t dl = data_len(a);
  if (del > 0 && i < dl) {
    std::int64_t e = std::min(i + del, dl);
    QueryResult qs = locate(a, i), qe = locate(a, e);
    if (qs.leaf == qe.leaf) {
      single_leaf_cut(a, qs.leaf, qs.offset, qe.offset, value, attr, del);
      index += value.len();
      return;
    }
    std::optional<LeafIndex> end = boundary_at(a, e);
    std::optional<LeafIndex> start = boundary_at(a, i);
    for (LeafIndex l : leaves_between(a, start, end)) {
      if (r == 0) break;
      Elem& x = *a.get_elem_mut(l);
      if (auto* ret = std::get_if<typename Elem::Retain>(&x.v)) {
        if (ret->len > r) vael::fatal("assertion failed: *len <= *left_del_len");
        r -= ret->len;
        x = K::delete_only(ret->len);
      } else {
        auto& rep = std::get<typename Elem::Replace>(x.v);
        std::int64_t vl = value_len<K>(rep);
        if (vl > r) internal_error();
        r -= vl;
        x = K::delete_only(rep.del);
      }
      if (is_empty<K>(x)) {
        a.remove_leaf(l);
      } else {
        a.refresh_leaf_cache(l);
      }
    }
    r = del - (e - i);
  }
  if (value.len() > 0 || r > 0) {
    Elem item = value.len() > 0 ? Elem{typename Elem::Replace{value, attr, r}} : K::delete_only(r);
    if (a.is_empty()) {
      a.push(std::move(item));
    } else {
      QueryResult q = locate(a, i);
      insert_item(a, q.leaf, q.offset, std::move(item));
    }
  }
  index += value.len();
}

// Inserts `value` (nothing deleted) at result position pos, first keeping
// up to pos when the rope ends before it. The item joins a neighbour where
// the kind's merge rules allow.
template <class K, class V>
void insert_value_at(BTree<K>& rope, std::int64_t pos, V value) {
  using namespace delta_detail;
  using Elem = typename K::Elem;
  push_plain_retain(rope, pos - data_len(rope));
  Elem item{typename Elem::Replace{std::move(value), {}, 0}};
  if (rope.is_empty()) {
    rope.push(std::move(item));
    return;
  }
  QueryResult q = locate(rope, pos);
  insert_item(rope, q.leaf, q.offset, std::move(item));
}

template <class K>
BTree<K> clone_rope(const BTree<K>& t) {
  BTree<K> out;
  t.for_each([&](const typename K::Elem& x) { out.push(x); });
  return out;
}

// A becomes A followed by B.
template <class K>
void compose(BTree<K>& a, const BTree<K>& b) {
  using namespace delta_detail;
  using Elem = typename K::Elem;
  if (a.is_empty()) {
    a = clone_rope(b);
    return;
  }
  std::int64_t index = 0;
  bool appending = false;
  b.for_each([&](const Elem& x) {
    if (!appending && index >= data_len(a)) {
      push_plain_retain(a, index - data_len(a));
      appending = true;
    }
    if (appending) {
      push_item(a, x);
      return;
    }
    if (const auto* ret = std::get_if<typename Elem::Retain>(&x.v)) {
      std::int64_t n = ret->len;
      push_plain_retain(a, index + n - data_len(a));
      if (n > 0 && !K::is_default_attr(ret->attr)) {
        std::optional<LeafIndex> end = boundary_at(a, index + n);
        std::optional<LeafIndex> start = boundary_at(a, index);
        for (LeafIndex l : leaves_between(a, start, end)) {
          Elem& y = *a.get_elem_mut(l);
          if (auto* yr = std::get_if<typename Elem::Retain>(&y.v)) {
            K::apply_attr(yr->attr, ret->attr);
          } else {
            K::apply_attr(std::get<typename Elem::Replace>(y.v).attr, ret->attr);
          }
        }
      }
      index += n;
      return;
    }
    const auto& rep = std::get<typename Elem::Replace>(x.v);
    compose_replace(a, rep.value, rep.attr, rep.del, index);
  });
}

}  // namespace vael::crdt
