#pragma once

// One operation value as a change block stores it, with its payload read
// but not yet interpreted: indexes stay indexes into the block's tables,
// document values are values, and a kind newer than this build keeps its
// raw code and bytes so it can be written back unchanged. It is the block
// decoder's intermediate form and the payload of an op of an unknown kind.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/common/value.hpp"

namespace vael::crdt {

struct OpValue {
  struct Null { friend bool operator==(const Null&, const Null&) = default; };
  struct True { friend bool operator==(const True&, const True&) = default; };
  struct False { friend bool operator==(const False&, const False&) = default; };
  struct DeleteMap { friend bool operator==(const DeleteMap&, const DeleteMap&) = default; };
  // Its data is the block's next delete-start row.
  struct DeleteSeq { friend bool operator==(const DeleteSeq&, const DeleteSeq&) = default; };
  struct StyleStart {
    std::uint8_t info = 0;
    std::uint32_t len = 0;  // end - start
    std::uint64_t key_idx = 0;
    RuvoValue value;
    friend bool operator==(const StyleStart&, const StyleStart&) = default;
  };
  struct TreeMoveRaw {
    std::uint64_t first = 0;
    std::uint8_t flag = 0;
    std::uint64_t second = 0;
    std::optional<std::uint64_t> third;  // present only when flag == 0
    friend bool operator==(const TreeMoveRaw&, const TreeMoveRaw&) = default;
  };
  struct ListMove {
    std::uint64_t from = 0;
    std::uint64_t peer_idx = 0;
    std::uint64_t lamport = 0;
    friend bool operator==(const ListMove&, const ListMove&) = default;
  };
  struct ListSet {
    std::uint64_t peer_idx = 0;
    std::uint64_t lamport = 0;
    RuvoValue value;
    friend bool operator==(const ListSet&, const ListSet&) = default;
  };
  struct TreeMove {
    std::uint64_t target_peer_idx = 0;
    std::uint64_t target_counter = 0;
    std::uint64_t position_idx = 0;
    bool is_parent_null = true;
    std::uint64_t parent_peer_idx = 0;  // only when a parent is present
    std::uint64_t parent_counter = 0;
    friend bool operator==(const TreeMove&, const TreeMove&) = default;
  };
  struct Future {
    std::uint8_t code = 0;  // the 7-bit kind code it was read with
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    friend bool operator==(const Future& a, const Future& b) {
      return a.code == b.code && (a.bytes == b.bytes || (a.bytes && b.bytes && *a.bytes == *b.bytes));
    }
  };
  struct Text {
    std::shared_ptr<const std::string> text;
    friend bool operator==(const Text& a, const Text& b) {
      return a.text == b.text || (a.text && b.text && *a.text == *b.text);
    }
  };
  struct Bytes {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    friend bool operator==(const Bytes& a, const Bytes& b) {
      return a.bytes == b.bytes || (a.bytes && b.bytes && *a.bytes == *b.bytes);
    }
  };
  struct I64 { std::int64_t v = 0; friend bool operator==(const I64&, const I64&) = default; };
  struct F64 { double v = 0; friend bool operator==(const F64&, const F64&) = default; };
  struct ContainerIndex { std::uint64_t v = 0; friend bool operator==(const ContainerIndex&, const ContainerIndex&) = default; };
  struct I32 { std::int32_t v = 0; friend bool operator==(const I32&, const I32&) = default; };
  struct Doc { RuvoValue v; friend bool operator==(const Doc&, const Doc&) = default; };

  // In kind-code order 0 .. 15, then the tree move (read as 16) and the future kinds.
  using Variant = std::variant<Null, True, False, I64, F64, Text, Bytes, ContainerIndex, DeleteMap, DeleteSeq, I32,
                               Doc, StyleStart, TreeMoveRaw, ListMove, ListSet, TreeMove, Future>;
  Variant v;

  // The kind code written in the ops column (future kinds with bit 7 set).
  std::uint8_t kind_code() const;
  friend bool operator==(const OpValue&, const OpValue&) = default;
};


inline std::uint8_t OpValue::kind_code() const {
  if (const auto* f = std::get_if<Future>(&v)) return std::uint8_t(f->code | 0x80);
  if (std::holds_alternative<TreeMove>(v)) return 16;
  return std::uint8_t(v.index());
}

}  // namespace vael::crdt
