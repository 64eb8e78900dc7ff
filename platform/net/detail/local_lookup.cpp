/*
 * Finds peers on the local network by multicast: it announces this endpoint's signed addresses
 * every five seconds, sends queries for wanted ids, and files verified announcements from others
 * in the endpoint's address book. start sets up the socket and then launches two loops, receive
 * and tick, which re-arm themselves until stop is called or the endpoint is gone. Their handlers
 * take the endpoint's lock, the same one callers of the public methods must hold, so the state
 * here needs no lock of its own.
 */
#include "platform/net/detail/local_lookup.hpp"

#include <netinet/in.h>

#include <asio/ip/multicast.hpp>

#include <cstring>

#include "platform/log/log.hpp"
#include "platform/net/detail/core.hpp"
#include "platform/net/detail/identity.hpp"

namespace vael::net::detail {
namespace {

constexpr const char* log_target = "vael_net::lookup";
constexpr char announce_magic[8] = {'V', 'A', 'E', 'L', 'A', 'N', 'N', '1'};
constexpr char query_magic[8] = {'V', 'A', 'E', 'L', 'Q', 'R', 'Y', '1'};
// The encoder cuts a longer list to this length, while the decoder rejects a larger count
// outright.
constexpr std::size_t max_addrs = 16;
constexpr auto announce_every = std::chrono::seconds(5);
// Missing two announcements in a row: an id heard again after that came back.
constexpr std::uint64_t return_after_ns = 2 * std::chrono::nanoseconds(announce_every).count();

}  // namespace

// Two IPv4 addresses give 8 + 32 + 1 + 2 x 7 + 64 = 119 bytes, and sixteen IPv6 ones 409, well
// within the 2048-byte receive buffer. A failed signature yields an empty vector, which send_all
// drops.
std::vector<std::uint8_t> encode_announcement(const Identity& identity, std::span<const SocketAddr> addrs) {
  std::vector<std::uint8_t> out(announce_magic, announce_magic + 8);
  out.insert(out.end(), identity.id().bytes().begin(), identity.id().bytes().end());
  const std::size_t count = std::min(addrs.size(), max_addrs);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& a = addrs[i];
    if (a.address().is_v4()) {
      out.push_back(4);
      auto b = a.address().to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = a.address().to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    // High byte first: port 47913 goes out as 0xbb, 0x29.
    out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port() & 0xff));
  }
  // Signed before the signature is appended, so it covers the magic, id, count and entries, the
  // same range the decoder verifies.
  auto sig = identity.sign(out);
  if (!sig) return {};
  out.insert(out.end(), sig->begin(), sig->end());
  return out;
}

std::optional<Announcement> decode_announcement(std::span<const std::uint8_t> d) {
  // 105 bytes is an announcement with no addresses. This check lets the fixed offsets below be
  // read and keeps d.size() - 64 from wrapping.
  if (d.size() < 8 + 32 + 1 + 64 || std::memcmp(d.data(), announce_magic, 8) != 0) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  std::memcpy(raw.data(), d.data() + 8, 32);
  if (!is_usable_endpoint_key(raw)) return std::nullopt;
  Announcement a{EndpointId(raw), {}};
  std::size_t pos = 8 + 32;
  const std::size_t count = d[pos++];
  if (count > max_addrs) return std::nullopt;
  // Entries must end here; the last 64 bytes belong to the signature.
  const std::size_t body_end = d.size() - 64;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= body_end) return std::nullopt;
    const std::uint8_t family = d[pos++];
    // An unknown family gets length 0 and rejects the datagram, since its entry could not be
    // skipped. The extra 2 covers the port read after the address.
    const std::size_t alen = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (alen == 0 || pos + alen + 2 > body_end) return std::nullopt;
    asio::ip::address addr;
    if (family == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), d.data() + pos, 4);
      addr = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), d.data() + pos, 16);
      addr = asio::ip::address_v6(b);
    }
    pos += alen;
    const std::uint16_t port = static_cast<std::uint16_t>(d[pos] << 8 | d[pos + 1]);
    pos += 2;
    // Port 0 cannot be reached, so that entry is dropped and the rest still count.
    if (port != 0) a.addrs.emplace_back(addr, port);
  }
  // The entries must fill the body exactly; spare bytes before the signature reject it.
  if (pos != body_end) return std::nullopt;
  // The costly check runs last, on well-formed input, and nothing parsed is handed out unless it
  // passes.
  if (!verify_signature(a.id, d.first(body_end), d.subspan(body_end))) return std::nullopt;
  return a;
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::vector<std::uint8_t> encode_query(const EndpointId& id) {
  std::vector<std::uint8_t> out(query_magic, query_magic + 8);
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  return out;
}
#pragma GCC diagnostic pop

std::optional<EndpointId> decode_query(std::span<const std::uint8_t> d) {
  // The length must match exactly, 8 + 32. The id is not tested as a key because receive merely
  // compares it with our own.
  if (d.size() != 40 || std::memcmp(d.data(), query_magic, 8) != 0) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  std::memcpy(raw.data(), d.data() + 8, 32);
  return EndpointId(raw);
}

