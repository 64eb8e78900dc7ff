#pragma once

// One session per pair at a time. Every session this device takes part in
// with a peer, dialled or hosted, over a dedicated connection or a live one,
// holds a turn of that peer for its whole run:
//   - a session this side dials waits until no other session with the peer
//     runs here;
//   - a hosted one waits for the hosted one before it to end (the peer's
//     dialer ends a little before our side of its session does, and may
//     start the next at once), and for our dialled one once that is past
//     its manifests (the same skew the other way); besides, only on the device of the smaller
//     CRDT peer id, it waits while its own dialled session runs: when both
//     sides dialled within a round trip, the smaller one's session goes
//     first and the other's manifest waits for its answer. The larger side
//     never waits for a dialled session as a listener, so the two never
//     wait in a circle. There, a dialled session that began before the
//     peer's hosted one starts its notes once the hosted one has ended:
//     the peer answered its manifest only after its own dialled session
//     (hosted here) was over on its side, and ours may still finish it.
// The sessions of a pair share one progress record: a session that waits
// behind another that keeps moving is not stalled.
//
// Dialers waiting at once share the one that runs after the current
// session: a dialled session that started after a caller asked and ended
// well carries every change both sides made before it (its manifests were
// built after the call and each note is exchanged both ways), so the others
// take its stats instead of running again. A hosted session does not carry
// all of them: the peer may have built its manifest before the call.
//
// A dialler that needs only this device's own changes carried (the sync an
// edit triggers) asks less. This device counts the changes it announces;
// a session of either kind builds this side's manifest after its turn
// began, so one that ended well carries every change counted before that.
// Such a dialler takes the stats of a session that began once no change
// was counted after the ones it needs, even one that ended before it asked
// (the peer's pull of the very edit, mostly). And while a notice of those
// changes waits on the peer's live channel, the peer's pull of it is
// coming: the dialler waits for that instead of dialling itself, until
// the pull begins or the channel goes.
//
// A session already running when a dialler asks may carry what it needs
// too, so that pairing, where the new channel's catch-up and the first sync
// meet, walks the notes once. Either side's changes made before that
// session began are in it; this device's made since are counted, and any
// counted since it began rules it out. The peer's made since:
//   - a sync run takes a session over a live channel only: the peer had its
//     channel up when it built its manifest, so what it changed since was
//     announced to us, and a notice heard during the session, or one still
//     waiting for its pull, rules it out. A pull itself never joins a
//     session that began before its notice;
//   - a new channel's catch-up takes any session: what the peer changed
//     after that session began and before its side of the channel came up
//     was announced to nobody, and the peer, seeing a session running when
//     its channel comes up with a change counted since that session began,
//     runs a catch-up of its own changes (`changed_during_session`).
//
// The periodic run is the safety net for notices that never came, and each
// side is that for its own changes: a session that ended well and began
// after every change counted here carried them all. Of a pair, the loop on
// the device of the smaller CRDT peer id dials on every pass; the other's
// run takes the stats of such a session, of either kind but over a
// connection of its own (a live one fetches no blobs), that ended within
// two of its periods (the other's pass is its period, its settle and its
// session), so that an idle pair walks its notes once a pass, not twice.
// Should the smaller side stop dialling, the other dials once that is past.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct SyncStats {
  std::uint64_t notes_synced = 0;        // ids in the sync union
  std::uint64_t tombstones_applied = 0;  // peer tombstones stored here
  friend bool operator==(const SyncStats&, const SyncStats&) = default;
};

// What a dialled session must carry for the caller that waits for it.
enum class SyncNeeds {
  Everything,  // both sides' changes made before the call
  OurChanges,  // this device's changes announced before the call
  Announced,   // the peer's changes it announced before the call: a pull
  CatchUp,     // a new channel's: both sides' changes made while no channel was up
  Periodic,    // the periodic run's: as Everything, or this device's changes and blobs
               // carried by a session that ended recently enough (see above)
};

class PairSessions {
  // A session that ended well, as a dialler that asked while it ran sees it.
  struct Ended {
    std::uint64_t number = 0;   // among the pair's sessions of both kinds; 0: none
    std::uint64_t changes = 0;  // the changes counted when it began
    bool live = false;          // over a live channel
    bool clean = false;         // no notice heard on the channel was left without its pull when it ended
    SyncStats stats;
  };
  struct Pair {
    std::uint32_t running = 0;      // sessions with the peer now (dialled and hosted)
    std::uint32_t dialling = 0;     // of them, dialled here
    std::uint32_t hosting = 0;      // of them, hosted here
    std::uint32_t yielding = 0;     // hosted ones waiting for the dialled one to end
    std::uint64_t dialled = 0;      // dialled sessions started so far
    std::uint64_t last_good = 0;    // the number of the latest dialled one that ended well
    SyncStats last_good_stats;
    std::uint32_t exchanging = 0;   // sessions past their manifests now
    std::uint32_t dialled_exchanging = 0;  // of them, dialled here
    std::uint32_t peak = 0;         // the most of them at once so far
    std::uint64_t covered = 0;      // 1 + the changes counted when the latest session that ended well began; 0: none
    SyncStats covered_stats;
    // The same of sessions over a connection of their own, which fetch blobs as well; and when the latest ended.
    std::uint64_t full_covered = 0;
    SyncStats full_covered_stats;
    std::chrono::steady_clock::time_point full_covered_at{};
    std::uint64_t noticed = 0;      // 1 + the changes counted when the latest notice on the peer's channel was queued; 0: none
    std::uint64_t began = 0;        // 1 + the changes counted when the latest session began; 0: none
    std::uint64_t sessions = 0;     // sessions begun so far, both kinds
    std::vector<std::uint64_t> running_numbers;  // of them, those running now
    std::uint64_t heard = 0;        // notices received on the peer's channel so far
    std::uint64_t heard_taken = 0;  // of them, those received before the latest dialled session began
    Ended joinable;                 // the latest-begun session that ended well
    std::shared_ptr<rt::Progress> progress = std::make_shared<rt::Progress>();
  };
  struct State {
    std::mutex lock;  // "pair-sessions"
    std::unordered_map<net::EndpointId, Pair> pairs;
    std::uint64_t changes = 0;  // changes this device announced so far
    std::atomic<std::chrono::nanoseconds::rep> stall_limit{std::chrono::nanoseconds(kSessionStallLimit).count()};
    rt::Signal ended;  // a session ended or a pull came or went: waiting sessions look again
  };

