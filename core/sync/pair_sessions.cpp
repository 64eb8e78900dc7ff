#include "core/sync/pair_sessions.hpp"

#include <algorithm>
#include <functional>
#include <list>

#include "platform/rt/clock.hpp"
#include "platform/rt/notify.hpp"

namespace vael::core {
namespace {

// A session with the peer as it began.
struct Session {
  std::uint64_t number = 0;   // among the pair's sessions of both kinds
  bool dialled = false;       // dialled here
  bool live = false;          // over a live channel
  std::uint64_t changes = 0;  // counted here when it began
  std::uint64_t heard = 0;    // notices heard when it began
  std::uint64_t channel = 0;  // the live channel up when it began; 0: none
};

// A session that ended well.
struct Ended {
  Session began;
  bool clean = false;  // no notice heard was left without a pull that began after it
  rt::Clock::time_point at{};
  SyncStats stats;
};

}  // namespace

// A record in a pair's queue: a dialler, a hosted session, or a dialled
// session's note phase, waiting until a pass marks it.
struct PairSessions::Waiter {
  enum class Kind { Dial, Host, Exchange };
  enum class Mark { Waiting, Turn, Carried, Taken };
  Kind kind = Kind::Dial;
  SyncNeeds needs = SyncNeeds::Everything;
  bool live = false;
  bool yield = false;                   // a hosted one on the smaller side
  std::chrono::nanoseconds recent{};    // SyncNeeds::Periodic
  std::uint64_t changes = 0;            // counted here at the call
  std::uint64_t after = 0;              // sessions begun at the call: a later one began after it
  std::uint64_t running_since = 0;      // the first session running at the call, or the next
  Mark mark = Mark::Waiting;
  std::uint64_t number = 0;             // the session it was given
  SyncStats stats;                      // of the session that carried it
  rt::Notify wake;
};

struct PairSessions::Pair {
  std::vector<Session> running;
  std::list<std::shared_ptr<Waiter>> queue;  // in arrival order, unmarked
  std::uint64_t sessions = 0;       // begun so far, both kinds
  std::uint64_t dialled = 0;        // of them, dialled here
  std::uint32_t exchanging = 0;     // note phases now
  std::uint32_t dialled_exchanging = 0;  // of them, of a session dialled here
  std::uint32_t peak = 0;           // the most note phases at once so far
  std::uint64_t began = 0;          // 1 + the changes counted when the latest session began; 0: none
  std::uint64_t hosted_began = 0;   // the same of the latest hosted session
  std::uint64_t noticed = 0;        // 1 + the changes counted when the latest notice to the peer was queued; 0: none waits
  std::uint64_t heard = 0;          // notices of the peer's heard so far
  std::uint64_t heard_taken = 0;    // of them, heard before the latest dialled session began
  std::uint64_t pulled = 0;         // heard before the latest dialled session that ended well began
  std::uint64_t carried_to = 0;     // the peer holds every change counted here up to this
  std::uint64_t channel = 0;        // the live channel up now; 0: none
  std::uint64_t quiet_channel = 0;  // a session that ended well began while this channel was up
  std::optional<Ended> joinable;    // the latest-begun session that ended well
  std::optional<Ended> covered;     // the one that began after the most changes here
  std::optional<Ended> full;        // the latest over a connection of its own
  std::shared_ptr<rt::Progress> progress = std::make_shared<rt::Progress>();

  std::uint32_t count(bool dialled_here) const {
    return std::uint32_t(std::count_if(running.begin(), running.end(), [&](const Session& s) { return s.dialled == dialled_here; }));
  }
};

struct PairSessions::State {
  mutable std::mutex lock;  // "pair-sessions"
  std::unordered_map<net::EndpointId, Pair> pairs;
  std::uint64_t changes = 0;  // changes this device announced so far
  std::atomic<std::chrono::nanoseconds::rep> stall_limit{std::chrono::nanoseconds(kSessionStallLimit).count()};
  std::atomic<std::chrono::nanoseconds::rep> safety{std::chrono::nanoseconds(kSafetyInterval).count()};
  rt::Signal changed;  // after every pass

  using Wakes = std::vector<std::shared_ptr<Waiter>>;