// Just a weak reference to the core, so a pending receive or timer does not keep the endpoint
// alive.
LocalLookup::LocalLookup(const std::shared_ptr<EndpointCore>& core)
    : core_(core), socket_(core->executor), timer_(core->executor) {}

std::shared_ptr<LocalLookup> LocalLookup::start(const std::shared_ptr<EndpointCore>& core) {
  std::shared_ptr<LocalLookup> self(new LocalLookup(core));
  std::error_code ec;
  // Each step runs only if the ones before succeeded, so ec keeps the first error. Address reuse
  // must be set before bind for several endpoints on one host to share the port. Loopback lets
  // them hear each other, and one hop keeps datagrams on the local link.
  self->socket_.open(asio::ip::udp::v4(), ec);
  if (!ec) self->socket_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) self->socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), lookup_port), ec);
  if (!ec) self->socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) self->socket_.set_option(asio::ip::multicast::hops(1), ec);
  if (ec) {
    VAEL_WARN(log_target, "local-network lookup unavailable", {"error", ec.message()});
    return nullptr;
  }
  // These run here rather than in the constructor because receive and tick call shared_from_this,
  // which needs an owning shared_ptr.
  self->rejoin();
  self->receive();
  self->tick();
  return self;
}

void LocalLookup::rejoin() {
  auto core = core_.lock();
  if (!core) return;
  // Leaves by remembered index, as the core's list may no longer contain these interfaces.
  // Failures are ignored, since an interface that vanished has nothing to leave.
  for (unsigned idx : joined_) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(lookup_group.to_uint());
    m.imr_ifindex = static_cast<int>(idx);
    setsockopt(socket_.native_handle(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
  }
  joined_.clear();
  for (const auto& i : core->interfaces) {
    if (!i.multicast) continue;
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(lookup_group.to_uint());
    m.imr_ifindex = static_cast<int>(i.index);
    // The list has one entry per address, so an interface with two addresses is joined twice; the
    // second try gives EADDRINUSE and counts as joined.
    if (setsockopt(socket_.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ||
        errno == EADDRINUSE)
      joined_.push_back(i.index);
  }
}

void LocalLookup::send_all(const std::vector<std::uint8_t>& datagram) {
  auto core = core_.lock();
  if (!core || datagram.empty() || stopped_) return;
  const asio::ip::udp::endpoint group(lookup_group, lookup_port);
  for (const auto& i : core->interfaces) {
    if (!i.multicast) continue;
    ip_mreqn m{};
    m.imr_address.s_addr = htonl(i.addr.to_uint());
    m.imr_ifindex = static_cast<int>(i.index);
    // Multicast leaves through one selected interface, so it is switched before each send. An
    // interface that fails is passed over and the others still get the datagram.
    if (setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
    std::error_code ec;
    socket_.send_to(asio::buffer(datagram), group, 0, ec);
  }
}

void LocalLookup::announce() {
  auto core = core_.lock();
  if (!core || stopped_) return;
  send_all(encode_announcement(*core->identity, core->direct_addresses()));
}

void LocalLookup::query(const EndpointId& id) { send_all(encode_query(id)); }

void LocalLookup::stop() {
  // Set first, so a handler already queued sees it once it gets the lock and does not re-arm.
  stopped_ = true;
  std::error_code ec;
  timer_.cancel();
  socket_.close(ec);
}

void LocalLookup::receive() {
  // The captured pointer keeps buf_ and from_ alive while the receive is pending. The next receive
  // starts after decoding, so the buffer is not overwritten in use.
  socket_.async_receive_from(asio::buffer(buf_), from_, [self = shared_from_this()](std::error_code ec, std::size_t n) {
    auto core = self->core_.lock();
    if (!core) return;
    std::lock_guard guard(core->lock);
    if (self->stopped_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      std::span<const std::uint8_t> d(self->buf_.data(), n);
      if (auto a = decode_announcement(d)) {
        // Multicast loopback brings our own announcements back; they must not enter the book.
        if (a->id != core->identity->id()) {
          // The book puts each added address in front, so a list A, B ends up as B, A.
          for (const auto& addr : a->addrs) core->book.add(a->id, addr);
          core->book.heard(a->id, now_ns(), return_after_ns);
          core->book_changed.notify_all();
          VAEL_TRACE(log_target, "announcement", {"id", a->id.to_string()}, {"addrs", a->addrs.size()});
        }
      } else if (auto q = decode_query(d)) {
        // Answer queries for us, at most every 100 ms.
        const std::uint64_t now = now_ns();
        // With queries at 0, 40 and 120 ms, the first and third are answered. The announcement
        // goes to the whole group, so one answer serves everyone asking.
        if (*q == core->identity->id() && now - self->last_answer_ns_ > 100'000'000) {
          self->last_answer_ns_ = now;
          self->announce();
        }
      }
    }
    // Reached after other receive errors and undecodable datagrams too, so neither ends the loop.
    self->receive();
  });
}

// A one-shot timer, armed again after each announcement. The first one from this loop comes five
// seconds after start, and cancelling the timer ends it.
void LocalLookup::tick() {
  timer_.expires_after(announce_every);
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    auto core = self->core_.lock();
    if (!core) return;
    std::lock_guard guard(core->lock);
    if (self->stopped_) return;
    self->announce();
    self->tick();
  });
}

}  // namespace vael::net::detail
