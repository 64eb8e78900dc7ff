// The endpoint's socket: receiving and routing datagrams to connections,
// sending, the local interface list and the address book.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gnutls/crypto.h>

#include <cstdlib>
#include <sstream>

#include "platform/log/log.hpp"
#include "platform/net/detail/core.hpp"
#include "platform/net/detail/local_lookup.hpp"

namespace vael::net::detail {
namespace {
constexpr const char* log_target = "vael_net::endpoint";
}

void AddressBook::add(const EndpointId& id, const SocketAddr& addr) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    if (entries_.size() >= max_ids) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    it = entries_.emplace(id, std::deque<SocketAddr>{}).first;
    order_.push_back(id);
  }
  auto& list = it->second;
  std::erase(list, addr);
  list.push_front(addr);  // newest first
  if (list.size() > max_per_id) list.pop_back();
}

std::vector<SocketAddr> AddressBook::get(const EndpointId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

EndpointCore::EndpointCore(asio::any_io_executor ex) : executor(ex), socket(ex) {
  gnutls_rnd(GNUTLS_RND_KEY, token_secret.data(), token_secret.size());
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::map_cid(const std::string& cid, const std::shared_ptr<ConnState>& c) { by_cid[cid] = c; }

void EndpointCore::send(const std::uint8_t* data, std::size_t len, const SocketAddr& to) {
  if (!socket.is_open()) return;
  std::error_code ec;
  socket.send_to(asio::buffer(data, len), to, 0, ec);
  // A full socket buffer loses this datagram; QUIC's recovery resends it.
  if (ec && ec != asio::error::would_block)
    VAEL_DEBUG(log_target, "send failed", {"to", to_debug_string(to)}, {"error", ec.message()});
}

void EndpointCore::start_receive() {
  socket.async_receive_from(asio::buffer(rx_buf), rx_from, [self = shared_from_this()](std::error_code ec, std::size_t n) {
    std::lock_guard guard(self->lock);
    if (self->closed || !self->socket.is_open()) return;
    if (!ec) {
      self->on_datagram(self->rx_buf.data(), n, self->rx_from);
      // Take what else is waiting before writing again.
      for (int i = 0; i < 64 && !self->closed; ++i) {
        std::error_code e2;
        std::size_t m = self->socket.receive_from(asio::buffer(self->rx_buf), self->rx_from, 0, e2);
        if (e2) break;
        self->on_datagram(self->rx_buf.data(), m, self->rx_from);
      }
    } else if (ec != asio::error::operation_aborted) {
      VAEL_DEBUG(log_target, "receive failed", {"error", ec.message()});
    }
    if (!self->closed) self->start_receive();
  });
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from) {
  // ngtcp2 asserts on an empty datagram, and nothing shorter than the
  // smallest packet QUIC allows can be one: drop these before any call.
  if (len < min_datagram) return;
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a full-sized first datagram earns an answer, so a forged source
    // cannot get more bytes sent to it than it sent.
    if (closed || alpns.empty() || len < min_initial_datagram) return;
    std::uint8_t buf[256];
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  versions, 1);
    if (n > 0) send(buf, static_cast<std::size_t>(n), from);
    return;
  }
  if (rv != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = by_cid.find(key);
  if (it != by_cid.end()) {
    auto c = it->second;  // keeps it alive while it reads
    c->on_datagram(data, len, from);
    return;
  }
  if (closed || !(data[0] & 0x80)) return;  // only a long-header Initial may start a connection
  auto c = accept_new(data, len, from);
  (void)c;
}

void EndpointCore::refresh_interfaces() {
  std::vector<Interface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
      std::string name = a->ifa_name;
      if (!options.interfaces.empty() &&
          std::find(options.interfaces.begin(), options.interfaces.end(), name) == options.interfaces.end())
        continue;
      Interface i;
      i.name = name;
      i.index = if_nametoindex(a->ifa_name);
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      i.addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0 || i.loopback;
      found.push_back(i);
    }
    freeifaddrs(list);
  }
  interfaces = std::move(found);
}

std::vector<SocketAddr> EndpointCore::direct_addresses() const {
  std::vector<SocketAddr> out;
  for (const auto& i : interfaces) out.emplace_back(i.addr, local.port());
  return out;
}

void EndpointCore::close_all() {
  auto all = conns;  // close and finish change the set
  for (const auto& c : all) {
    c->close_app(0, "endpoint closed", false);
    c->finish();
  }
  for (const auto& c : incoming) c->finish();
  incoming.clear();
}

void EndpointCore::shutdown() {
  if (closed) return;
  closed = true;
  close_all();
  if (lookup) lookup->stop();
  std::error_code ec;
  socket.close(ec);
  incoming_changed.notify_all();
  book_changed.notify_all();
}

}  // namespace vael::net::detail
