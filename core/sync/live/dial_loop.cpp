/*
 * Dials one peer over and over until the shutdown, a lost authorization or an abort. Each pass of
 * run_dial_loop takes the current endpoint, races an attempt against word that the peer is back,
 * and then either hands the opened stream to run_live_channel or waits for a time that depends on
 * what went wrong. The run of failures lives in two locals of the loop, a count and a start time:
 * supervise_dial_loop advances them by reference, and a success or a refusal clears them. The
 * waits return true for the shutdown, on which the loop ends without another dial.
 */
#include "core/sync/live/dial_loop.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include "core/protocol/frame.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/live/channel.hpp"
#include "core/sync/live/rebind.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/first_of.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core {
namespace {
using live_log::kTarget;

struct Dialed {
  net::Connection conn;
  net::BiStream stream;
};
struct DialFailure {
  std::string text;
  std::optional<std::string> refusal;  // the peer closed with 2 or 3
};

// Turns a transport error into log text plus, for close codes 2 and 3, the refusal. With the
// context "open live stream" the text becomes "open live stream: ..."; a null context leaves it
// bare. The refusal is set even when the peer gave an empty reason, so callers test whether it is
// present, not what it says.
DialFailure failure_of(const net::NetError& e, const char* context) {
  DialFailure f{context ? std::string(context) + ": " + e.text : e.text, std::nullopt};
  if (e.kind == net::NetErrorKind::application_closed && (e.code == 2 || e.code == 3)) f.refusal = e.reason;
  return f;
}

// Connects, opens the stream and writes its tag, in that order. It sets no time limit of its own:
// the caller wraps it in rt::timeout, so one limit covers all three steps.
asio::awaitable<std::expected<Dialed, DialFailure>> dial(net::Endpoint endpoint, net::EndpointAddr addr) {
  using R = std::expected<Dialed, DialFailure>;
  auto conn = co_await endpoint.connect(std::move(addr), kSyncAlpn);
  if (!conn) co_return R(std::unexpected(failure_of(conn.error(), nullptr)));
  auto stream = co_await conn->open_bi();
  if (!stream) {
    auto f = failure_of(stream.error(), "open live stream");
    // The stream's error may not carry the close code, so the connection itself is asked as well.
    // Without this a refusal would count as an ordinary failure and feed the watchdog.
    if (!f.refusal) f.refusal = refusal_of(*conn);
    co_return R(std::unexpected(std::move(f)));
  }
  if (auto w = co_await write_stream_kind(stream->send, StreamKind::LiveChannel); !w) {
    DialFailure f{"write stream-kind tag: " + w.error().message(), refusal_of(*conn)};
    co_return R(std::unexpected(std::move(f)));
  }
  co_return Dialed{std::move(*conn), std::move(*stream)};
}

// The peer refuses this device: shown offline, asked again after the longest back-off.
asio::awaitable<bool> refused(LiveManager& manager, const net::EndpointId& peer, const std::string& reason) {
  VAEL_WARN(kTarget, "live: peer refused the channel", {"peer", peer.to_string()}, {"reason", reason});
  manager.set_dial_state(peer, "offline", fmt::format("refused by peer ({})", reason));
  co_return co_await select_shutdown_or_sleep(BACKOFF_MAX, manager);
}

// A wait of the loop: true when the shutdown fired. With `watch` it ends
// early, logged, once the peer is heard coming back.
asio::awaitable<bool> wait_unless_back(rt::Clock::duration duration, LiveManager& manager, const PeerWatch* watch) {
  if (watch == nullptr) co_return co_await select_shutdown_or_sleep(duration, manager);
  // Index 0 is the plain wait, whose own result says whether the shutdown fired. Index 1 is the
  // peer's return, reported as false so that the caller goes on to dial.
  auto first = co_await rt::first_of(select_shutdown_or_sleep(duration, manager),
                                     watch->endpoint.wait_for_return(watch->peer, watch->seen));
  if (first.index() == 0) co_return std::get<0>(first);
  VAEL_INFO(kTarget, "live: peer is back on the local network; dialing now", {"peer", watch->peer.to_string()});
  co_return false;
}

// Ends once the peer comes back while an attempt has run for a while.
asio::awaitable<void> back_during_attempt(PeerWatch watch) {
  co_await rt::sleep(ATTEMPT_RESTART_AFTER);
  co_await watch.endpoint.wait_for_return(watch.peer, watch.seen);
}

// Decides under the rebind lock, so a rebind that waited for another sees its cool-down.
asio::awaitable<void> watchdog(std::shared_ptr<LiveManager> manager, const net::EndpointId& peer,
                               std::uint32_t failures) {
  // Held to the end of the function, across the rebind itself. The cool-down and the live channels
  // are therefore read after any rebind that held the lock before.
  auto serial = co_await manager->rebind_lock().lock();
  const auto last = manager->last_restart();
  if (last && rt::Clock::now() - *last < REBIND_COOLDOWN) {
    VAEL_WARN(kTarget, "watchdog: endpoint restart warranted but cooling down", {"peer", peer.to_string()},
              {"failures", failures});
    co_return;
  }
  // A channel to another peer proves the endpoint works: this peer is the one away.
  if (manager->any_live_channel()) {
    VAEL_INFO(kTarget, "watchdog: another peer's channel is live; keeping the endpoint", {"peer", peer.to_string()},
              {"failures", failures});
    co_return;
  }
  VAEL_ERROR(kTarget, "watchdog: rebinding endpoint after prolonged sync failure", {"peer", peer.to_string()},
             {"failures", failures});
  // Only a successful rebind starts the cool-down. After a failed one, the next failed attempt may
  // try again as soon as its back-off is over.
  if (auto r = co_await rebind_endpoint(manager); r)
    manager->set_last_restart(rt::Clock::now());
  else
    VAEL_ERROR(kTarget, "watchdog: endpoint rebind failed", {"peer", peer.to_string()}, {"error", r.error().message()});
}
}  // namespace

