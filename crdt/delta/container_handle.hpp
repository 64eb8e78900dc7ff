#pragma once

// A handle of a container as data: its kind, id, arena index and who owns
// it (a document's record, or the local state of a handle attached to no
// document). The handle operations come with the document.

#include <memory>
#include <variant>

#include "crdt/common/container_id.hpp"
#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/op/container_idx.hpp"

namespace vael::crdt {

struct DocInner;       // the document's shared record, defined with the document
struct DetachedState;  // the local state of a handle attached to no document

class Handler {
 public:
  // A handle of a container of the document owning `doc` (which may be
  // null where no document exists, e.g. in tests of the states alone).
  static Handler attached(ContainerID id, ContainerIdx idx, std::shared_ptr<DocInner> doc) {
    Handler h;
    h.kind_ = id.kind();
    h.id_ = std::move(id);
    h.idx_ = idx;
    h.owner_ = std::move(doc);
    return h;
  }
  static Handler detached(ContainerType kind, ContainerID id, std::shared_ptr<DetachedState> local) {
    Handler h;
    h.kind_ = kind;
    h.id_ = std::move(id);
    h.owner_ = std::move(local);
    return h;
  }

  ContainerType kind() const { return kind_; }
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }  // meaningful when attached
  bool is_attached() const { return std::holds_alternative<std::shared_ptr<DocInner>>(owner_); }
  const std::shared_ptr<DocInner>* doc() const { return std::get_if<std::shared_ptr<DocInner>>(&owner_); }
  const std::shared_ptr<DetachedState>* local() const { return std::get_if<std::shared_ptr<DetachedState>>(&owner_); }

  // Clones share the owner. Equal when they name one container of one owner.
  friend bool operator==(const Handler& a, const Handler& b) { return a.id_ == b.id_ && a.owner_ == b.owner_; }

 private:
  Handler() = default;
  ContainerType kind_;
  ContainerID id_;
  ContainerIdx idx_;
  std::variant<std::shared_ptr<DocInner>, std::shared_ptr<DetachedState>> owner_;
};

// The form of a handle of `kind`, built whole whatever the options;
// `attached_id` is its container id when attached, null when detached:
// MapHandler cid:root-meta:Map, MapHandler Detached, TextHandler(Root("body"
// Text)), TextHandler(Unattached), MovableListHandler cid:.. (a placeholder
// id when detached), UnknownHandler.
bool debug_fmt_handle(Formatter& f, ContainerType kind, const ContainerID* attached_id);
// The same for a handle, attached or not.
bool debug_fmt_handle(Formatter& f, const Handler& h);
// The variant of its kind around the handle form: Map(MapHandler ..).
bool debug_fmt(Formatter& f, const Handler& h);

}  // namespace vael::crdt
