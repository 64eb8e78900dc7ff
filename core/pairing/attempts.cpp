#include "core/pairing/attempts.hpp"

#include <vector>

#include "platform/log/log.hpp"

namespace vael::core {

namespace {
constexpr const char* kTarget = "vael_core::pairing";
}

PairingAttempts::Slot::~Slot() {
  if (owner_ != nullptr) owner_->leave(id_, Outcome::Failed, rt::Clock::now());
}

void PairingAttempts::Slot::proven() {
  if (owner_ != nullptr) owner_->leave(id_, Outcome::Proven, rt::Clock::now());
  owner_ = nullptr;
}

void PairingAttempts::Slot::excused() {
  if (owner_ != nullptr) owner_->leave(id_, Outcome::Excused, rt::Clock::now());
  owner_ = nullptr;
}

void PairingAttempts::forget_old(std::deque<rt::Clock::time_point>& failures, rt::Clock::time_point now) const {
  while (!failures.empty() && now - failures.front() >= kFailureWindow) failures.pop_front();
}

std::optional<PairingAttempts::Slot> PairingAttempts::enter(const std::string& source, Displace displace,
                                                            rt::Clock::time_point now) {
  std::vector<Displace> displaced;
  std::uint64_t id = 0;
  {
    std::lock_guard g(lock_);
    if (auto f = failures_.find(source); f != failures_.end()) {
      forget_old(f->second, now);
      if (f->second.size() >= kFailuresPerSource) {
        VAEL_WARN(kTarget, "pairing: too many failed attempts from this source; refusing", {"remote", source},
                  {"failures", f->second.size()});
        return std::nullopt;
      }
    }
    // The same device trying again: its earlier attempt is of no more use.
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->second.source != source) {
        ++it;
        continue;
      }
      displaced.push_back(std::move(it->second.displace));
      it = in_flight_.erase(it);
    }
    if (in_flight_.size() >= kAttemptsInFlight) {
      auto oldest = in_flight_.begin();
      VAEL_WARN(kTarget, "pairing: too many attempts at once; dropping the oldest", {"remote", oldest->second.source});
      displaced.push_back(std::move(oldest->second.displace));
      in_flight_.erase(oldest);
    }
    id = next_id_++;
    in_flight_.emplace(id, Attempt{source, std::move(displace)});
  }
  for (auto& d : displaced)
    if (d) d();
  return Slot(this, id);
}

void PairingAttempts::leave(std::uint64_t id, Outcome outcome, rt::Clock::time_point now) {
  Displace unused;  // released after the lock: it may hold the attempt's connection
  std::lock_guard g(lock_);
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;  // displaced: it cost its source nothing more
  const std::string source = std::move(it->second.source);
  unused = std::move(it->second.displace);
  in_flight_.erase(it);
  if (outcome == Outcome::Proven) failures_.erase(source);
  if (outcome != Outcome::Failed) return;
  auto& failures = failures_[source];
  forget_old(failures, now);
  failures.push_back(now);
  if (failures_.size() <= kSourcesRemembered) return;
  // Too many sources: the one whose last failure is oldest is forgotten.
  auto stalest = failures_.end();
  for (auto f = failures_.begin(); f != failures_.end(); ++f) {
    forget_old(f->second, now);
    if (f->second.empty()) {
      stalest = f;
      break;
    }
    if (stalest == failures_.end() || f->second.back() < stalest->second.back()) stalest = f;
  }
  failures_.erase(stalest);
}

std::size_t PairingAttempts::in_flight() const {
  std::lock_guard g(lock_);
  return in_flight_.size();
}

}  // namespace vael::core
