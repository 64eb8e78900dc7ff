#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"
#include "platform/net/endpoint_id.hpp"
#include "platform/net/error.hpp"

// What the files of sync and live sync share: the log targets and the
// helpers more than one of their files calls, declared here once.
namespace vael::core::sync_log {
inline constexpr const char* kTarget = "vael_core::sync";
}  // namespace vael::core::sync_log

namespace vael::core::live_log {
inline constexpr const char* kTarget = "vael_core::sync::live";
}  // namespace vael::core::live_log

namespace vael::core::sync_detail {

// The largest generation the store keeps: its column is signed.
inline constexpr auto kMaxGen = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

inline Error net_error(const net::NetError& e, std::string context) {
  return error_from(e, std::move(context));
}

// The CRDT peer id of an endpoint id, as the engine derives its own.
inline std::uint64_t peer_id_of_remote(const net::EndpointId& id) { return load_le64(id.bytes().data()); }

}  // namespace vael::core::sync_detail
