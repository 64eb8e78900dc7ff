/*
 * Opens a UDP endpoint with a fixed identity, hands out the connections peers start and dials
 * peers by id. The copyable handles share one EndpointCore, whose mutable state is read and
 * changed under core->lock; no coroutine here holds that lock across a co_await. The waits in
 * accept and connect follow one pattern: look at the state and read a generation under the lock,
 * unlock, wait for a change from that generation, then look again. bind has to succeed first,
 * because the other methods dereference the core it creates.
 */
#include "platform/net/endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/log/log.hpp"
#include "platform/net/detail/core.hpp"
#include "platform/net/detail/local_lookup.hpp"

namespace vael::net {
namespace {

constexpr const char* log_target = "vael_net::endpoint";

// Splits the variable at commas and drops empty items, so "lo,,eth0" gives "lo" and "eth0". Names
// are not trimmed: a space after a comma becomes part of the name. Unset and empty both give an
// empty list.
std::vector<std::string> interfaces_from_env() {
  std::vector<std::string> out;
  const char* v = std::getenv("VAEL_NET_INTERFACES");
  if (!v) return out;
  std::stringstream in(v);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

// Shared by the Endpoint handles alone, so its destructor marks the moment the last handle goes,
// even while connections or waiting coroutines still hold the core. It also runs after an explicit
// close(), so shutdown must bear a second call.
struct Endpoint::Owner {
  std::shared_ptr<detail::EndpointCore> core;
  ~Owner() {
    std::lock_guard guard(core->lock);
    core->shutdown();
  }
};

std::expected<Endpoint, NetError> Endpoint::bind(asio::any_io_executor executor, const SecretSeed& seed,
                                                 std::vector<std::string> alpns, EndpointOptions options) {
  // TLS carries each ALPN name behind a one-byte length, hence the range of 1 to 255.
  for (const auto& a : alpns)
    if (a.empty() || a.size() > 255)
      return std::unexpected(NetError::make(NetErrorKind::invalid_input, "ALPN must be 1 to 255 bytes"));
  auto identity = detail::Identity::from_seed(seed);
  if (!identity) return std::unexpected(identity.error());
  // Interfaces given by the caller win; the environment is read only when there are none.
  if (options.interfaces.empty()) options.interfaces = interfaces_from_env();

  auto core = std::make_shared<detail::EndpointCore>(executor);
  core->identity = *identity;
  core->alpns = std::move(alpns);
  core->options = std::move(options);
  // Each step runs only while ec is clear, so the error reported is that of the first step that
  // failed. Port 0 lets the system choose, which is why the bound address is read back below.
  std::error_code ec;
  core->socket.open(asio::ip::udp::v4(), ec);
  if (!ec) core->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) core->socket.non_blocking(true, ec);
  if (ec) return std::unexpected(NetError::make(NetErrorKind::bind_failed, "bind UDP socket: " + ec.message()));
  // Larger buffers (4 MiB each) are only a gain in speed, so a refusal is ignored and the endpoint
  // runs with what the system grants.
  std::error_code ignore;
  core->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignore);
  core->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignore);
  core->set_gro(true);
  core->local = core->socket.local_endpoint(ec);
  if (ec) return std::unexpected(NetError::make(NetErrorKind::bind_failed, "read bound address: " + ec.message()));

  Endpoint ep;
  {
    // The address list is filled before the lookup starts, and the announcement goes out last,
    // once receiving has been started. lookup stays empty when the option is off.
    std::lock_guard guard(core->lock);
    core->refresh_interfaces();
    if (core->options.local_lookup) core->lookup = detail::LocalLookup::start(core);
    core->start_receive();
    if (core->lookup) core->lookup->announce();
  }
  ep.core_ = core;
  // Created only after every step that can fail, so an early return above just drops the core
  // without running shutdown.
  ep.owner_ = std::shared_ptr<Owner>(new Owner{core});
  VAEL_INFO(log_target, "endpoint bound", {"id", core->identity->id().to_string()}, {"port", core->local.port()});
  return ep;
}

const EndpointId& Endpoint::id() const { return core_->identity->id(); }

// Needs no lock: bind stores the local address before it shares the core.
std::uint16_t Endpoint::port() const { return core_->local.port(); }

EndpointAddr Endpoint::addr() const {
  EndpointAddr out;
  out.id = id();
  std::lock_guard guard(core_->lock);
  for (const auto& a : core_->direct_addresses()) out.addrs.insert(a);
  for (const auto& r : core_->options.relays) out.addrs.insert(r);
  return out;
}

bool Endpoint::is_closed() const {
  std::lock_guard guard(core_->lock);
  return core_->closed;
}

