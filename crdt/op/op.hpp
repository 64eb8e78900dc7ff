#pragma once

// One operation of a change, and the run-length vector of a change's ops:
// adjacent list ops of one container that continue each other melt into
// one op, so typing stays one op per run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "crdt/common/ids.hpp"
#include "crdt/op/container_idx.hpp"
#include "crdt/op/content.hpp"

namespace vael::crdt {

struct Op {
  Counter counter = 0;      // the first atom's counter
  ContainerIdx container;
  OpContent content;

  // Atom length; fatal when it does not fit i32.
  Counter atom_len() const;
  // One past the last atom's counter.
  Counter ctr_end() const { return counter + atom_len(); }
  // The op over atom offsets from .. to-1: counter + from, same container.
  Op slice(std::uint64_t from, std::uint64_t to) const;
  friend bool operator==(const Op&, const Op&) = default;
};

// The ops of a change in counter order. A single op is held inline, without
// a separate allocation. Iterators are pointers, valid until the next push.
class OpVec {
 public:
  OpVec() = default;
  explicit OpVec(std::vector<Op> ops);

  // Merges `op` into the last op when the last op ends at op.counter, both
  // touch one container, both are list ops and the contents merge; else
  // appends. True when it merged.
  bool push_or_merge(Op op);
  // Appends without trying to merge.
  void push(Op op);

  bool empty() const { return size() == 0; }
  std::size_t size() const { return many_.empty() ? (one_ ? 1 : 0) : many_.size(); }
  const Op* begin() const { return many_.empty() ? (one_ ? &*one_ : nullptr) : many_.data(); }
  const Op* end() const { return begin() + size(); }
  Op* begin() { return many_.empty() ? (one_ ? &*one_ : nullptr) : many_.data(); }
  Op* end() { return begin() + size(); }
  const Op& operator[](std::size_t i) const { return begin()[i]; }
  const Op& front() const { return *begin(); }
  const Op& back() const { return end()[-1]; }
  Op& back() { return end()[-1]; }

  friend bool operator==(const OpVec& a, const OpVec& b);

 private:
  std::optional<Op> one_;  // the only op while many_ is empty
  std::vector<Op> many_;   // all ops once there are two or more
};

// An op borrowed from its owner (a change, a block), or owned. A borrowed
// op must outlive the handle.
class OpRef {
 public:
  static OpRef borrowed(const Op& op) { return OpRef(&op); }
  static OpRef owned(Op op) { return OpRef(std::move(op)); }
  const Op& get() const { return v_.index() == 0 ? *std::get<0>(v_) : std::get<1>(v_); }
  const Op* operator->() const { return &get(); }
  bool is_borrowed() const { return v_.index() == 0; }

  // The part between atom offsets [start, end). The whole op comes back as
  // the same borrow, or as a copy of an owned op (shared payloads stay
  // shared); anything less is a sliced copy. REQUIRES: start < end <=
  // atom_len() (fatal otherwise).
  OpRef get_sliced(std::uint64_t start, std::uint64_t end) const;

 private:
  explicit OpRef(const Op* op) : v_(op) {}
  explicit OpRef(Op op) : v_(std::move(op)) {}
  std::variant<const Op*, Op> v_;
};

bool debug_fmt(Formatter& f, const Op& v);

}  // namespace vael::crdt
