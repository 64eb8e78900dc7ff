/*
 * Maps peers to counters in a trie of nodes with up to 16 slots. An update copies the nodes on the
 * path to the changed slot and shares the rest, so other holders of the old root keep their
 * contents. trie_key mixes the peer, and each depth consumes the next four bits of the key, lowest
 * first. insert and set_max both use insert_at, which returns the new root, or null when set_max
 * has nothing to raise. size_ grows only when insert_at reports a new peer.
 */
#include "crdt/version/persistent_version_vector.hpp"

#include <algorithm>
#include <bit>

#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

// Bijective, so distinct peers have distinct keys and part within 16 nibbles.
std::uint64_t trie_key(PeerID p) {
  // A xor with the value's own right shift and a multiplication by an odd number can both be
  // undone, so no two peers end in one key.
  p ^= p >> 33;
  p *= 0xff51afd7ed558ccdULL;
  p ^= p >> 33;
  p *= 0xc4ceb9fe1a85ec53ULL;
  p ^= p >> 33;
  return p;
}

unsigned nibble(std::uint64_t key, int depth) { return unsigned(key >> (4 * depth)) & 15u; }

}  // namespace

std::optional<Counter> PersistentVersionVector::find(PeerID peer) const {
  const std::uint64_t key = trie_key(peer);
  const Node* n = root_.get();
  for (int depth = 0; n && depth < 16; ++depth) {
    const std::uint16_t bit = std::uint16_t(1u << nibble(key, depth));
    if (!(n->bitmap & bit)) return std::nullopt;
    // Slots are packed in nibble order, so the index is the number of set bits below this one:
    // with bits 1, 4 and 7 set, nibble 4 is at slot 1.
    const Slot& s = n->slots[std::popcount(unsigned(n->bitmap & (bit - 1)))];
    // An entry sits as soon as its key prefix is unique, so reaching it proves only that prefix
    // and the peer must still be compared.
    if (!s.child) return s.peer == peer ? std::optional<Counter>(s.counter) : std::nullopt;
    n = s.child.get();
  }
  return std::nullopt;
}

std::shared_ptr<const PersistentVersionVector::Node> PersistentVersionVector::pair_node(std::uint64_t ka,
                                                                                         const Slot& a,
                                                                                         std::uint64_t kb,
                                                                                         const Slot& b, int depth) {
  // Sixteen nibbles use up the 64-bit key, so getting here means the keys are equal.
  if (depth >= 16) vael::fatal("persistent version vector: two peers share a trie key");
  auto n = std::make_shared<Node>();
  const unsigned na = nibble(ka, depth), nb = nibble(kb, depth);
  // Keys ending in 0x21 and 0x31 share nibble 1 at depth 0, which gives a node with one slot; at
  // depth 1 they part into nibbles 2 and 3.
  if (na == nb) {
    n->bitmap = std::uint16_t(1u << na);
    n->slots.push_back(Slot{pair_node(ka, a, kb, b, depth + 1), 0, 0});
  } else {
    n->bitmap = std::uint16_t((1u << na) | (1u << nb));
    // The lower nibble must come first, or the bit-count index in find would pick the wrong slot.
    if (na < nb) {
      n->slots = {a, b};
    } else {
      n->slots = {b, a};
    }
  }
  return n;
}

std::shared_ptr<const PersistentVersionVector::Node> PersistentVersionVector::insert_at(const Node* node,
                                                                                         std::uint64_t key, int depth,
                                                                                         PeerID peer, Counter counter,
                                                                                         bool only_if_larger,
                                                                                         bool& added) {
  if (depth >= 16) vael::fatal("persistent version vector: two peers share a trie key");
  const std::uint16_t bit = std::uint16_t(1u << nibble(key, depth));
  // Copying a node copies its slots but only the pointers to its children, so untouched subtrees
  // stay shared.
  auto copy = node ? std::make_shared<Node>(*node) : std::make_shared<Node>();
  const std::size_t pos = std::size_t(std::popcount(unsigned(copy->bitmap & (bit - 1))));
  if (!(copy->bitmap & bit)) {
    copy->bitmap |= bit;
    copy->slots.insert(copy->slots.begin() + std::ptrdiff_t(pos), Slot{nullptr, peer, counter});
    added = true;
    return copy;
  }
  Slot& s = copy->slots[pos];
  if (s.child) {
    auto child = insert_at(s.child.get(), key, depth + 1, peer, counter, only_if_larger, added);
    // Null from below means nothing changed, so this copy is dropped and the caller keeps its old
    // root.
    if (!child) return nullptr;
    s.child = std::move(child);
  } else if (s.peer == peer) {
    if (only_if_larger && s.counter >= counter) return nullptr;  // unchanged
    s.counter = counter;
  } else {
    // The old entry is copied out before its slot is overwritten. Its key is computed again
    // because a slot stores only the peer.
    const Slot old = s;
    s = Slot{pair_node(trie_key(old.peer), old, key, Slot{nullptr, peer, counter}, depth + 1), 0, 0};
    added = true;
  }
  return copy;
}

void PersistentVersionVector::insert(PeerID peer, Counter counter) {
  bool added = false;
  // Without only_if_larger, insert_at does not return null, so the root is replaced directly; the
  // counter may also go down here.
  root_ = insert_at(root_.get(), trie_key(peer), 0, peer, counter, false, added);
  if (added) ++size_;
}

void PersistentVersionVector::set_max(PeerID peer, Counter counter) {
  bool added = false;
  auto root = insert_at(root_.get(), trie_key(peer), 0, peer, counter, true, added);
  if (!root) return;
  root_ = std::move(root);
  if (added) ++size_;
}

void PersistentVersionVector::extend_from(std::span<const std::pair<PeerID, Counter>> items) {
  // Negative counters are raised to 0, so a new peer given with -3 is still entered, at 0.
  for (const auto& [peer, counter] : items) set_max(peer, std::max<Counter>(counter, 0));
}

std::vector<std::pair<PeerID, Counter>> PersistentVersionVector::entries() const {
  std::vector<std::pair<PeerID, Counter>> out;
  out.reserve(size_);
  for_each([&](PeerID p, Counter c) { out.emplace_back(p, c); });
  return out;
}

bool operator==(const PersistentVersionVector& a, const PersistentVersionVector& b) {
  if (a.root_ == b.root_) return true;
  if (a.size_ != b.size_) return false;
  bool equal = true;
  a.for_each([&](PeerID p, Counter c) {
    // A peer missing from b yields an empty optional, which differs from any counter. As the sizes
    // match, finding all of a's entries in b is enough.
    if (equal && b.find(p) != c) equal = false;
  });
  return equal;
}

}  // namespace vael::crdt
