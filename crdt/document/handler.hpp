#pragma once

// Container handles: what callers read and edit a document's containers
// through. A handle is attached (a container of a document: id, arena index
// and the document's shared record) or detached (a private local state
// behind its own "mutex", recording no operations). The handle data and the
// value-or-handle entry live in crdt/delta/handler_or_value; this is their
// behaviour shared by every kind: the local states of detached handles, the
// step that runs an edit inside the document's open transaction, the check
// that keeps container values out of plain values, and deep values.
//
// Locks: a detached handle's own mutex; for attached reads the document
// state's lock; for attached edits the transaction slot, held while the op
// is recorded (the transaction takes op log and state inside it).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "crdt/common/container_id.hpp"
#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/ruvo_mutex.hpp"
#include "crdt/common/value.hpp"
#include "crdt/container/richtext/richtext_state.hpp"
#include "crdt/delta/handler_or_value.hpp"
#include "crdt/document/doc_core.hpp"

namespace vael::crdt {

// A detached tree: each node's meta map, and per parent (none: the root)
// the children in sibling order.
struct DetachedTree {
  std::map<TreeID, Handler> nodes;
  std::map<std::optional<TreeID>, std::vector<TreeID>> children;
};

using DetachedMap = std::unordered_map<std::string, HandlerOrValue>;
using DetachedList = std::vector<HandlerOrValue>;

// The local state of a detached handle, one alternative per kind (Unknown
// holds nothing).
struct DetachedState {
  using Local = std::variant<RichtextState, DetachedMap, DetachedList, DetachedTree, double, std::monostate>;
  explicit DetachedState(ContainerType kind);
  RuvoMutex<Local> local{"mutex"};
};

// A new detached handle of `kind`, with the placeholder id every detached
// handle carries: Normal {peer 2^64 - 1, counter 0, kind}.
Handler new_detached_handler(ContainerType kind);
ContainerID detached_container_id(ContainerType kind);

// Runs edit(Transaction&) inside the document's open transaction, starting
// auto-commit when none is open and the document takes edits; on a
// document that takes none, AutoCommitNotStarted. The transaction slot is
// held while edit runs and released before auto-commit starts.
template <class F>
auto with_txn(DocInner& doc, F&& edit) -> std::invoke_result_t<F&, Transaction&> {
  DocCore& core = *doc.core;
  for (;;) {
    {
      auto slot = core.txn.lock();
      if (slot->has_value()) return edit(**slot);
      if (!core.takes_edits()) return std::unexpected(CrdtError::of(CrdtError::Kind::AutoCommitNotStarted));
    }
    core.start_auto_commit();
  }
}

// Success for a value that holds no container anywhere inside it; ArgErr
// otherwise. Walks nested lists and maps with a stack, not recursion.
[[nodiscard]] std::expected<void, CrdtError> check_no_container_value(const RuvoValue& v);

// Success for a value whose lists and maps nest at most RuvoValue::kMaxDepth
// levels deep, as far as every decoder reads them back; ArgErr otherwise, so
// that nothing a document accepts makes its own export unreadable. Walks
// with a stack, not recursion.
[[nodiscard]] std::expected<void, CrdtError> check_value_depth(const RuvoValue& v);

// get_deep_value(const Handler&) is declared with the document (ruvo_doc.hpp).
// A copy of the value, or the deep value of the handle.
RuvoValue value_from_handler_value(const HandlerOrValue& v);

// The document record of an attached handle, null when detached.
DocInner* attached_doc(const Handler& h);
// The local state of a detached handle. REQUIRES: detached (fatal otherwise).
DetachedState& detached_state(const Handler& h);
[[noreturn]] void fatal_local_kind();
// The local state's alternative of kind T. REQUIRES: it holds one (fatal).
template <class T>
T& local_as(DetachedState::Local& local) {
  T* t = std::get_if<T>(&local);
  if (!t) fatal_local_kind();
  return *t;
}

}  // namespace vael::crdt
