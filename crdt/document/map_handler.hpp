#pragma once

// The handle of one map container: read a key, set a key to a plain
// value, delete a key, and get or create the mergeable child container
// stored under a key. A mergeable child is a root container whose name
// every peer derives from the parent and the key, so two devices creating
// it apart meet in one container; the parent holds an 8-byte marker value
// under the key, which reads come back with as the child.

#include <expected>
#include <optional>
#include <string_view>

#include "crdt/common/container_id.hpp"
#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/value.hpp"
#include "crdt/delta/container_handle.hpp"

namespace vael::crdt {

class HandlerOrValue;
class Transaction;

class MapHandler {
 public:
  static MapHandler new_detached();
  // REQUIRES: h is a map handle (fatal otherwise).
  explicit MapHandler(Handler h);

  const Handler& handler() const { return h_; }
  bool is_attached() const { return h_.is_attached(); }
  const ContainerID& id() const { return h_.id(); }

  // The entry under key: a plain value, or a handle of the child container
  // it holds (a marker yields the mergeable child's handle). Never opens a
  // transaction.
  std::optional<HandlerOrValue> get(std::string_view key) const;
  // The plain value under key; a child container as its id (a marker as
  // the mergeable child's id).
  std::optional<RuvoValue> get_value_of_key(std::string_view key) const;

  // Sets key to v. ArgErr when v holds a container anywhere inside it; a
  // value equal to the present one records nothing.
  [[nodiscard]] std::expected<void, CrdtError> insert(std::string_view key, RuvoValue v) const;
  // REQUIRES: the caller holds the transaction slot with txn open in it.
  [[nodiscard]] std::expected<void, CrdtError> insert_with_txn(Transaction& txn, std::string_view key,
                                                               RuvoValue v) const;
  // Deletes key. Attached, a delete is recorded even for an absent key.
  [[nodiscard]] std::expected<void, CrdtError> remove(std::string_view key) const;
  [[nodiscard]] std::expected<void, CrdtError> remove_with_txn(Transaction& txn, std::string_view key) const;

  // The mergeable child of `kind` under key, its marker recorded the first
  // time. ArgErr when the key holds a plain value other than Null;
  // MisuseDetachedContainer on a detached map.
  [[nodiscard]] std::expected<Handler, CrdtError> ensure_mergeable_container(std::string_view key,
                                                                             ContainerType kind) const;
  [[nodiscard]] std::expected<MapHandler, CrdtError> ensure_mergeable_map(std::string_view key) const;

 private:
  // The present value under key as the map's state holds it (no marker
  // resolution). REQUIRES: attached.
  std::optional<RuvoValue> raw_value(std::string_view key) const;
  Handler h_;
};

// MapHandler cid:root-meta:Map when attached, MapHandler Detached when not.
bool debug_fmt(Formatter& f, const MapHandler& h);

}  // namespace vael::crdt