  // Whether `e` brought what `w` asks.
  static bool carries(const Ended& e, const Waiter& w, rt::Clock::time_point now) {
    const auto& s = e.began;
    if (s.changes < w.changes) return false;
    switch (w.needs) {
      case SyncNeeds::OurChanges:
        return true;
      case SyncNeeds::Announced:
        return s.dialled && s.number > w.after;
      case SyncNeeds::CatchUp:
        return s.number >= w.running_since;
      case SyncNeeds::Everything:
      case SyncNeeds::Periodic:
        if (s.dialled && s.number > w.after) return true;
        if (s.live && e.clean && s.number >= w.running_since) return true;
        return w.needs == SyncNeeds::Periodic && w.recent > std::chrono::nanoseconds::zero() && !s.live &&
               now - e.at < w.recent;
    }
    return false;
  }

  // The pair has nothing for a periodic pass to carry.
  bool quiet(const Pair& pair, rt::Clock::time_point now) const {
    return pair.channel != 0 && pair.quiet_channel == pair.channel && pair.carried_to >= changes &&
           pair.heard == pair.pulled && pair.running.empty() && pair.full &&
           now - pair.full->at < std::chrono::nanoseconds(safety.load(std::memory_order_relaxed));
  }

  void begin(Pair& pair, Waiter& w, bool dialled) {
    const Session s{++pair.sessions, dialled, w.live, changes, pair.heard, pair.channel};
    pair.running.push_back(s);
    pair.began = std::max(pair.began, changes + 1);
    if (!dialled) pair.hosted_began = std::max(pair.hosted_began, changes + 1);
    if (dialled) {
      ++pair.dialled;
      pair.heard_taken = pair.heard;
    }
    pair.progress->mark();
    w.mark = Waiter::Mark::Turn;
    w.number = s.number;
  }

  // Gives the turns the queue allows, first come first served: a hosted
  // session before a dialled one, since the peer waits on it.
  void pump(Pair& pair, Wakes& wakes) {
    // Marked records leave the queue at the end of the pass.
    std::uint32_t hosting = pair.count(false), dialling = pair.count(true);
    for (auto& w : pair.queue) {
      if (w->kind != Waiter::Kind::Host || w->mark != Waiter::Mark::Waiting) continue;
      if (hosting == 0 && (w->yield ? dialling == 0 : pair.dialled_exchanging == 0)) {
        begin(pair, *w, false);
        ++hosting;
        wakes.push_back(w);
      }
      break;  // one hosted session at a time, in order
    }
    for (auto& w : pair.queue) {
      if (w->kind != Waiter::Kind::Exchange || w->mark != Waiter::Mark::Waiting || hosting != 0) continue;
      pair.peak = std::max(pair.peak, ++pair.exchanging);
      ++pair.dialled_exchanging;
      w->mark = Waiter::Mark::Turn;
      wakes.push_back(w);
    }
    if (pair.running.empty()) {
      for (auto& w : pair.queue) {
        if (w->kind != Waiter::Kind::Dial || w->mark != Waiter::Mark::Waiting) continue;
        // The peer's pull of a notice of our changes goes instead of our session.
        const bool pull_coming = pair.noticed > pair.began && pair.noticed > w->changes;
        if (w->needs == SyncNeeds::OurChanges && pull_coming) continue;
        begin(pair, *w, true);
        wakes.push_back(w);
        break;
      }
    }
    pair.queue.remove_if([](const auto& w) { return w->mark != Waiter::Mark::Waiting; });
  }

  // A session ends; a good one marks the diallers it carried.
  void end(Pair& pair, std::uint64_t number, const SyncStats* good, Wakes& wakes) {
    auto it = std::find_if(pair.running.begin(), pair.running.end(), [&](const Session& s) { return s.number == number; });
    if (it == pair.running.end()) return;
    const Session s = *it;
    pair.running.erase(it);
    if (good != nullptr) {
      const auto now = rt::Clock::now();
      const Ended e{s, pair.heard_taken == pair.heard, now, *good};
      if (!pair.joinable || s.number > pair.joinable->began.number) pair.joinable = e;
      if (!pair.covered || s.changes >= pair.covered->began.changes) pair.covered = e;
      if (!s.live) pair.full = e;
      pair.carried_to = std::max(pair.carried_to, s.changes);
      if (s.dialled) pair.pulled = std::max(pair.pulled, s.heard);
      if (s.channel != 0 && s.channel == pair.channel) pair.quiet_channel = s.channel;
      for (auto& w : pair.queue)
        if (w->kind == Waiter::Kind::Dial && carries(e, *w, now)) {
          w->mark = Waiter::Mark::Carried;
          w->stats = *good;
          wakes.push_back(w);
        }
    }
    pump(pair, wakes);
  }

