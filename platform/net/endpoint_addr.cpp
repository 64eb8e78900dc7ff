/*
 * Orders, filters and prints the entries of an endpoint address. The set in EndpointAddr is sorted
 * by AddrEntryLess, so the extracted lists and the debug text come out in the same order however
 * the entries were inserted. The text of a whole address is joined from the text of its entries.
 */
#include "platform/net/endpoint_addr.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vael::net {
namespace {

// IPv4 before IPv6, then the address bytes, then the port.
bool socket_less(const SocketAddr& a, const SocketAddr& b) {
  const bool a4 = a.address().is_v4(), b4 = b.address().is_v4();
  if (a4 != b4) return a4;
  if (a4) {
    auto x = a.address().to_v4().to_bytes(), y = b.address().to_v4().to_bytes();
    if (x != y) return x < y;
  } else {
    auto x = a.address().to_v6().to_bytes(), y = b.address().to_v6().to_bytes();
    if (x != y) return x < y;
  }
  return a.port() < b.port();
}

}  // namespace

bool AddrEntryLess::operator()(const AddrEntry& a, const AddrEntry& b) const {
  // Must come first: std::get below throws if the two sides hold different alternatives.
  if (a.index() != b.index()) return a.index() < b.index();
  switch (a.index()) {
    case 0: return std::get<0>(a) < std::get<0>(b);
    case 1: return socket_less(std::get<1>(a), std::get<1>(b));
    default: return std::get<2>(a) < std::get<2>(b);
  }
}

std::vector<SocketAddr> EndpointAddr::direct_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& e : addrs)
    if (auto* s = std::get_if<SocketAddr>(&e)) out.push_back(*s);
  return out;
}

std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& e : addrs)
    if (auto* r = std::get_if<RelayUrl>(&e)) out.push_back(*r);
  return out;
}

std::string to_debug_string(const SocketAddr& addr) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::string to_debug_string(const AddrEntry& entry) {
  if (auto* r = std::get_if<RelayUrl>(&entry)) return "relay:" + r->url;
  if (auto* s = std::get_if<SocketAddr>(&entry)) return to_debug_string(*s);
  const auto& c = std::get<CustomAddr>(entry);
  std::string hex;
  // Two digits per byte, so 0x0a prints as "0a" and byte borders stay readable.
  for (auto b : c.data) hex += fmt::format("{:02x}", b);
  return fmt::format("custom:{}:{}", c.id, hex);
}

std::string to_debug_string(const EndpointAddr& addr) {
  std::string out = addr.id.to_string() + " [";
  bool first = true;
  for (const auto& e : addr.addrs) {
    if (!first) out += ", ";
    first = false;
    out += to_debug_string(e);
  }
  return out + "]";
}

}  // namespace vael::net
