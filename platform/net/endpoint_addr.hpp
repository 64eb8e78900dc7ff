#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/net/endpoint_id.hpp"

namespace vael::net {

// A relay server URL. Carried and kept, never dialled: Vael reaches peers directly.
struct RelayUrl {
  std::string url;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

// A transport-defined entry, carried as it is.
struct CustomAddr {
  std::uint64_t id = 0;
  bool inline_form = false;        // true: exactly 31 bytes stored inline on the wire
  std::vector<std::uint8_t> data;  // the entry's bytes
  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

using SocketAddr = asio::ip::udp::endpoint;

// One entry of an address: a relay URL, an IP socket address (v4 or v6) or a custom entry.
using AddrEntry = std::variant<RelayUrl, SocketAddr, CustomAddr>;

// Set order: relays by URL, then socket addresses (IPv4 before IPv6, then
// address bytes, then port), then custom entries by id and data.
struct AddrEntryLess {
  bool operator()(const AddrEntry& a, const AddrEntry& b) const;
};

// How to reach an endpoint: its id and the addresses it may be found at.
// An address holding only the id is valid: the transport then looks the id up.
struct EndpointAddr {
  EndpointId id;
  std::set<AddrEntry, AddrEntryLess> addrs;

  std::vector<SocketAddr> direct_addresses() const;
  std::vector<RelayUrl> relay_urls() const;
  friend bool operator==(const EndpointAddr& a, const EndpointAddr& b) {
    return a.id == b.id && a.addrs == b.addrs;
  }
};

// "1.2.3.4:5", "[::1]:5", "relay:https://...", "custom:7:<hex>"
std::string to_debug_string(const AddrEntry& entry);
std::string to_debug_string(const SocketAddr& addr);
std::string to_debug_string(const EndpointAddr& addr);  // "id [entry, entry]"

}  // namespace vael::net
