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

// The back-off after the n-th failure of a run (n >= 1).
std::chrono::seconds backoff_after(std::uint32_t failures);

// Task body; ends on shutdown, when the peer is no longer authorised, or when aborted.
asio::awaitable<void> run_dial_loop(net::EndpointId peer, std::shared_ptr<LiveManager> manager);

// One failed attempt: count, log, watchdog, back-off. True when the shutdown fired meanwhile.
asio::awaitable<bool> supervise_dial_loop(std::string failure, std::shared_ptr<LiveManager> manager,
                                          std::uint32_t& failures,
                                          std::optional<rt::Clock::time_point>& failing_since,
                                          const net::EndpointId& peer);

// Waits `duration` or until the shutdown signal; true for the shutdown.
asio::awaitable<bool> select_shutdown_or_sleep(rt::Clock::duration duration, LiveManager& manager);

}  // namespace vael::core