  // After a change, outside the lock.
  void wake(const Wakes& wakes) {
    for (const auto& w : wakes) w->wake.notify_one();
    changed.notify_all();
  }
};

PairSessions::PairSessions() : state_(std::make_shared<State>()) {}

PairSessions::Turn::~Turn() {
  if (!state_) return;
  State::Wakes wakes;
  {
    std::lock_guard g(state_->lock);
    state_->end(state_->pairs[peer_], number_, good_ ? &stats_ : nullptr, wakes);
  }
  state_->wake(wakes);
}

PairSessions::Exchange::~Exchange() {
  if (!state_) return;
  State::Wakes wakes;
  {
    std::lock_guard g(state_->lock);
    auto& pair = state_->pairs[peer_];
    --pair.exchanging;
    if (dialled_) --pair.dialled_exchanging;
    state_->pump(pair, wakes);
  }
  state_->wake(wakes);
}

// Holds a record in its pair's queue until its owner takes the mark; a wait
// cancelled before that leaves nothing behind: no record, no turn, no count.
class PairSessions::Queued {
 public:
  Queued(std::shared_ptr<State> state, net::EndpointId peer, std::shared_ptr<Waiter> w)
      : state_(std::move(state)), peer_(peer), w_(std::move(w)) {}
  Queued(const Queued&) = delete;
  Queued& operator=(const Queued&) = delete;
  ~Queued() {
    State::Wakes wakes;
    {
      std::lock_guard g(state_->lock);
      auto& pair = state_->pairs[peer_];
      switch (w_->mark) {
        case Waiter::Mark::Waiting:
          pair.queue.remove(w_);
          break;
        case Waiter::Mark::Turn:
          if (w_->kind == Waiter::Kind::Exchange) {
            --pair.exchanging;
            --pair.dialled_exchanging;
            state_->pump(pair, wakes);
          } else {
            state_->end(pair, w_->number, nullptr, wakes);
          }
          break;
        case Waiter::Mark::Carried:
        case Waiter::Mark::Taken:
          return;
      }
    }
    state_->wake(wakes);
  }

  // Until a pass marks the record; then takes the mark.
  asio::awaitable<Waiter::Mark> marked() {
    for (;;) {
      {
        std::lock_guard g(state_->lock);
        if (w_->mark != Waiter::Mark::Waiting) co_return std::exchange(w_->mark, Waiter::Mark::Taken);
      }
      co_await w_->wake.notified();
    }
  }
  const Waiter& waiter() const { return *w_; }