void Endpoint::notify_network_change() {
  std::lock_guard guard(core_->lock);
  if (core_->closed) return;
  core_->refresh_interfaces();
  if (core_->lookup) {
    core_->lookup->rejoin();
    core_->lookup->announce();
  }
}

std::uint64_t Endpoint::returns_of(const EndpointId& id) const {
  std::lock_guard guard(core_->lock);
  return core_->book.returns(id);
}

asio::awaitable<void> Endpoint::wait_for_return(EndpointId id, std::uint64_t seen) const {
  // Holds the core but not the Owner: this wait keeps the memory alive, yet does not keep the
  // endpoint open.
  auto core = core_;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Looks every 200 ms: the answer to a query comes within a round trip.
  for (int step = 0;; ++step) {
    {
      std::lock_guard guard(core->lock);
      if (core->book.returns(id) != seen) co_return;
      // Steps 0, 5, 10 and so on send a query: one at once, then one every 5 * 200 ms = 1 s.
      if (!core->closed && core->lookup && step % 5 == 0) core->lookup->query(id);
    }
    pause.expires_after(std::chrono::milliseconds(200));
    std::error_code ec;
    // redirect_error puts a cancellation into ec instead of throwing. The caller sees a plain
    // return either way and must compare returns_of(id) with `seen` to tell them apart.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // cancelled
  }
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = core_;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(core->lock);
      // Checked before the queue, so attempts still queued at closing are not handed out. A
      // cancelled wait below gives the same empty result.
      if (core->closed) co_return std::nullopt;
      if (!core->incoming.empty()) {
        auto c = core->incoming.front();
        core->incoming.pop_front();
        co_return Incoming(std::move(c));
      }
      // Read under the same lock as the empty queue, so an arrival between unlocking and waiting
      // still counts as a change. Another accept may take that arrival first, hence the loop.
      gen = core->incoming_changed.generation();
    }
    if (!co_await detail::wait_for_change(core->lock, core->incoming_changed, gen)) co_return std::nullopt;
  }
}

