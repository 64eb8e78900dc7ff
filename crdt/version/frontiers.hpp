#pragma once

// A version named by the ids of its latest operations, and its byte form:
//
//   count:u64 LEB128, then count x (peer:u64 LEB128, counter:zigzag i32 as u32 LEB128)
//
// The ids are written sorted by (peer, counter), so equal frontiers encode
// to equal bytes. Empty is 00; One{peer 300, counter -1} is 01 AC 02 01.
//
// Three forms: Empty, One (inline, no allocation) and Many (a shared map of
// two or more entries, copied before a change while another holder shares it).
// At most one id per peer; a single id is always One, none always Empty.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/version/version_vector.hpp"

namespace vael::crdt {

// GCC 12 reads the inactive member of a moved variant as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
class Frontiers {
 public:
  Frontiers() = default;  // Empty
  explicit Frontiers(ID id) : v_(id) {}
  // No id: Empty; one: One; more: collapsed per peer to the largest counter.
  static Frontiers from_ids(std::span<const ID> ids);
  static Frontiers from_ids(std::initializer_list<ID> ids) { return from_ids(std::span<const ID>(ids.begin(), ids.size())); }

  bool is_empty() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_one() const { return std::holds_alternative<ID>(v_); }
  bool is_many() const { return std::holds_alternative<std::shared_ptr<PeerCounterMap>>(v_); }
  // The id of the One form, else none.
  std::optional<ID> as_single() const;
  // 0, 1 or the number of map entries.
  std::size_t size() const;
  // The ids (Many: in map order).
  std::vector<ID> ids() const;
  // The ids sorted by (peer, counter).
  std::vector<ID> sorted_ids() const;
  bool contains(ID id) const;

  void push(ID id);
  // Removes an exact match (same peer and counter); anything else is kept.
  void remove(ID id);
  // Advances the frontiers of a log when a change ending at `last`, with
  // dependencies `deps`, is appended.
  void update_on_new_change(ID last, const Frontiers& deps);

  std::vector<std::uint8_t> encode() const;
  // Any failure is DecodeError "Decode Frontiers error".
  [[nodiscard]] static std::expected<Frontiers, CrdtError> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Frontiers& a, const Frontiers& b);

 private:
  // The Many map, unshared first.
  PeerCounterMap& make_mut_map();
  // Many with fewer than two entries breaks the invariant (fatal).
  const PeerCounterMap& checked_map() const;
  // After a removal from Many: back to One or Empty when needed.
  void normalize_after_remove();

  std::variant<std::monostate, ID, std::shared_ptr<PeerCounterMap>> v_;
};
#pragma GCC diagnostic pop

bool debug_fmt(Formatter& f, const Frontiers& v);  // Frontiers([5@12, ...]) sorted

}  // namespace vael::crdt