// Doubles from the base: failures 1 to 4 give 5, 10, 20 and 40 s, and the fifth gives 80 s, cut to
// 60. The shift stops at 4, so a long run of failures cannot overflow it, and 0 is treated like 1.
std::chrono::seconds backoff_after(std::uint32_t failures) {
  const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  return std::min(BACKOFF_BASE * (1 << shift), BACKOFF_MAX);
}

asio::awaitable<bool> select_shutdown_or_sleep(rt::Clock::duration duration, LiveManager& manager) {
  auto& signal = manager.shutdown_signal();
  // The epoch is read before the flag, and raise_shutdown sets the flag before it notifies. A
  // shutdown raised between the check and the wait thus still ends the wait, where a plain wait
  // could sleep through it.
  const auto epoch = signal.epoch();
  if (manager.shutting_down()) co_return true;
  auto first = co_await rt::first_of(rt::sleep(duration), signal.wait_since(epoch));
  co_return first.index() == 1;
}

asio::awaitable<bool> supervise_dial_loop(std::string failure, std::shared_ptr<LiveManager> manager,
                                          std::uint32_t& failures,
                                          std::optional<rt::Clock::time_point>& failing_since,
                                          const net::EndpointId& peer, const PeerWatch* watch) {
  const auto n = ++failures;
  if (!failing_since) failing_since = rt::Clock::now();
  const auto text = peer.to_string();
  VAEL_WARN(kTarget, "live: dial attempt failed", {"peer", text}, {"failures", n}, {"error", failure});
  // Equality, not "at least": the notice goes out once per run of failures. It is spawned, so the
  // back-off doesn't wait for it.
  if (n == NETWORK_CHANGE_AT) {
    VAEL_WARN(kTarget, "live sync failing repeatedly; notifying endpoint of network change", {"peer", text},
              {"failures", n});
    rt::spawn(notify_network_change(manager->current_endpoint()));
  }
  // Both limits must hold. The full back-offs after failures 1 to 9 add up to 375 s, so the 300 s
  // matter mainly when returns of the peer have cut waits short and ten failures came quickly.
  if (n >= REBIND_MIN_FAILURES && rt::Clock::now() - *failing_since >= REBIND_MIN_FAILING)
    co_await watchdog(manager, peer, n);
  const auto wait = backoff_after(n);
  manager->set_dial_state(peer, "backoff", fmt::format("{}; reconnect in {}s", failure, wait.count()));
  co_return co_await wait_unless_back(wait, *manager, watch);
}