asio::awaitable<void> Endpoint::close() {
  // Keeps the Owner alive through the call, so shutdown does not also run from its destructor
  // midway.
  auto owner = owner_;
  if (!owner) co_return;
  {
    std::lock_guard guard(core_->lock);
    if (core_->closed) co_return;
  }
  std::lock_guard guard(core_->lock);
  core_->shutdown();
  VAEL_INFO(log_target, "endpoint closed", {"id", core_->identity->id().to_string()});
  co_return;
}

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<Connection, NetError>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  auto core = core_;
  if (alpn.empty() || alpn.size() > 255)
    co_return std::unexpected(NetError::make(NetErrorKind::invalid_input, "ALPN must be 1 to 255 bytes"));
  // An EndpointId can be built from unchecked bytes, so the key is tested here before any
  // dialling.
  if (!is_usable_endpoint_key(addr.id.bytes()))
    co_return std::unexpected(NetError::make(NetErrorKind::invalid_input, "endpoint id is not a valid Ed25519 public key"));
  std::vector<SocketAddr> targets;
  {
    std::lock_guard guard(core->lock);
    if (core->closed) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "endpoint is closed"));
    // The socket is IPv4 only, so other addresses are passed over. An address holding nothing but
    // IPv6 entries therefore falls back to the remembered ones.
    for (const auto& a : addr.direct_addresses())
      if (a.address().is_v4() && a.port() != 0) targets.push_back(a);
    if (targets.empty()) targets = core->book.get(addr.id);
  }
  if (targets.empty()) {
    // Ask the local network, a few times, for up to three seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // A round takes about 150 ms, so three seconds allow some 20 queries. Without a lookup the
    // loop ends at once and no_address follows.
    while (targets.empty() && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard guard(core->lock);
        if (core->closed) co_return std::unexpected(NetError::make(NetErrorKind::endpoint_closed, "endpoint is closed"));
        if (!core->lookup) break;
        core->lookup->query(addr.id);
      }
      pause.expires_after(std::chrono::milliseconds(150));
      std::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(NetError::make(NetErrorKind::cancelled, "connect cancelled"));
      std::lock_guard guard(core->lock);
      targets = core->book.get(addr.id);
    }
  }
  if (targets.empty())
    co_return std::unexpected(NetError::make(
        NetErrorKind::no_address, "no address known for endpoint " + addr.id.to_string() +
                                      " (not found on the local network; relays are not used)"));
  // Addresses given by the caller come in set order, so the eight kept are the lowest by address
  // bytes, then port.
  if (targets.size() > 8) targets.resize(8);

  // Dial every address at once; the first authenticated handshake wins.
  // While the peer has not answered, every address gets a probe each second
  // (detail::redial_after), all ending by the first attempt's deadline.
  auto group = std::make_shared<detail::ChangeList>();
  std::vector<std::shared_ptr<detail::ConnState>> attempts;
  std::optional<NetError> last_error;
  const std::uint64_t deadline = detail::now_ns() + detail::dial_limit;
  // Equals the start time plus redial_after, taken from the one clock reading above.
  std::uint64_t next_probe = deadline - detail::dial_limit + detail::redial_after;
  // Call with the lock held. An address that cannot be dialled only leaves its error in
  // last_error; the others go on. The shared group lets one wait below cover every attempt.
  const auto dial_all = [&](std::uint64_t limit, bool probe) {
    for (const auto& t : targets) {
      auto c = core->dial(t, addr.id, alpn, limit, probe);
      if (!c) {
        last_error = c.error();
        continue;
      }
      (*c)->dial_group = group;
      attempts.push_back(*c);
    }
  };
  {
    std::lock_guard guard(core->lock);
    dial_all(detail::dial_limit, false);
  }
  // Wakes the wait below when the next probe is due, or at the deadline.
  asio::steady_timer probe_due(co_await asio::this_coro::executor);
  for (;;) {
    std::uint64_t gen, wake_at;
    {
      std::lock_guard guard(core->lock);
      std::shared_ptr<detail::ConnState> winner;
      bool pending = false, heard = false;
      for (const auto& c : attempts) {
        heard = heard || c->heard;
        if (c->phase == detail::ConnPhase::established && !winner) winner = c;
        else if (c->phase == detail::ConnPhase::handshaking) pending = true;
        else if (c->error) last_error = c->error;
      }
      // The losers are closed and taken out of the group under the same lock that chose the
      // winner, so a second handshake completing now cannot be handed out too.
      if (winner) {
        for (const auto& c : attempts)
          if (c != winner) {
            c->close_app(0, "superseded", false);
            c->dial_group.reset();
          }
        winner->dial_group.reset();
        winner->handed_out = true;
        // Remembered so that a later connect with the id alone finds the peer without a query.
        core->book.add(addr.id, winner->remote);
        for (const auto& t : addr.direct_addresses()) core->book.add(addr.id, t);
        VAEL_DEBUG(log_target, "connected", {"remote", addr.id.to_string()}, {"addr", to_debug_string(winner->remote)});
        co_return Connection(std::make_shared<detail::ConnHandle>(winner));
      }
      if (!pending) break;
      const std::uint64_t now = detail::now_ns();
      if (now >= deadline) {
        // A probe sets no timer of its own that would see its limit pass.
        for (const auto& c : attempts)
          if (c->phase == detail::ConnPhase::handshaking) {
            c->end(NetError::make(NetErrorKind::handshake_failed, "handshake timed out: no answer from the peer"));
            c->finish();
          }
        // The next pass collects the errors just set and, with no attempt handshaking any more,
        // leaves the loop.
        continue;
      }
      // A probe must have a full redial_after left before the deadline. With a limit of 10 s and a
      // spacing of 1 s, probes would go out at 1 s to 9 s and none at 10 s.
      const bool probing = !heard && !core->closed && next_probe + detail::redial_after <= deadline;
      if (probing && now >= next_probe) {
        // now is below the deadline here, so the unsigned difference cannot wrap, and the probe's
        // limit ends with the first attempt's. The due time moves by a fixed step, so late
        // wake-ups do not add up.
        dial_all(deadline - now, true);
        next_probe += detail::redial_after;
        continue;
      }
      wake_at = probing ? next_probe : deadline;
      gen = group->generation();
    }
    // The min stops the unsigned subtraction from wrapping when the time has passed: due at 500
    // with the clock at 700 gives 500 - 500 = 0, an immediate wake.
    probe_due.expires_after(std::chrono::nanoseconds(wake_at - std::min(wake_at, detail::now_ns())));
    // Captures by value because it may run after connect has returned. A handler that was already
    // queued when cancel is called still notifies; that costs one extra pass at most.
    probe_due.async_wait([core, group](std::error_code ec) {
      if (ec) return;
      std::lock_guard guard(core->lock);
      group->notify_all();
    });
    const bool woken = co_await detail::wait_for_change(core->lock, *group, gen);
    probe_due.cancel();
    if (!woken) {
      std::lock_guard guard(core->lock);
      for (const auto& c : attempts) c->close_app(0, "cancelled", false);
      co_return std::unexpected(NetError::make(NetErrorKind::cancelled, "connect cancelled"));
    }
  }
  if (!last_error) last_error = NetError::make(NetErrorKind::handshake_failed, "handshake failed");
  co_return std::unexpected(*last_error);
}
#pragma GCC diagnostic pop

}  // namespace vael::net
