#pragma once

// Local-network lookup: endpoints announce their id and direct addresses
// over UDP multicast, signed with their key, and answer queries for their id.
//
// Datagram layout (all integers big-endian):
//   announce: "VAELANN1" | id (32) | count (1) | count x [family (1: 4 or 6) |
//             address (4 or 16) | port (2)] | Ed25519 signature (64) over all before it
//   query:    "VAELQRY1" | wanted id (32)
// At most 16 addresses per announcement; anything else is ignored.

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/endpoint_addr.hpp"

namespace vael::net::detail {

struct EndpointCore;
class Identity;

constexpr std::uint16_t lookup_port = 47913;
inline const asio::ip::address_v4 lookup_group = asio::ip::make_address_v4("239.255.86.7");

struct Announcement {
  EndpointId id;
  std::vector<SocketAddr> addrs;
};

std::vector<std::uint8_t> encode_announcement(const Identity& identity, std::span<const SocketAddr> addrs);
// None for anything malformed, oversized or not signed by the id it names.
std::optional<Announcement> decode_announcement(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> encode_query(const EndpointId& id);
std::optional<EndpointId> decode_query(std::span<const std::uint8_t> datagram);

class LocalLookup : public std::enable_shared_from_this<LocalLookup> {
 public:
  // Opens the shared lookup port in the caller's network namespace; none if it cannot.
  static std::shared_ptr<LocalLookup> start(const std::shared_ptr<EndpointCore>& core);
  // All with the endpoint lock held.
  void rejoin();                     // after the interface list changed
  void announce();
  void query(const EndpointId& id);
  void stop();

 private:
  explicit LocalLookup(const std::shared_ptr<EndpointCore>& core);
  void receive();
  void tick();
  void send_all(const std::vector<std::uint8_t>& datagram);
  std::weak_ptr<EndpointCore> core_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(2048);
  asio::ip::udp::endpoint from_;
  std::uint64_t last_answer_ns_ = 0;
  std::vector<unsigned> joined_;
  bool stopped_ = false;
};

}  // namespace vael::net::detail