asio::awaitable<void> run_dial_loop(net::EndpointId peer, std::shared_ptr<LiveManager> manager) {
  const auto text = peer.to_string();
  std::uint32_t failures = 0;
  std::optional<rt::Clock::time_point> failing_since;
  for (;;) {
    if (manager->shutting_down()) {
      VAEL_DEBUG(kTarget, "live dial loop: shutdown", {"peer", text});
      co_return;
    }
    // A peer store that can't be read doesn't end the loop: it logs and dials anyway. Only a
    // definite "not authorized" stops it.
    if (auto authorized = manager->dial_peer_authorized(peer); !authorized) {
      VAEL_WARN(kTarget, "live dial loop: failed to read peer store", {"peer", text},
                {"error", authorized.error().message()});
    } else if (!*authorized) {
      VAEL_INFO(kTarget, "live dial loop: peer no longer authorized; exiting", {"peer", text});
      manager->set_dial_state(peer, "offline", "peer no longer authorized");
      co_return;
    }
    // The shown state is left alone here, as it belongs to the channel already registered. The
    // loop just looks again after each delay.
    if (manager->has_live_channel(peer)) {
      if (co_await select_shutdown_or_sleep(CHANNEL_RECHECK_DELAY, *manager)) co_return;
      continue;
    }
    manager->set_dial_state(peer, "connecting", fmt::format("dialing (attempt {})", failures + 1));
    auto addr = manager->addr_hint(peer).value_or(net::EndpointAddr{peer, {}});
    auto endpoint = manager->current_endpoint();  // kept for this iteration, across a rebind
    // The count of returns is taken before the dial starts, so that a return during the attempt
    // shows up as a change from it.
    const PeerWatch watch{endpoint, peer, endpoint.returns_of(peer)};
    auto raced = co_await rt::first_of(rt::timeout(LIVE_DIAL_TIMEOUT, dial(endpoint, std::move(addr))),
                                       back_during_attempt(watch));
    // The abandoned attempt is not a failure: the count, the start of the run and the attempt
    // number shown stay as they were, and there is no wait.
    if (raced.index() == 1) {
      VAEL_INFO(kTarget, "live: peer is back on the local network; dialing afresh", {"peer", text});
      continue;
    }
    auto& attempt = std::get<0>(raced);
    // Two layers can fail: the outer one is the time limit, the inner one dial's own error. A
    // timeout carries no refusal, so it goes to the back-off.
    if (!attempt || !*attempt) {
      DialFailure f = attempt ? std::move(attempt->error())
                              : DialFailure{fmt::format("connect timed out after {}s", LIVE_DIAL_TIMEOUT.count()), {}};
      if (f.refusal) {
        failures = 0;
        failing_since.reset();
        if (co_await refused(*manager, peer, *f.refusal)) co_return;
      } else if (co_await supervise_dial_loop(std::move(f.text), manager, failures, failing_since, peer, &watch)) {
        co_return;
      }
      continue;
    }
    if (failures != 0) VAEL_INFO(kTarget, "live: reconnect succeeded", {"peer", text}, {"failures", failures});
    // Cleared once the stream is open, before the channel runs. A channel that dies at once is
    // therefore followed by the fixed redial delay, not by a growing back-off.
    failures = 0;
    failing_since.reset();
    auto& dialed = **attempt;
    // The connection is passed as a copy and the stream's halves are moved. This call lasts as
    // long as the channel does.
    auto end = co_await run_live_channel(std::move(dialed.stream.recv), dialed.conn, std::move(dialed.stream.send),
                                         manager, true);
    // Checked before any state is set, so that a shutdown isn't shown as a back-off.
    if (manager->shutting_down()) co_return;
    if (end.refusal) {
      if (co_await refused(*manager, peer, *end.refusal)) co_return;
      continue;
    }
    manager->set_dial_state(peer, "backoff", fmt::format("channel dead; reconnect in {}s", REDIAL_DELAY.count()));
    if (co_await wait_unless_back(REDIAL_DELAY, *manager, &watch)) co_return;
  }
}

}  // namespace vael::core
