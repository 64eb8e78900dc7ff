#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/connection.hpp"
#include "platform/net/endpoint_addr.hpp"
#include "platform/net/endpoint_id.hpp"
#include "platform/net/error.hpp"

namespace vael::net {

namespace detail {
struct EndpointCore;
struct EndpointTestAccess;
}

// What every endpoint of this process handed to the kernel so far, UDP
// payloads only; for benchmarks that count the bytes on the wire.
struct SentTotals {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
};
SentTotals sent_totals();

struct EndpointOptions {
  // Network interfaces (by name, e.g. "lo", "eth0") whose addresses are
  // reported and used for the local-network lookup. Empty: every interface
  // that is up, unless the environment variable VAEL_NET_INTERFACES gives a
  // comma-separated list.
  std::vector<std::string> interfaces;
  // Announce and answer on the local network (UDP multicast).
  bool local_lookup = true;
  // Relay servers. None by default; relay URLs are carried but never dialled.
  std::vector<RelayUrl> relays;
};

// A QUIC endpoint: one UDP port, one Ed25519 identity, a list of accepted
// protocols. A copyable handle; the endpoint closes when the last handle goes.
// Every call is thread-safe. A default-constructed Endpoint is empty: only
// assignment is allowed on it. Tests should pass `interfaces = {"lo"}` so
// that announcements stay on this machine.
class Endpoint {
 public:
  Endpoint() = default;

  // Opens a fresh UDP port on every IPv4 interface. `alpns` are the protocols
  // incoming connections may ask for (byte-exact); it may be empty for a
  // dial-only endpoint. Sockets are made in the calling thread's network namespace.
  [[nodiscard]] static std::expected<Endpoint, NetError> bind(asio::any_io_executor executor, const SecretSeed& seed,
                                                std::vector<std::string> alpns, EndpointOptions options = {});

  const EndpointId& id() const;
  // The id and every direct address (interface addresses with the bound port).
  EndpointAddr addr() const;
  std::uint16_t port() const;

  // The next incoming connection attempt, or none once the endpoint is closed.
  // An attempt whose handshake fails before it is taken here never shows; one
  // that fails after it was taken gives its error from `Incoming::accept`.
  [[nodiscard]] asio::awaitable<std::optional<Incoming>> accept();
  // Connects to `addr` with protocol `alpn`; the peer must prove addr.id.
  // With no direct address the id is looked up (remembered addresses, then
  // the local network). Relay URLs are not dialled.
  [[nodiscard]] asio::awaitable<std::expected<Connection, NetError>> connect(EndpointAddr addr, std::string alpn);
  // Closes every connection (code 0, "endpoint closed") and the socket.
  [[nodiscard]] asio::awaitable<void> close();
  bool is_closed() const;
  // Re-examines the local addresses and announces them again.
  void notify_network_change();
  // How often the local network has heard `id` come back: an announcement
  // after two announcement periods without any.
  std::uint64_t returns_of(const EndpointId& id) const;
  // Completes once returns_of(id) is no longer `seen`, asking the local
  // network for `id` every second meanwhile (it answers with an
  // announcement). Never completes once the endpoint is closed or when it
  // has no local-network lookup; cancellable.
  [[nodiscard]] asio::awaitable<void> wait_for_return(EndpointId id, std::uint64_t seen) const;

 private:
  friend struct detail::EndpointTestAccess;
  struct Owner;
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace vael::net
