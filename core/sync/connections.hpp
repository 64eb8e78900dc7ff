#pragma once

// Recent connections: one record per connection this device accepted or a
// sync run opened, written to the log right after the handshake and kept in a
// list of the last 20 for the status report.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/connection.hpp"
#include "platform/net/endpoint_id.hpp"

namespace vael::core {

inline constexpr std::size_t MAX_RECENT_CONNECTIONS = 20;
inline constexpr std::string_view kSideListener = "listener";
inline constexpr std::string_view kSideDialer = "dialer";

struct ConnectionRecord {
  net::EndpointId remote;
  std::string_view side;                        // kSideListener or kSideDialer
  std::string path_kind;                        // "relay", "direct", "unknown" or "none yet"
  std::optional<std::chrono::nanoseconds> rtt;  // of the selected path
  std::uint64_t at_unix_secs = 0;
};

// Shared list, oldest first, at most MAX_RECENT_CONNECTIONS.
class RecentConnections {
 public:
  void record(ConnectionRecord record);
  std::vector<ConnectionRecord> list() const;

 private:
  mutable std::mutex lock_;                // "recent-connections"
  std::vector<ConnectionRecord> records_;  // guarded by lock_
};

// "23.5ms", "900µs", "30s", "0ns": the largest unit the value reaches, no trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// Logs the connection's paths and returns its record. `side` must be one of the two side texts.
ConnectionRecord describe_paths(const net::EndpointId& remote, const std::vector<net::PathInfo>& paths,
                                std::string_view side);
ConnectionRecord log_connection_paths(const net::Connection& conn, std::string_view side);

}  // namespace vael::core
