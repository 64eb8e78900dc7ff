#pragma once

// Small builders for state-store entries in tests: byte strings, states of
// each kind built by their primitives, and the round trip through a wrapper.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/state/container_store/container_wrapper.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt::test {

using Bytes = std::vector<std::uint8_t>;

// Concatenates byte groups.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A peer table of the given peers.
// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
inline Bytes peers(std::initializer_list<std::uint64_t> ps) {
  Bytes out{std::uint8_t(ps.size())};
  for (auto p : ps) append_le64(out, p);
  return out;
}
#pragma GCC diagnostic pop
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline ContainerIdx root(SharedArena& arena, const char* name, ContainerType::Kind kind) {
  return arena.register_container(ContainerID::root(name, kind));
}

// The entry of a state as the wrapper writes it.
inline Bytes entry_of(SharedArena& arena, ContainerState state) {
  auto w = ContainerWrapper::new_live(std::move(state), arena);
  auto b = w.encode();
  return Bytes(b.span().begin(), b.span().end());
}

// The state decoded back from an entry; fails the test on an error.
inline std::optional<ContainerWrapper> decoded(const Bytes& entry, ContainerIdx idx) {
  auto w = ContainerWrapper::new_from_bytes(SharedBytes(entry));
  if (!w) {
    ADD_FAILURE() << w.error().message();
    return std::nullopt;
  }
  if (auto r = w->decode_state(idx); !r) {
    ADD_FAILURE() << r.error().message();
    return std::nullopt;
  }
  return std::move(*w);
}

// A DecodeError's text, any other error's message.
inline std::string error_text(const CrdtError& e) {
  return e.kind() == CrdtError::Kind::DecodeError ? e.text() : e.message();
}

// The error text of decoding an entry, or "ok".
inline std::string decode_text(const Bytes& entry, ContainerIdx idx) {
  auto w = ContainerWrapper::new_from_bytes(SharedBytes(entry));
  if (!w) return error_text(w.error());
  if (auto r = w->decode_state(idx); !r) return error_text(r.error());
  return "ok";
}

}  // namespace vael::crdt::test
