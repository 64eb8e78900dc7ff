// The endpoint's socket: receiving and routing datagrams to connections,
// sending, the local interface list and the address book.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gnutls/crypto.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "platform/log/log.hpp"
#include "platform/net/detail/core.hpp"
#include "platform/net/detail/local_lookup.hpp"

namespace vael::net::detail {
namespace {
constexpr const char* log_target = "vael_net::endpoint";
}

AddressBook::Entry& AddressBook::entry(const EndpointId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    if (entries_.size() >= max_ids) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    it = entries_.emplace(id, Entry{}).first;
    order_.push_back(id);
  }
  return it->second;
}

void AddressBook::add(const EndpointId& id, const SocketAddr& addr) {
  auto& list = entry(id).addrs;
  std::erase(list, addr);
  list.push_front(addr);  // newest first
  if (list.size() > max_per_id) list.pop_back();
}

std::vector<SocketAddr> AddressBook::get(const EndpointId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return {it->second.addrs.begin(), it->second.addrs.end()};
}

void AddressBook::heard(const EndpointId& id, std::uint64_t now, std::uint64_t silence) {
  auto& e = entry(id);
  if (e.last_heard != 0 && now - e.last_heard >= silence) ++e.returns;
  e.last_heard = now;
}

std::uint64_t AddressBook::returns(const EndpointId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.returns;
}

EndpointCore::EndpointCore(asio::any_io_executor ex) : executor(ex), socket(ex) {
  gnutls_rnd(GNUTLS_RND_KEY, token_secret.data(), token_secret.size());
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::map_cid(const std::string& cid, const std::shared_ptr<ConnState>& c) { by_cid[cid] = c; }

void EndpointCore::send(const std::uint8_t* data, std::size_t len, const SocketAddr& to) {
  send_batch(data, len, 1, len, to);
}

std::atomic<std::uint64_t> g_sent_datagrams{0}, g_sent_bytes{0};  // for sent_totals()

void EndpointCore::send_batch(const std::uint8_t* data, std::size_t segment, std::size_t count, std::size_t total,
                              const SocketAddr& to) {
  if (!socket.is_open() || count == 0) return;
  g_sent_datagrams.fetch_add(count, std::memory_order_relaxed);
  g_sent_bytes.fetch_add(total, std::memory_order_relaxed);
  const int fd = socket.native_handle();
  int err = 0;
  if (count > 1 && gso) {
    // One call, segmented by the kernel into the same datagrams.
    iovec iov{const_cast<std::uint8_t*>(data), total};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    if (::sendmsg(fd, &msg, 0) >= 0) return;
    err = errno;
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) {
      // A full socket buffer loses these datagrams; QUIC's recovery resends them.
      if (err != EAGAIN && err != EWOULDBLOCK)
        VAEL_DEBUG(log_target, "send failed", {"to", to_debug_string(to)}, {"error", std::strerror(err)});
      return;
    }
    // This kernel or device cannot segment: send them one by one from now on.
    VAEL_DEBUG(log_target, "segmentation offload refused", {"error", std::strerror(err)});
    gso = false;
  }
  mmsghdr msgs[max_segments];
  iovec iovs[max_segments];
  std::size_t n = 0;
  for (std::size_t off = 0; off < total && n < max_segments; off += segment, ++n) {
    iovs[n] = {const_cast<std::uint8_t*>(data + off), std::min(segment, total - off)};
    msgs[n] = {};
    msgs[n].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msgs[n].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[n].msg_hdr.msg_iov = &iovs[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < n) {
    int r = n - sent == 1 ? static_cast<int>(::sendmsg(fd, &msgs[sent].msg_hdr, 0) >= 0)
                          : ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
    if (r <= 0) {
      err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK)
        VAEL_DEBUG(log_target, "send failed", {"to", to_debug_string(to)}, {"error", std::strerror(err)});
      return;
    }
    sent += static_cast<std::size_t>(r);
  }
}

void EndpointCore::set_gro(bool on) {
  int v = on ? 1 : 0;
  setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &v, sizeof v);  // optional: receive_batch splits either way
}

void EndpointCore::start_receive() {
  socket.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
    // The tasks the batch wakes run on this thread once the lock is let go,
    // before the flushes it leaves queued here: their answers leave with the
    // acknowledgement, and no other thread is woken for them.
    rt::detail::WakesContinueHere here;
    {
      std::lock_guard guard(self->lock);
      if (self->closed || !self->socket.is_open()) return;
      if (!ec) {
        self->receive_batch();
      } else if (ec != asio::error::operation_aborted) {
        VAEL_DEBUG(log_target, "receive failed", {"error", ec.message()});
      }
      if (!self->closed) self->start_receive();
    }
    here.run_woken();
  });
}

void EndpointCore::receive_batch() {
  mmsghdr msgs[rx_batch];
  iovec iovs[rx_batch];
  sockaddr_storage names[rx_batch];
  alignas(cmsghdr) char controls[rx_batch][CMSG_SPACE(sizeof(int))];
  // Read what is waiting, a bounded amount, before writing again.
  for (int round = 0; round < 8 && !closed; ++round) {
    for (std::size_t i = 0; i < rx_batch; ++i) {
      iovs[i] = {rx_buf.data() + i * 65536, 65536};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i];
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    const int got = ::recvmmsg(socket.native_handle(), msgs, rx_batch, MSG_DONTWAIT, nullptr);
    if (got <= 0) break;
    for (int i = 0; i < got && !closed; ++i) {
      const auto& hdr = msgs[i].msg_hdr;
      if (hdr.msg_namelen > sizeof(sockaddr_storage) || (hdr.msg_flags & MSG_TRUNC)) continue;
      SocketAddr from;
      if (hdr.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), &names[i], hdr.msg_namelen);
      from.resize(hdr.msg_namelen);
      // A coalesced receive holds datagrams of one size back to back, the last maybe shorter.
      std::size_t segment = msgs[i].msg_len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
          if (seg > 0) segment = static_cast<std::size_t>(seg);
        }
      }
      const std::uint8_t* base = static_cast<const std::uint8_t*>(iovs[i].iov_base);
      for (std::size_t off = 0; off < msgs[i].msg_len && !closed; off += segment)
        on_datagram(base + off, std::min<std::size_t>(segment, msgs[i].msg_len - off), from);
    }
    if (static_cast<std::size_t>(got) < rx_batch) break;
  }
  // One write per connection for everything it read, once the tasks it woke
  // have run on this thread: their answers then carry the acknowledgement,
  // which ngtcp2 on a short path wants sent at once.
  auto pending = std::move(touched);
  touched.clear();
  for (const auto& c : pending) {
    c->flush_pending = false;
    c->flush_soon();
  }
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

namespace vael::net {
SentTotals sent_totals() {
  return {detail::g_sent_datagrams.load(std::memory_order_relaxed), detail::g_sent_bytes.load(std::memory_order_relaxed)};
}
}  // namespace vael::net
