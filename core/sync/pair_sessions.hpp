#pragma once

// One session per pair at a time, as a queue. Every session this device
// takes part in with a peer, dialled or hosted, live or over a connection of
// its own, holds a turn of that peer while it runs. Whoever wants a turn
// leaves a record in the pair's queue and waits on it; whatever changes the
// pair (a session begins or ends, a change is counted, a notice comes or
// goes, a channel comes up) runs one pass over the queue that marks the
// records, as LevelDB's writers are marked done by the one that wrote their
// batch:
//   - a dialler's record is marked carried, with that session's stats, when
//     a session that ended well brought what the dialler asked (SyncNeeds);
//   - else, while no session with the peer runs, the first dialler is given
//     the turn; a hosted session waiting goes first;
//   - a hosted session gets its turn once no other hosted one runs and our
//     dialled one is not past its manifests (the peer's dialer ends before
//     our side of its session does, and ours needs nothing more of the peer
//     to end). On the device of the smaller CRDT peer id it also waits for
//     our dialled session to end: when both sides dial within a round trip,
//     the smaller one's session goes first, and the two never wait in a circle;
//   - our dialled session starts its notes once no hosted one runs.
// Diallers waiting at once thus share the session after the current one.
//
// What a session carries, by the counts it began with: this device's
// changes counted so far (edits and imports it announces), the notices the
// peer's channel brought, and the live channel then up. A dialled session
// that ended well carries both sides' changes made before it began; any
// session carries this device's changes made before it began; a hosted one
// over a live channel, during which no notice came and none waited for its
// pull, carries the peer's too (the peer announces what it changes once its
// channel is up). While the channel with the peer has stayed up since a
// session that ended well, and neither a change here nor a notice heard is
// left out of one since, a periodic pass has nothing to carry: it runs
// nothing, except once a safety interval with no session over a connection
// of its own has passed.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/net/endpoint_id.hpp"
#include "platform/rt/progress.hpp"
#include "platform/rt/signal.hpp"

namespace vael::core {

// How long any session with a peer, dialled or hosted, live or not, may go
// without progress before it ends and frees the peer's turn.
inline constexpr std::chrono::seconds kSessionStallLimit{30};
// The longest a quiet pair goes without a session over a connection of its
// own: the net under whatever a notice failed to bring. At 20,000 notes such
// a session costs about 4 MB on the wire and a CPU-second for both devices.
inline constexpr std::chrono::hours kSafetyInterval{1};

struct SyncStats {
  std::uint64_t notes_synced = 0;        // ids in the sync union
  std::uint64_t tombstones_applied = 0;  // peer tombstones stored here
  friend bool operator==(const SyncStats&, const SyncStats&) = default;
};

// What a dialled session must carry for the caller that waits for it.
enum class SyncNeeds {
  Everything,  // both sides' changes made before the call
  OurChanges,  // this device's changes announced before the call; the peer's
               // pull of a notice of them is waited for instead of dialling
  Announced,   // the peer's changes it announced before the call: a pull
  CatchUp,     // a new channel's: both sides' changes made while no channel was up,
               // which a session running at the call carries
  Periodic,    // as Everything; nothing while the pair is quiet (see above);
               // or this device's changes and blobs carried by a session over a
               // connection of its own that ended within `recent`
};

class PairSessions {
  struct State;
  struct Pair;
  struct Waiter;
  class Queued;

 public:
  // A running session's hold on its peer; released when destroyed. Move-only.
  class Turn {
   public:
    Turn(Turn&& other) noexcept
        : state_(std::move(other.state_)), peer_(other.peer_), number_(other.number_), good_(other.good_),
          stats_(other.stats_) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();
    // The session ended well: it marks the diallers whose needs it carried.
    void succeeded(const SyncStats& stats) {
      good_ = true;
      stats_ = stats;
    }

   private:
    friend class PairSessions;
    Turn(std::shared_ptr<State> state, const net::EndpointId& peer, std::uint64_t number)
        : state_(std::move(state)), peer_(peer), number_(number) {}
    std::shared_ptr<State> state_;  // null once moved from
    net::EndpointId peer_;
    std::uint64_t number_;  // among the pair's sessions of both kinds
    bool good_ = false;
    SyncStats stats_;
  };

  // A session's note phase; counted while it lives. Move-only.
  class Exchange {
   public:
    Exchange(Exchange&& other) noexcept : state_(std::move(other.state_)), peer_(other.peer_), dialled_(other.dialled_) {}
    Exchange& operator=(Exchange&&) = delete;
    Exchange(const Exchange&) = delete;
    ~Exchange();

