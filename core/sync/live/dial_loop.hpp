#pragma once

// The dial loop: keeps the live channel to one peer up, on the device whose
// endpoint id is the smaller. Each iteration checks the peer's authorisation
// and any channel the peer opened itself, dials with "vael/1", opens the live
// stream, writes its tag 2 (all within 15 s) and runs the channel to its end.
//   failure n    back-off min(5 s x 2^(n-1), 60 s); a network-change notice
//                at n = 3; the watchdog rebuilds the endpoint when n > 9 and
//                300 s have passed since the run of failures began, at most
//                once per 120 s, and only while no peer has a live channel
//   channel end  redial after 5 s, as attempt 1
//   refusal      the peer closed with 2 or 3: "offline", redial after 60 s,
//                counted neither as a failure nor by the watchdog
//   peer back    the local network hears the peer again after a silence:
//                a back-off or redial wait ends at once, and an attempt
//                that has run for a second starts afresh (a handshake sent
//                into a dead link is retried ever more slowly)

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/sync/live/live_manager.hpp"

namespace vael::core {

inline constexpr std::chrono::seconds LIVE_DIAL_TIMEOUT{15};
inline constexpr std::chrono::seconds CHANNEL_RECHECK_DELAY{1};
inline constexpr std::chrono::seconds REDIAL_DELAY{5};
inline constexpr std::chrono::seconds BACKOFF_BASE{5};
inline constexpr std::chrono::seconds BACKOFF_MAX{60};
inline constexpr std::uint32_t NETWORK_CHANGE_AT = 3;
inline constexpr std::uint32_t REBIND_MIN_FAILURES = 10;
inline constexpr std::chrono::seconds REBIND_MIN_FAILING{300};
inline constexpr std::chrono::seconds REBIND_COOLDOWN{120};

// An attempt that has run this long starts afresh when the peer comes back;
// a younger one is mostly still finding the peer's address.
inline constexpr std::chrono::seconds ATTEMPT_RESTART_AFTER{1};

// The back-off after the n-th failure of a run (n >= 1).
std::chrono::seconds backoff_after(std::uint32_t failures);

// How a dial loop hears that its peer is back: the endpoint of its
// iteration, and how often that endpoint had heard the peer return before.
struct PeerWatch {
  net::Endpoint endpoint;
  net::EndpointId peer;
  std::uint64_t seen = 0;
};

// Task body; ends on shutdown, when the peer is no longer authorised, or when aborted.
asio::awaitable<void> run_dial_loop(net::EndpointId peer, std::shared_ptr<LiveManager> manager);

// One failed attempt: count, log, watchdog, back-off. True when the shutdown
// fired meanwhile. With `watch`, the back-off ends early once the peer is back.
asio::awaitable<bool> supervise_dial_loop(std::string failure, std::shared_ptr<LiveManager> manager,
                                          std::uint32_t& failures,
                                          std::optional<rt::Clock::time_point>& failing_since,
                                          const net::EndpointId& peer, const PeerWatch* watch = nullptr);

// Waits `duration` or until the shutdown signal; true for the shutdown.
asio::awaitable<bool> select_shutdown_or_sleep(rt::Clock::duration duration, LiveManager& manager);

}  // namespace vael::core
