#include "core/sync/pair_sessions.hpp"

#include <algorithm>
#include <optional>

namespace vael::core {

PairSessions::Turn::Turn(Turn&& other) noexcept
    : state_(std::move(other.state_)),
      peer_(other.peer_),
      number_(other.number_),
      changes_(other.changes_),
      session_(other.session_),
      live_(other.live_),
      good_(other.good_),
      stats_(other.stats_) {}

PairSessions::Turn::~Turn() {
  if (!state_) return;
  {
    std::lock_guard g(state_->lock);
    auto& pair = state_->pairs[peer_];
    --pair.running;
    if (number_ != 0)
      --pair.dialling;
    else
      --pair.hosting;
    if (good_ && number_ > pair.last_good) {
      pair.last_good = number_;
      pair.last_good_stats = stats_;
    }
    if (good_ && changes_ + 1 >= pair.covered) {
      pair.covered = changes_ + 1;
      pair.covered_stats = stats_;
    }
    if (good_ && !live_ && changes_ + 1 >= pair.full_covered) {
      pair.full_covered_at = std::chrono::steady_clock::now();
      pair.full_covered = changes_ + 1;
      pair.full_covered_stats = stats_;
    }
    std::erase(pair.running_numbers, session_);
    if (good_ && session_ > pair.joinable.number)
      pair.joinable = Ended{session_, changes_, live_, pair.heard_taken == pair.heard, stats_};
  }
  state_->ended.notify_all();
}

void PairSessions::Turn::succeeded(const SyncStats& stats) {
  good_ = true;
  stats_ = stats;
}

PairSessions::Exchange::~Exchange() {
  if (!state_) return;
  {
    std::lock_guard g(state_->lock);
    auto& pair = state_->pairs[peer_];
    --pair.exchanging;
    if (dialled_) --pair.dialled_exchanging;
  }
  if (dialled_) state_->ended.notify_all();
}

asio::awaitable<PairSessions::Turn> PairSessions::host(net::EndpointId peer, bool yield, bool live) {
  bool counted = false;  // among the yielding ones
  // A cancelled wait must not leave the count raised.
  struct Uncount {
    State& state;
    const net::EndpointId& peer;
    bool& counted;
    ~Uncount() {
      if (!counted) return;
      {
        std::lock_guard g(state.lock);
        --state.pairs[peer].yielding;
      }
      state.ended.notify_all();
    }
  } uncount{*state_, peer, counted};
  for (;;) {
    const auto epoch = state_->ended.epoch();
    std::optional<std::uint64_t> changes;  // set once the turn is taken
    std::uint64_t session = 0;
    bool pulled = false;
    {
      std::lock_guard g(state_->lock);
      auto& pair = state_->pairs[peer];
      if (pair.hosting == 0 && (yield ? pair.dialling == 0 : pair.dialled_exchanging == 0)) {
        if (counted) --pair.yielding;
        counted = false;
        ++pair.hosting;
        if (pair.running++ == 0) pair.progress->mark();
        changes = state_->changes;
        // It builds our manifest after every change counted so far: the
        // pull a queued notice was owed has begun, or one that carries it.
        pulled = pair.noticed > pair.began;
        pair.began = std::max(pair.began, *changes + 1);
        session = ++pair.sessions;
        pair.running_numbers.push_back(session);
      } else if (yield && pair.dialling != 0 && !counted) {
        ++pair.yielding;
        counted = true;
      }
    }
    if (pulled) state_->ended.notify_all();
    if (changes) co_return Turn(state_, peer, 0, *changes, session, live);
    co_await state_->ended.wait_since(epoch);
  }
}

asio::awaitable<std::variant<PairSessions::Turn, SyncStats>> PairSessions::dial(net::EndpointId peer,
                                                                                SyncNeeds needs, bool live,
                                                                                std::chrono::nanoseconds recent) {
  using R = std::variant<Turn, SyncStats>;
  std::uint64_t asked_after = 0, changes = 0;
  std::uint64_t running_since = 0;  // the first session that ran at the call or began after it
  {
    std::lock_guard g(state_->lock);
    auto& pair = state_->pairs[peer];
    asked_after = pair.dialled;
    changes = state_->changes;
    running_since = pair.running_numbers.empty()
                        ? pair.sessions + 1
                        : *std::min_element(pair.running_numbers.begin(), pair.running_numbers.end());
  }
  const bool ours = needs == SyncNeeds::OurChanges;
  // What a session that ran at the call must have been to carry it (see the header).
  const auto carries = [&](const Ended& e) {
    if (e.number < running_since || e.changes < changes) return false;
    if (needs == SyncNeeds::CatchUp) return true;
    return (needs == SyncNeeds::Everything || needs == SyncNeeds::Periodic) && e.live && e.clean;
  };
  const bool periodic = needs == SyncNeeds::Periodic && recent > std::chrono::nanoseconds::zero();
  for (;;) {
    const auto epoch = state_->ended.epoch();
    {
      std::lock_guard g(state_->lock);
      auto& pair = state_->pairs[peer];
      if (ours && pair.covered > changes) co_return R(std::in_place_index<1>, pair.covered_stats);
      if (periodic && pair.full_covered > changes && std::chrono::steady_clock::now() - pair.full_covered_at < recent)
        co_return R(std::in_place_index<1>, pair.full_covered_stats);
      if (pair.last_good > asked_after) co_return R(std::in_place_index<1>, pair.last_good_stats);
      if (pair.joinable.number != 0 && carries(pair.joinable)) co_return R(std::in_place_index<1>, pair.joinable.stats);
      // A hosted session that yielded to ours goes before our next one; the
      // peer's pull of a notice of our changes goes instead of it.
      const bool pull_coming = pair.noticed > pair.began && pair.noticed > changes;
      if (pair.running == 0 && pair.yielding == 0 && !(ours && pull_coming)) {
        ++pair.running;
        ++pair.dialling;
        pair.progress->mark();
        pair.began = std::max(pair.began, state_->changes + 1);
        pair.heard_taken = pair.heard;
        const auto session = ++pair.sessions;
        pair.running_numbers.push_back(session);
        co_return R(std::in_place_index<0>, Turn(state_, peer, ++pair.dialled, state_->changes, session, live));
      }
    }
    co_await state_->ended.wait_since(epoch);
  }
}

PairSessions::Exchange PairSessions::exchanging(const net::EndpointId& peer, bool dialled) {
  std::lock_guard g(state_->lock);
  auto& pair = state_->pairs[peer];
  pair.peak = std::max(pair.peak, ++pair.exchanging);
  if (dialled) ++pair.dialled_exchanging;
  return Exchange(state_, peer, dialled);
}

void PairSessions::local_change() {
  std::lock_guard g(state_->lock);
  ++state_->changes;
}

std::uint64_t PairSessions::changes() const {
  std::lock_guard g(state_->lock);
  return state_->changes;
}

void PairSessions::notice_queued(const net::EndpointId& peer, std::uint64_t changes) {
  std::lock_guard g(state_->lock);
  auto& pair = state_->pairs[peer];
  pair.noticed = std::max(pair.noticed, changes + 1);
}

void PairSessions::notices_lost(const net::EndpointId& peer) {
  {
    std::lock_guard g(state_->lock);
    auto it = state_->pairs.find(peer);
    if (it == state_->pairs.end() || it->second.noticed == 0) return;
    it->second.noticed = 0;
  }
  state_->ended.notify_all();
}

void PairSessions::notice_heard(const net::EndpointId& peer) {
  std::lock_guard g(state_->lock);
  ++state_->pairs[peer].heard;
}

bool PairSessions::changed_during_session(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it != state_->pairs.end() && it->second.running != 0 && it->second.began <= state_->changes;
}

asio::awaitable<PairSessions::Exchange> PairSessions::dialled_exchange(net::EndpointId peer) {
  for (;;) {
    const auto epoch = state_->ended.epoch();
    {
      std::lock_guard g(state_->lock);
      auto& pair = state_->pairs[peer];
      if (pair.hosting == 0) {  // counted under the same lock, so no hosted one slips in
        pair.peak = std::max(pair.peak, ++pair.exchanging);
        ++pair.dialled_exchanging;
        co_return Exchange(state_, peer, true);
      }
    }
    co_await state_->ended.wait_since(epoch);
  }
}

std::shared_ptr<rt::Progress> PairSessions::progress(const net::EndpointId& peer) {
  std::lock_guard g(state_->lock);
  return state_->pairs[peer].progress;
}

std::uint32_t PairSessions::running(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : it->second.running;
}

std::uint64_t PairSessions::dialled(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : it->second.dialled;
}

std::uint32_t PairSessions::peak_exchanging(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : it->second.peak;
}

}  // namespace vael::core