   private:
    friend class PairSessions;
    Exchange(std::shared_ptr<State> state, const net::EndpointId& peer, bool dialled)
        : state_(std::move(state)), peer_(peer), dialled_(dialled) {}
    std::shared_ptr<State> state_;  // null once moved from
    net::EndpointId peer_;
    bool dialled_;  // the session was dialled here
  };

  PairSessions();
  PairSessions(const PairSessions&) = delete;
  PairSessions& operator=(const PairSessions&) = delete;

  // A session the peer dialled: the turn, as the queue gives it (see above).
  // `yield`: this device has the smaller CRDT peer id. `live`: over a live
  // channel. A cancelled wait takes no turn.
  asio::awaitable<Turn> host(net::EndpointId peer, bool yield, bool live = false);
  // The turn to dial, or the stats of a session that carried what `needs`
  // asks. `live`: the session would run over a live channel. `recent`: for
  // SyncNeeds::Periodic (zero: no session that ended before carries it so).
  // A cancelled wait takes no turn.
  asio::awaitable<std::variant<Turn, SyncStats>> dial(net::EndpointId peer, SyncNeeds needs = SyncNeeds::Everything,
                                                      bool live = false, std::chrono::nanoseconds recent = {});
  // The note phase of a session with the peer hosted here; counts it.
  Exchange exchanging(const net::EndpointId& peer);
  // The note phase of the session dialled here: waits while a hosted session
  // with the peer runs, then counts it. A cancelled wait counts nothing.
  asio::awaitable<Exchange> dialled_exchange(net::EndpointId peer);

  // This device stored a change and announces it (to whichever peers);
  // `source`: it came in a session with that peer, which holds it already.
  void local_change(std::optional<net::EndpointId> source = std::nullopt);
  // The changes counted so far.
  std::uint64_t changes() const;
  // A notice was queued on the peer's live channel once `changes` were counted.
  void notice_queued(const net::EndpointId& peer, std::uint64_t changes);
  // The notices queued on the peer's live channel will not be pulled: the channel went.
  void notices_lost(const net::EndpointId& peer);
  // A notice of the peer's changes came on its live channel; its pull follows.
  void notice_heard(const net::EndpointId& peer);
  // The live channel of `generation` with the peer is registered, or has gone.
  void channel_up(const net::EndpointId& peer, std::uint64_t generation);
  void channel_down(const net::EndpointId& peer, std::uint64_t generation);
  // A session with the peer runs that began before a change counted here
  // since: a catch-up that joins it would leave that change behind.
  bool changed_during_session(const net::EndpointId& peer) const;

  // The time without progress after which a session ends (kSessionStallLimit;
  // shorter only in tests). Shared by every copy of the context.
  std::chrono::nanoseconds stall_limit() const;
  void set_stall_limit(std::chrono::nanoseconds limit);
  // kSafetyInterval; shorter only in tests.
  void set_safety_interval(std::chrono::nanoseconds interval);

  // The progress record every session with the peer marks. Lives as long as it is held.
  std::shared_ptr<rt::Progress> progress(const net::EndpointId& peer);

  // Marks, for tests and benches. Each is read at once; `changed()` is
  // notified after every pass over a queue, so a test waits for the state it
  // expects instead of for a time.
  std::uint32_t running(const net::EndpointId& peer) const;     // sessions with the peer now
  std::uint64_t dialled(const net::EndpointId& peer) const;     // sessions dialled here so far
  std::uint32_t waiting(const net::EndpointId& peer) const;     // records not yet marked
  std::uint32_t peak_exchanging(const net::EndpointId& peer) const;  // most note phases at once
  // No session with the peer runs or waits, every notice heard from it was
  // pulled by a session that ended well, and the peer's pull of every notice
  // queued to it has begun: with nothing changed here meanwhile, no further
  // session with the peer is coming.
  bool settled(const net::EndpointId& peer) const;
  rt::Signal& changed();

 private:
  // Runs `first` on the pair under the lock (it may mark `w` at once), then
  // queues `w` unless marked and waits until a pass marks it: true when it
  // was marked carried, false when it was given the turn.
  asio::awaitable<bool> queue_and_wait(net::EndpointId peer, std::shared_ptr<Waiter> w,
                                       const std::function<void(Pair&)>& first = {});
  std::shared_ptr<State> state_;
};

}  // namespace vael::core
