#pragma once

// Breadth-first walk over a tree that enters only the subtrees whose cached
// aggregate passes a test. All leaves lie at one depth, so the leaves come
// out left to right. The movable list uses it to visit only the slots that
// hold an element without touching the subtrees of dead slots.

#include <cstdint>
#include <deque>
#include <optional>

#include "crdt/btree/btree.hpp"

namespace vael::crdt {

template <class K>
class FilteredWalk {
 public:
  struct Entry {
    NodeIndex node;
    std::uint32_t value = 0;  // carried from the parent's entry
  };

  // Seeded with the root. Borrows the tree; invalid after a change to it.
  explicit FilteredWalk(const BTree<K>& t) : t_(&t) { queue_.push_back({t.root(), 0}); }

  // The next leaf reached, with the value its entry carried; an internal
  // node's children are queued only when `pass(child cache)` holds. None
  // once the queue is empty.
  template <class Pass>
  std::optional<Entry> next_leaf(Pass&& pass) {
    return next_leaf(pass, [](const typename K::Cache&) { return std::uint32_t(0); });
  }

  // The same where a child's value is its parent's plus `lane(cache)` of
  // every sibling before it: with a length lane, the leaf's position.
  template <class Pass, class Lane>
  std::optional<Entry> next_leaf(Pass&& pass, Lane&& lane) {
    while (!queue_.empty()) {
      Entry e = queue_.front();
      queue_.pop_front();
      if (e.node.is_leaf()) {
        if (!t_->get_leaf(LeafIndex{e.node.index}))
          internal_error("walk reached a missing leaf");
        return e;
      }
      const auto* n = t_->get_node(e.node.index);
      if (!n) internal_error("walk reached a missing node");
      std::uint32_t v = e.value;
      for (const auto& c : n->children()) {
        if (pass(c.cache)) queue_.push_back({c.index, v});
        v += std::uint32_t(lane(c.cache));
      }
    }
    return std::nullopt;
  }

  const BTree<K>& tree() const { return *t_; }

 private:
  const BTree<K>* t_;
  std::deque<Entry> queue_;
};

}  // namespace vael::crdt
