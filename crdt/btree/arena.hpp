#pragma once

// A generational arena: a growable array of slots addressed by
// {slot, generation}. A handle that outlives its value is recognised as
// stale even after its slot was reused. Values never move to another slot;
// freed slots are reused last-freed-first.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/internal_error.hpp"

namespace vael::crdt {

// Never 0: generation 0 marks an absent handle.
using Generation = std::uint32_t;

struct Index {
  std::uint32_t slot = 0;
  Generation generation = 0;
  friend bool operator==(const Index&, const Index&) = default;
  bool is_none() const { return generation == 0; }
};

// Free-list link: 0 = none, otherwise slot + 1.
using FreePointer = std::uint32_t;

bool debug_fmt(Formatter& f, const Index& i);  // Index { slot: 4, generation: Generation(2) }
std::string generation_text(Generation g);     // Generation(2)

// GCC 12 reads the inactive member of a moved variant or optional as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
class Arena {
 public:
  Arena() = default;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  Index insert(T value) {
    if (len_ == UINT32_MAX) vael::fatal("Cannot insert more than u32::MAX elements into Arena");
    ++len_;
    if (first_free_ == 0) {
      if (storage_.size() >= (std::uint64_t{1} << 32))
        internal_error("Arena storage exceeded what can be represented by a u32");
      auto slot = std::uint32_t(storage_.size());
      storage_.push_back(Entry{Occupied{std::move(value), 1}});
      return {slot, 1};
    }
    std::uint32_t slot = first_free_ - 1;
    if (slot >= storage_.size())
      internal_error("first_free pointed past the end of the arena's storage");
    auto* vacant = std::get_if<Vacant>(&storage_[slot].v);
    if (!vacant) internal_error("first_free pointed to an occupied entry");
    first_free_ = vacant->next_free;
    Generation g = vacant->generation == UINT32_MAX ? 1 : vacant->generation + 1;
    storage_[slot].v = Occupied{std::move(value), g};
    return {slot, g};
  }

  std::optional<T> remove(Index i) {
    if (!live(i)) return std::nullopt;
    auto& e = storage_[i.slot];
    T value = std::move(std::get<Occupied>(e.v).value);
    e.v = Vacant{i.generation, first_free_};
    if (i.slot == UINT32_MAX) vael::fatal("u32 overflowed calculating free pointer from u32");
    first_free_ = i.slot + 1;
    if (len_ == 0) internal_error();
    --len_;
    return value;
  }

  T* get(Index i) {
    if (!live(i)) return nullptr;
    return &std::get<Occupied>(storage_[i.slot].v).value;
  }
  const T* get(Index i) const {
    if (!live(i)) return nullptr;
    return &std::get<Occupied>(storage_[i.slot].v).value;
  }
  std::pair<T*, T*> get2_mut(Index a, Index b) {
    if (a == b) vael::fatal("Arena::get2_mut is called with two identical indices");
    if (a.slot == b.slot) {
      if (a.slot >= storage_.size()) return {nullptr, nullptr};
      auto* occ = std::get_if<Occupied>(&storage_[a.slot].v);
      if (!occ) return {nullptr, nullptr};
      if (occ->generation == a.generation) return {&occ->value, nullptr};
      if (occ->generation == b.generation) return {nullptr, &occ->value};
      return {nullptr, nullptr};
    }
    return {get(a), get(b)};
  }

  bool live(Index i) const {
    if (i.slot >= storage_.size()) return false;
    auto* occ = std::get_if<Occupied>(&storage_[i.slot].v);
    return occ && occ->generation == i.generation;
  }
  std::uint32_t len() const { return len_; }
  std::size_t storage_len() const { return storage_.size(); }

  // Test support: makes the next insert into `slot` follow generation g
  // (the slot must be the head of the free list).
  void set_vacant_generation_for_test(std::uint32_t slot, Generation g) {
    if (auto* v = std::get_if<Vacant>(&storage_.at(slot).v)) v->generation = g;
  }

 private:
  struct Occupied {
    T value;
    Generation generation;
  };
  struct Vacant {
    Generation generation;  // of the last occupant
    FreePointer next_free;
  };
  struct Entry {
    std::variant<Occupied, Vacant> v;
  };

  std::vector<Entry> storage_;
  std::uint32_t len_ = 0;  // occupied entries
  FreePointer first_free_ = 0;
};
#pragma GCC diagnostic pop

}  // namespace vael::crdt
