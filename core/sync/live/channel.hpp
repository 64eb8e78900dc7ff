#pragma once

// A live channel: one "vael/1" connection between two online paired devices
// and its tag-2 stream of live messages (live_message.hpp). Both ends run the
// same channel task: it registers the channel with the live manager, reports
// the peer "live" and runs three tasks until the first of them ends:
//   reader      reads a frame at least every 75 s; notes_changed starts a
//               live-triggered session, bye ends the channel cleanly
//   writer      a heartbeat every 25 s (the first 25 s in), each queued
//               notes_changed as one frame, bye on the shutdown signal
//   dispatcher  the streams the peer opens on the connection (live_session.hpp)
// The end closes the connection with 0 "live channel dead".

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/sync/live/live_manager.hpp"
#include "core/sync/live/live_session.hpp"

namespace vael::core {

inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{25};
inline constexpr std::chrono::seconds LIVE_READ_TIMEOUT{75};

// How a channel ended, for the dial loop that ran it.
struct ChannelEnd {
  std::string reason;                   // "reader ended (...)" and the like
  std::optional<std::string> refusal;   // the peer's reason when it closed with 2 or 3
};

// Runs the channel to its end. `dialer` is true inside this device's dial loop.
asio::awaitable<ChannelEnd> run_live_channel(net::RecvStream recv, net::Connection conn, net::SendStream send,
                                             std::shared_ptr<LiveManager> manager, bool dialer);

// Each owns its half, so that an aborted channel leaves nothing behind that they use.
asio::awaitable<Result<void>> run_live_reader(net::RecvStream recv, LiveLink link,
                                              std::shared_ptr<SessionTrigger> trigger);
asio::awaitable<Result<void>> run_live_writer(rt::BoundedReceiver<std::vector<NoteId>> notes,
                                              std::shared_ptr<LiveManager> manager, net::SendStream send);

// The peer's reason when `conn` was closed by the peer with 2 ("unauthorized")
// or 3 ("unpaired"): it refuses this device.
std::optional<std::string> refusal_of(const net::Connection& conn);

}  // namespace vael::core