 public:
  // A running session's hold on its peer; released when destroyed. Move-only.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();
    // The session ended well; a dialled one then covers the dialers waiting for it.
    void succeeded(const SyncStats& stats);

   private:
    friend class PairSessions;
    Turn(std::shared_ptr<State> state, net::EndpointId peer, std::uint64_t number, std::uint64_t changes,
         std::uint64_t session, bool live)
        : state_(std::move(state)), peer_(peer), number_(number), changes_(changes), session_(session), live_(live) {}
    std::shared_ptr<State> state_;  // null once moved from
    net::EndpointId peer_;
    std::uint64_t number_;   // the dialled session's number, 0 for a hosted one
    std::uint64_t changes_;  // the changes counted when it began
    std::uint64_t session_;  // its number among the pair's sessions of both kinds
    bool live_;              // over a live channel
    bool good_ = false;
    SyncStats stats_;
  };

  // A session's note phase; counted while it lives. Move-only.
  class Exchange {
   public:
    Exchange(Exchange&& other) noexcept
        : state_(std::move(other.state_)), peer_(other.peer_), dialled_(other.dialled_) {}
    Exchange& operator=(Exchange&&) = delete;
    Exchange(const Exchange&) = delete;
    ~Exchange();

   private:
    friend class PairSessions;
    Exchange(std::shared_ptr<State> state, net::EndpointId peer, bool dialled)
        : state_(std::move(state)), peer_(peer), dialled_(dialled) {}
    std::shared_ptr<State> state_;
    net::EndpointId peer_;
    bool dialled_;
  };

  PairSessions() = default;
  PairSessions(const PairSessions&) = delete;
  PairSessions& operator=(const PairSessions&) = delete;

  // A session the peer dialled: waits while another hosted session with the
  // peer runs, while a session dialled here is past its manifests (it needs
  // nothing more of the peer's to end) and, with `yield`, while a session
  // dialled here runs at all. `live`: the session runs over a live channel.
  // A cancelled wait takes no turn.
  asio::awaitable<Turn> host(net::EndpointId peer, bool yield, bool live = false);
  // Waits while any session with the peer runs; then the turn to dial, or
  // the stats of a session that carried what `needs` asks (see above).
  // `live`: the session would run over a live channel. `recent`: for
  // SyncNeeds::Periodic, how long ago a session that carries the run may
  // have ended (zero: none carries it so). A cancelled wait takes no turn.
  asio::awaitable<std::variant<Turn, SyncStats>> dial(net::EndpointId peer, SyncNeeds needs = SyncNeeds::Everything,
                                                      bool live = false, std::chrono::nanoseconds recent = {});
  // Counts the note phase of a session with the peer, dialled here or hosted.
  Exchange exchanging(const net::EndpointId& peer, bool dialled);
  // A dialled session's note phase: waits while a hosted session with the
  // peer runs here, then counts it. A cancelled wait counts nothing.
  asio::awaitable<Exchange> dialled_exchange(net::EndpointId peer);

  // This device stored a change and announces it (to whichever peers).
  void local_change();
  // The changes counted so far.
  std::uint64_t changes() const;
  // A notice was queued on the peer's live channel once `changes` were counted.
  void notice_queued(const net::EndpointId& peer, std::uint64_t changes);
  // The notices queued on the peer's live channel will not be pulled: the channel went.
  void notices_lost(const net::EndpointId& peer);
  // A notice of the peer's changes came on its live channel; its pull follows.
  void notice_heard(const net::EndpointId& peer);
  // A session with the peer runs that began before a change counted here
  // since: a catch-up that joins it would leave that change behind.
  bool changed_during_session(const net::EndpointId& peer) const;

  // The time without progress after which a session ends (kSessionStallLimit;
  // shorter only in tests). Shared by every copy of the context.
  std::chrono::nanoseconds stall_limit() const {
    return std::chrono::nanoseconds(state_->stall_limit.load(std::memory_order_relaxed));
  }
  void set_stall_limit(std::chrono::nanoseconds limit) {
    state_->stall_limit.store(limit.count(), std::memory_order_relaxed);
  }

  // The progress record every session with the peer marks. Lives as long as it is held.
  std::shared_ptr<rt::Progress> progress(const net::EndpointId& peer);
  // Sessions with the peer running now.
  std::uint32_t running(const net::EndpointId& peer) const;
  // The sessions with the peer dialled here so far.
  std::uint64_t dialled(const net::EndpointId& peer) const;
  // The most note phases with the peer that ran at once.
  std::uint32_t peak_exchanging(const net::EndpointId& peer) const;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vael::core
