#include "core/sync/pair_sessions.hpp"

#include <algorithm>

namespace vael::core {

PairSessions::Turn::Turn(Turn&& other) noexcept
    : state_(std::move(other.state_)),
      peer_(other.peer_),
      number_(other.number_),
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

asio::awaitable<PairSessions::Turn> PairSessions::host(net::EndpointId peer, bool yield) {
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
    {
      std::lock_guard g(state_->lock);
      auto& pair = state_->pairs[peer];
      if (pair.hosting == 0 && (yield ? pair.dialling == 0 : pair.dialled_exchanging == 0)) {
        if (counted) --pair.yielding;
        counted = false;
        ++pair.hosting;
        if (pair.running++ == 0) pair.progress->mark();
        co_return Turn(state_, peer, 0);
      }
      if (yield && pair.dialling != 0 && !counted) {
        ++pair.yielding;
        counted = true;
      }
    }
    co_await state_->ended.wait_since(epoch);
  }
}

asio::awaitable<std::variant<PairSessions::Turn, SyncStats>> PairSessions::dial(net::EndpointId peer) {
  using R = std::variant<Turn, SyncStats>;
  std::uint64_t asked_after = 0;
  {
    std::lock_guard g(state_->lock);
    asked_after = state_->pairs[peer].dialled;
  }
  for (;;) {
    const auto epoch = state_->ended.epoch();
    {
      std::lock_guard g(state_->lock);
      auto& pair = state_->pairs[peer];
      if (pair.last_good > asked_after) co_return R(std::in_place_index<1>, pair.last_good_stats);
      // A hosted session that yielded to ours goes before our next one.
      if (pair.running == 0 && pair.yielding == 0) {
        ++pair.running;
        ++pair.dialling;
        pair.progress->mark();
        co_return R(std::in_place_index<0>, Turn(state_, peer, ++pair.dialled));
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

std::shared_ptr<rt::Progress> PairSessions::progress(const net::EndpointId& peer) {
  std::lock_guard g(state_->lock);
  return state_->pairs[peer].progress;
}

std::uint32_t PairSessions::running(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : it->second.running;
}

std::uint32_t PairSessions::peak_exchanging(const net::EndpointId& peer) const {
  std::lock_guard g(state_->lock);
  auto it = state_->pairs.find(peer);
  return it == state_->pairs.end() ? 0 : it->second.peak;
}

}  // namespace vael::core
