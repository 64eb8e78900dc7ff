#pragma once

// A change: a run of consecutive ops of one peer with its causal
// dependencies and metadata. The ops are contiguous: each starts where the
// previous one ends and the first starts at id.counter; the atom at counter
// c has Lamport lamport + (c - id.counter).

#include <cstdint>
#include <memory>
#include <string>

#include "crdt/common/ids.hpp"
#include "crdt/op/op.hpp"
#include "crdt/version/frontiers.hpp"

namespace vael::crdt {

struct Change {
  using Op = crdt::Op;

  ID id;              // the first atom
  Lamport lamport = 0;
  Frontiers deps;     // empty for a peer's first change
  std::int64_t timestamp = 0;                   // Unix seconds; 0 when not recorded
  std::shared_ptr<const std::string> commit_msg;  // null: no message
  OpVec ops;

  // last op's end - id.counter (0 without ops).
  std::uint32_t atom_len() const;
  Counter ctr_end() const { return id.counter + Counter(atom_len()); }
  Counter ctr_last() const { return ctr_end() - 1; }
  ID id_last() const { return {id.peer, ctr_last()}; }
  ID id_end() const { return {id.peer, ctr_end()}; }
  Lamport lamport_end() const { return lamport + atom_len(); }
  Lamport lamport_last() const { return lamport_end() - 1; }
  IdSpan id_span() const { return {id.peer, {id.counter, ctr_end()}}; }
  // Whether the change holds the atom `id`.
  bool contains_id(ID other) const {
    return other.peer == id.peer && other.counter >= id.counter && other.counter < ctr_end();
  }

  // The sub-change over atom offsets from .. to-1. Its deps are this change's
  // when from == 0, else the atom just before it. REQUIRES: from < to <=
  // atom_len() (fatal otherwise).
  Change slice(std::uint32_t from, std::uint32_t to) const;

  friend bool operator==(const Change& a, const Change& b);
};

bool debug_fmt(Formatter& f, const Change& v);

}  // namespace vael::crdt
