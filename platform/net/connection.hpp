#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/endpoint_addr.hpp"
#include "platform/net/error.hpp"
#include "platform/net/stream.hpp"

namespace vael::net {

namespace detail {
struct ConnHandle;
struct EndpointTestAccess;
struct ConnState;
}  // namespace detail

enum class PathKind { direct, relay };

// One network path of a connection.
struct PathInfo {
  PathKind kind = PathKind::direct;
  SocketAddr remote;         // the peer's socket address on this path
  std::string remote_debug;  // readable form of `remote`, e.g. "127.0.0.1:4433"
  std::chrono::nanoseconds rtt{0};  // smoothed round-trip estimate
  bool selected = false;     // the path the connection sends on
};

// An authenticated QUIC connection to a peer. A copyable handle: the
// connection stays open while any handle or any of its streams' halves is
// alive; dropping the last one closes it with code 0. Calls are thread-safe.
// A default-constructed Connection is empty and only tests false.
class Connection {
 public:
  Connection() = default;

  // The peer's key as proven in the handshake.
  EndpointId remote_id() const;
  // The protocol negotiated, byte for byte one of the endpoint's list.
  const std::string& alpn() const;
  std::vector<PathInfo> paths() const;

  // A new stream; the peer sees it once its first byte is sent. Waits while
  // the peer's stream limit is reached.
  [[nodiscard]] asio::awaitable<std::expected<BiStream, NetError>> open_bi();
  // The next stream the peer opened, in the order it opened them.
  [[nodiscard]] asio::awaitable<std::expected<BiStream, NetError>> accept_bi();

  // Closes with an application code and reason. Idempotent: the first close wins.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection is closed, by either side; returns why.
  [[nodiscard]] asio::awaitable<NetError> closed();
  // Why it closed, or none while open.
  std::optional<NetError> close_reason() const;

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class Endpoint;
  friend class Incoming;
  friend struct detail::EndpointTestAccess;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

// A connection attempt that reached this endpoint; `accept` completes its handshake.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&& other) noexcept;
  // An attempt dropped without accept() is refused.
  ~Incoming();

  // Waits for the handshake; the connection is authenticated when it returns.
  [[nodiscard]] asio::awaitable<std::expected<Connection, NetError>> accept();
  // Drops the attempt (the handshake is refused).
  void refuse();
  SocketAddr remote_address() const;

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::ConnState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ConnState> state_;
};

}  // namespace vael::net
