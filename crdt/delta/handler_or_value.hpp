#pragma once

// A list element as deltas and resolved map values carry it: a handle of a
// child container (container_handle.hpp) or a plain value.

#include <variant>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/value.hpp"
#include "crdt/delta/container_handle.hpp"

namespace vael::crdt {

class HandlerOrValue {
 public:
  HandlerOrValue() = default;                                       // Null value
  HandlerOrValue(RuvoValue v) : v_(std::move(v)) {}                 // NOLINT: implicit by design
  HandlerOrValue(Handler h) : v_(std::move(h)) {}                   // NOLINT
  bool is_handler() const { return std::holds_alternative<Handler>(v_); }
  const Handler* as_handler() const { return std::get_if<Handler>(&v_); }
  const RuvoValue* as_value() const { return std::get_if<RuvoValue>(&v_); }
  // The value form: a handle becomes its container id.
  RuvoValue to_value() const {
    if (auto* h = as_handler()) return RuvoValue::from_container(h->id());
    return std::get<RuvoValue>(v_);
  }
  friend bool operator==(const HandlerOrValue&, const HandlerOrValue&) = default;

 private:
  std::variant<RuvoValue, Handler> v_;
};

bool debug_fmt(Formatter& f, const HandlerOrValue& v);

}  // namespace vael::crdt
