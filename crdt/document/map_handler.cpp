/*
 * Reads and edits one map container through a handle. Detached handles work on their own local map
 * under its mutex; attached ones read the document state and write by handing a MapSet to the open
 * transaction. A mergeable child is stored under its key as a marker value, which reads resolve to
 * the child's container id. raw_value shows the marker as stored, get_value_of_key resolves it,
 * and get goes on to build a handle for the child.
 */
#include "crdt/document/map_handler.hpp"

#include "crdt/common/mergeable.hpp"
#include "crdt/document/handler.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

MapHandler MapHandler::new_detached() { return MapHandler(new_detached_handler(ContainerType::Kind::Map)); }

// The kind is settled here once, so the methods can ask for the map alternative without checking
// it again.
MapHandler::MapHandler(Handler h) : h_(std::move(h)) {
  if (h_.kind().kind() != ContainerType::Kind::Map) vael::fatal("a map handle of a container that is not a map");
}

// REQUIRES: attached, as the document pointer is used unchecked. The state lock is released on
// return, so the result is a snapshot that a later edit may outdate.
std::optional<RuvoValue> MapHandler::raw_value(std::string_view key) const {
  auto st = attached_doc(h_)->core->state->lock();
  return st->store().with_map_state(h_.idx(), key);
}

std::optional<RuvoValue> MapHandler::get_value_of_key(std::string_view key) const {
  if (!attached_doc(h_)) {
    auto g = detached_state(h_).local.lock();
    const DetachedMap& m = local_as<DetachedMap>(*g);
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::nullopt;
    return it->second.to_value();
  }
  std::optional<RuvoValue> v = raw_value(key);
  if (!v) return std::nullopt;
  return resolve_mergeable_marker(h_.id(), key, std::move(*v));
}

std::optional<HandlerOrValue> MapHandler::get(std::string_view key) const {
  if (!attached_doc(h_)) {
    auto g = detached_state(h_).local.lock();
    const DetachedMap& m = local_as<DetachedMap>(*g);
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::optional<RuvoValue> v = get_value_of_key(key);
  if (!v) return std::nullopt;
  const ContainerID* child = v->as_container();
  if (!child) return HandlerOrValue(std::move(*v));
  // The child handle gets the shared record rather than the raw pointer, so it keeps the document
  // alive by itself.
  const std::shared_ptr<DocInner>& doc = *h_.doc();
  const ContainerIdx idx = doc->core->arena.register_container(*child);
  return HandlerOrValue(Handler::attached(*child, idx, doc));
}

std::expected<void, CrdtError> MapHandler::insert(std::string_view key, RuvoValue v) const {
  // Moving v inside the lambda is sound although with_txn loops: the loop returns as soon as the
  // edit has run once.
  if (DocInner* doc = attached_doc(h_))
    return with_txn(*doc, [&](Transaction& txn) { return insert_with_txn(txn, key, std::move(v)); });
  auto g = detached_state(h_).local.lock();
  // The attached route makes the same two checks in insert_with_txn.
  if (auto r = check_no_container_value(v); !r) return r;
  if (auto r = check_value_depth(v); !r) return r;
  local_as<DetachedMap>(*g).insert_or_assign(std::string(key), HandlerOrValue(std::move(v)));
  return {};
}

std::expected<void, CrdtError> MapHandler::insert_with_txn(Transaction& txn, std::string_view key, RuvoValue v) const {
  if (auto r = check_no_container_value(v); !r) return r;
  if (auto r = check_value_depth(v); !r) return r;
  // Writing the value already there records no op: with 1 stored, inserting 1 changes nothing and
  // inserting 2 records a MapSet. The comparison uses the resolved value, so a key holding a
  // mergeable child reads as a container, which v cannot be after the check above.
  if (std::optional<RuvoValue> old = get_value_of_key(key); old && *old == v) return {};
  DocInner* doc = attached_doc(h_);
  if (!doc) return std::unexpected(CrdtError::misuse_detached_container("inner_state"));
  const InternalString k(key);
  // Copies v, so it must come before the move into the op.
  EventHint hint = EventHint::SetMap{k, v};
  return txn.apply_local_op(h_.idx(), MapSet{k, std::move(v)}, std::move(hint), *doc);
}

std::expected<void, CrdtError> MapHandler::remove(std::string_view key) const {
  if (DocInner* doc = attached_doc(h_))
    return with_txn(*doc, [&](Transaction& txn) { return remove_with_txn(txn, key); });
  auto g = detached_state(h_).local.lock();
  // Erasing an absent key still counts as success.
  local_as<DetachedMap>(*g).erase(std::string(key));
  return {};
}

std::expected<void, CrdtError> MapHandler::remove_with_txn(Transaction& txn, std::string_view key) const {
  DocInner* doc = attached_doc(h_);
  if (!doc) return std::unexpected(CrdtError::misuse_detached_container("inner_state"));
  const InternalString k(key);
  // A set without a value is the deletion. Unlike insertion, this does not look at the current
  // value first, so an absent key also reaches the transaction.
  return txn.apply_local_op(h_.idx(), MapSet{k, std::nullopt}, EventHint::SetMap{k, std::nullopt}, *doc);
}

std::expected<Handler, CrdtError> MapHandler::ensure_mergeable_container(std::string_view key, ContainerType kind) const {
  DocInner* doc = attached_doc(h_);
  if (!doc) return std::unexpected(CrdtError::misuse_detached_container("ensure_mergeable_container"));
  // Read raw, because the resolved value would show the child's id instead of the marker to
  // compare.
  const std::optional<RuvoValue> stored = raw_value(key);
  // An absent key, a null and a valid marker may all be overwritten. The marker check is not told
  // the wanted kind, so a marker of another kind passes and is replaced below.
  if (stored && !stored->is_null() && !check_mergeable_marker(h_.id(), key, *stored))
    return std::unexpected(CrdtError::arg_err("Cannot create a mergeable " + kind.name() + " at key " + std::string(key) +
                                              ": the key already holds a non-mergeable value"));
  // The id is built from this map's id, the key and the kind, not from the op that writes the
  // marker, so asking again for the same child gives the same id.
  const ContainerID child = mergeable_child_container_id(h_.id(), key, kind);
  RuvoValue marker = mergeable_marker_value(h_.id(), key, kind);
  // A matching marker is left alone, so repeated calls record no further ops.
  if (!stored || *stored != marker) {
    auto r = with_txn(*doc, [&](Transaction& txn) { return insert_with_txn(txn, key, std::move(marker)); });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  const std::shared_ptr<DocInner>& shared = *h_.doc();
  Handler out = Handler::attached(child, shared->core->arena.register_container(child), shared);
  if (out.kind() != kind)
    return std::unexpected(CrdtError::arg_err("Expected value type " + kind.name() + " but found " + out.kind().name()));
  return out;
}

std::expected<MapHandler, CrdtError> MapHandler::ensure_mergeable_map(std::string_view key) const {
  auto h = ensure_mergeable_container(key, ContainerType::Kind::Map);
  if (!h) return std::unexpected(std::move(h.error()));
  // The kind was compared before the handle was returned, so the constructor's fatal check cannot
  // fire here.
  return MapHandler(std::move(*h));
}

bool debug_fmt(Formatter& f, const MapHandler& h) { return debug_fmt_handle(f, h.handler()); }

}  // namespace vael::crdt