 private:
  std::shared_ptr<State> state_;
  net::EndpointId peer_;
  std::shared_ptr<Waiter> w_;
};

asio::awaitable<bool> PairSessions::queue_and_wait(
    net::EndpointId peer, std::shared_ptr<Waiter> w, const std::function<void(Pair&)>& first) {
  State::Wakes wakes;
  {
    std::lock_guard g(state_->lock);
    auto& pair = state_->pairs[peer];
    if (first) first(pair);
    if (w->mark == Waiter::Mark::Waiting) {
      pair.queue.push_back(w);
      state_->pump(pair, wakes);
    }
  }
  state_->wake(wakes);
  Queued queued(state_, peer, w);
  co_return co_await queued.marked() == Waiter::Mark::Carried;
}

asio::awaitable<PairSessions::Turn> PairSessions::host(net::EndpointId peer, bool yield, bool live) {
  auto w = std::make_shared<Waiter>();
  w->kind = Waiter::Kind::Host;
  w->yield = yield;
  w->live = live;
  (void)co_await queue_and_wait(peer, w);
  co_return Turn(state_, peer, w->number);
}

asio::awaitable<std::variant<PairSessions::Turn, SyncStats>> PairSessions::dial(net::EndpointId peer, SyncNeeds needs,
                                                                                bool live,
                                                                                std::chrono::nanoseconds recent) {
  auto w = std::make_shared<Waiter>();
  w->needs = needs;
  w->live = live;
  w->recent = recent;
  // What ended before the call may carry it already.
  auto history = [&](Pair& pair) {
    w->changes = state_->changes;
    w->after = pair.sessions;
    w->running_since = pair.sessions + 1;
    for (const auto& s : pair.running) w->running_since = std::min(w->running_since, s.number);
    const auto now = rt::Clock::now();
    if (needs == SyncNeeds::Periodic && state_->quiet(pair, now)) {
      w->mark = Waiter::Mark::Carried;
      w->stats = pair.covered->stats;
      return;
    }
    for (const auto* e : {&pair.joinable, &pair.covered, &pair.full})
      if (*e && State::carries(**e, *w, now)) {
        w->mark = Waiter::Mark::Carried;
        w->stats = (*e)->stats;
        return;
      }
    // A session that ended before the call carried every change up to
    // `carried_to`, imports of the peer's own included.
    if (needs == SyncNeeds::OurChanges && pair.covered && pair.carried_to >= w->changes) {
      w->mark = Waiter::Mark::Carried;
      w->stats = pair.covered->stats;
    }
  };
  if (co_await queue_and_wait(peer, w, history)) co_return w->stats;
  co_return Turn(state_, peer, w->number);
}

PairSessions::Exchange PairSessions::exchanging(const net::EndpointId& peer) {
  std::lock_guard g(state_->lock);
  auto& pair = state_->pairs[peer];
  pair.peak = std::max(pair.peak, ++pair.exchanging);
  return Exchange(state_, peer, false);
}

asio::awaitable<PairSessions::Exchange> PairSessions::dialled_exchange(net::EndpointId peer) {
  auto w = std::make_shared<Waiter>();
  w->kind = Waiter::Kind::Exchange;
  (void)co_await queue_and_wait(peer, w);
  co_return Exchange(state_, peer, true);
}

void PairSessions::local_change(std::optional<net::EndpointId> source) {
  {
    std::lock_guard g(state_->lock);
    const auto before = state_->changes++;
    // What a session with `source` brought is the peer's own: it holds it.
    if (source)
      if (auto it = state_->pairs.find(*source); it != state_->pairs.end() && it->second.carried_to == before)
        it->second.carried_to = state_->changes;
  }
  state_->changed.notify_all();
}

std::uint64_t PairSessions::changes() const {
  std::lock_guard g(state_->lock);
  return state_->changes;
}

void PairSessions::notice_queued(const net::EndpointId& peer, std::uint64_t changes) {
  {
    std::lock_guard g(state_->lock);
    auto& pair = state_->pairs[peer];
    pair.noticed = std::max(pair.noticed, changes + 1);
  }
  state_->changed.notify_all();
}

void PairSessions::notices_lost(const net::EndpointId& peer) {
  State::Wakes wakes;
  {
    std::lock_guard g(state_->lock);
    auto it = state_->pairs.find(peer);
    if (it == state_->pairs.end() || it->second.noticed == 0) return;
    it->second.noticed = 0;
    state_->pump(it->second, wakes);
  }
  state_->wake(wakes);
}

void PairSessions::notice_heard(const net::EndpointId& peer) {
  {
    std::lock_guard g(state_->lock);
    ++state_->pairs[peer].heard;
  }
  state_->changed.notify_all();
}

void PairSessions::channel_up(const net::EndpointId& peer, std::uint64_t generation) {
  {
    std::lock_guard g(state_->lock);
    state_->pairs[peer].channel = generation;
  }
  state_->changed.notify_all();
}

void PairSessions::channel_down(const net::EndpointId& peer, std::uint64_t generation) {
  {
    std::lock_guard g(state_->lock);
    auto it = state_->pairs.find(peer);
    if (it == state_->pairs.end() || it->second.channel != generation) return;
    it->second.channel = 0;
  }
  state_->changed.notify_all();
}

bool PairSessions::changed_during_session(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it != state_->pairs.end() && !it->second.running.empty() && it->second.began <= state_->changes;
}

std::chrono::nanoseconds PairSessions::stall_limit() const {
  return std::chrono::nanoseconds(state_->stall_limit.load(std::memory_order_relaxed));
}

void PairSessions::set_stall_limit(std::chrono::nanoseconds limit) {
  state_->stall_limit.store(limit.count(), std::memory_order_relaxed);
}

void PairSessions::set_safety_interval(std::chrono::nanoseconds interval) {
  state_->safety.store(interval.count(), std::memory_order_relaxed);
}

std::shared_ptr<rt::Progress> PairSessions::progress(const net::EndpointId& peer) {
  std::lock_guard g(state_->lock);
  return state_->pairs[peer].progress;
}

std::uint32_t PairSessions::running(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : std::uint32_t(it->second.running.size());
}

std::uint64_t PairSessions::dialled(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : it->second.dialled;
}

std::uint32_t PairSessions::waiting(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : std::uint32_t(it->second.queue.size());
}

std::uint32_t PairSessions::peak_exchanging(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : it->second.peak;
}

bool PairSessions::settled(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  if (it == state_->pairs.end()) return true;
  const auto& pair = it->second;
  return pair.running.empty() && pair.queue.empty() && pair.heard == pair.pulled && pair.noticed <= pair.hosted_began;
}

rt::Signal& PairSessions::changed() { return state_->changed; }

}  // namespace vael::core
