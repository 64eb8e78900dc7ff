#pragma once

// A version vector whose copies share their entries: a copy is one
// reference-count increment and an update copies only the path to the
// changed entry. It suits the many versions kept side by side (one per graph
// node, the shallow start version).
//
// Inside: a 16-way trie on the nibbles of a bijective mix of the peer, so two
// peers always part within 16 levels; each node keeps a bitmap of its used
// slots and the slots in nibble order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crdt/common/ids.hpp"

namespace vael::crdt {

class PersistentVersionVector {
 public:
  PersistentVersionVector() = default;

  std::optional<Counter> find(PeerID peer) const;
  // 0 when absent.
  Counter get(PeerID peer) const { return find(peer).value_or(0); }
  // Inserts or replaces the entry of `peer`.
  void insert(PeerID peer, Counter counter);
  // entry = max(entry, counter); inserted when absent.
  void set_max(PeerID peer, Counter counter);
  // Each item's counter clamped to at least 0, then set_max.
  void extend_from(std::span<const std::pair<PeerID, Counter>> items);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls f(peer, counter) for every entry (in trie order).
  template <class F>
  void for_each(F&& f) const {
    if (root_) visit(*root_, f);
  }
  std::vector<std::pair<PeerID, Counter>> entries() const;
  // Whether both share one trie (copies of each other, unchanged since).
  bool shares_with(const PersistentVersionVector& o) const { return root_ == o.root_; }

  friend bool operator==(const PersistentVersionVector& a, const PersistentVersionVector& b);

 private:
  struct Node;
  struct Slot {
    std::shared_ptr<const Node> child;  // set: a subtrie; null: an entry
    PeerID peer = 0;
    Counter counter = 0;
  };
  struct Node {
    std::uint16_t bitmap = 0;  // bit i: nibble i has a slot
    std::vector<Slot> slots;   // in nibble order
  };

  static std::shared_ptr<const Node> insert_at(const Node* node, std::uint64_t key, int depth, PeerID peer,
                                               Counter counter, bool only_if_larger, bool& added);
  static std::shared_ptr<const Node> pair_node(std::uint64_t ka, const Slot& a, std::uint64_t kb, const Slot& b,
                                               int depth);
  template <class F>
  static void visit(const Node& n, F& f) {
    for (const Slot& s : n.slots) {
      if (s.child)
        visit(*s.child, f);
      else
        f(s.peer, s.counter);
    }
  }

  std::shared_ptr<const Node> root_;
  std::size_t size_ = 0;
};

}  // namespace vael::crdt
