/*
 * Limits unproven pairing attempts by keeping a table of those in flight and recent failure times
 * per key and per address. enter() takes the lock, lets admit() refuse or make room, then runs the
 * callbacks of displaced attempts unlocked and hands out a Slot. The Slot's end reaches leave(),
 * which removes the entry and counts or clears failures. A displaced entry is counted and removed
 * at once, so its Slot later finds nothing to remove.
 */
#include "core/pairing/attempts.hpp"

#include <algorithm>
#include <vector>

#include "platform/log/log.hpp"

namespace vael::core {

namespace {
constexpr const char* kTarget = "vael_core::pairing";
}

// owner_ is null once the Slot has been moved from or has reported an outcome, so an attempt is
// not counted a second time here.
PairingAttempts::Slot::~Slot() {
  if (owner_ != nullptr) owner_->leave(id_, Outcome::Failed, rt::Clock::now());
}

void PairingAttempts::Slot::proven() {
  if (owner_ != nullptr) owner_->leave(id_, Outcome::Proven, rt::Clock::now());
  owner_ = nullptr;
}

void PairingAttempts::Slot::failed() {
  if (owner_ != nullptr) owner_->leave(id_, Outcome::Failed, rt::Clock::now());
  owner_ = nullptr;
}

void PairingAttempts::Slot::excused() {
  if (owner_ != nullptr) owner_->leave(id_, Outcome::Excused, rt::Clock::now());
  owner_ = nullptr;
}

// Times are appended as they come, so expired ones are dropped from the front. A failure exactly
// 60 seconds old no longer counts.
std::size_t PairingAttempts::Failures::count(const std::string& name, rt::Clock::time_point now) {
  auto f = by_name_.find(name);
  if (f == by_name_.end()) return 0;
  auto& times = f->second;
  while (!times.empty() && now - times.front() >= kFailureWindow) times.pop_front();
  // Removing emptied names keeps every stored deque non-empty, which add() needs when it calls
  // back().
  if (times.empty()) {
    by_name_.erase(f);
    return 0;
  }
  return times.size();
}

// With keep at 3, failures at 0, 10 and 20 s plus a refusal at 30 s leave 10, 20 and 30, so the
// name stays refused until 70 s.
void PairingAttempts::Failures::add(const std::string& name, rt::Clock::time_point now, std::size_t keep) {
  (void)count(name, now);  // drops what has aged out
  auto& times = by_name_[name];
  times.push_back(now);
  while (times.size() > keep) times.pop_front();
  if (by_name_.size() <= kSourcesRemembered) return;
  // Too many names: the one whose last failure is oldest is forgotten.
  auto stalest = by_name_.end();
  for (auto f = by_name_.begin(); f != by_name_.end(); ++f) {
    if (f->first == name) continue;
    // A name whose newest failure has expired no longer affects any decision, so the search can
    // stop there.
    if (now - f->second.back() >= kFailureWindow) {
      stalest = f;
      break;
    }
    if (stalest == by_name_.end() || f->second.back() < stalest->second.back()) stalest = f;
  }
  if (stalest != by_name_.end()) by_name_.erase(stalest);
}

void PairingAttempts::count_failure(const std::string& source, const std::string& address,
                                    rt::Clock::time_point now) {
  key_failures_.add(source, now, kFailuresPerSource);
  if (!address.empty()) address_failures_.add(address, now, kFailuresPerAddress);
}

std::string PairingAttempts::address_of(const net::SocketAddr& remote) {
  auto ip = remote.address();
  // Must come before the loopback test and the /64 cut: a mapped address has eight leading zero
  // bytes, so unconverted, all mapped IPv4 hosts would share one name.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  // Every program on this machine comes from loopback: the key alone tells them apart.
  if (ip.is_loopback()) return {};
  if (ip.is_v4()) return ip.to_string();
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::optional<PairingAttempts::Slot> PairingAttempts::enter(const std::string& source, const std::string& address,
                                                            Displace displace, rt::Clock::time_point now) {
  std::vector<Displace> displaced;  // called once the lock is released
  std::optional<std::uint64_t> id;
  {
    std::lock_guard g(lock_);
    id = admit(source, address, std::move(displace), now, displaced);
  }
  // Runs even when the newcomer was refused, since admit() may already have removed this source's
  // earlier attempt. A callback that ends a Slot re-enters leave(), which would deadlock if the
  // lock were still held.
  for (auto& d : displaced)
    if (d) d();
  if (!id) return std::nullopt;
  return Slot(this, *id);
}

// Needs lock_ held. Failure counts are checked first, so a refusal there leaves the source's
// attempt in flight untouched. They are not checked again after displacement: a key with two
// failures may replace its own attempt, reaching three, and is refused the next time.
std::optional<std::uint64_t> PairingAttempts::admit(const std::string& source, const std::string& address,
                                                    Displace displace, rt::Clock::time_point now,
                                                    std::vector<Displace>& displaced) {
  if (auto failures = key_failures_.count(source, now); failures >= kFailuresPerSource) {
    VAEL_WARN(kTarget, "pairing: too many failed attempts from this source; refusing", {"remote", source},
              {"failures", failures});
    count_failure(source, address, now);
    return std::nullopt;
  }
  if (!address.empty()) {
    if (auto failures = address_failures_.count(address, now); failures >= kFailuresPerAddress) {
      VAEL_WARN(kTarget, "pairing: too many failed attempts from this address; refusing", {"remote", source},
                {"address", address}, {"failures", failures});
      count_failure(source, address, now);
      return std::nullopt;
    }
  }
  // The same device trying again: its earlier attempt is of no more use,
  // and it cost a try like any other that ended unproven.
  std::size_t at_address = 0;
  // The source's own entries are left out of at_address, so a retry can take over its own place:
  // with four attempts at the address, one of them its own, the count is 3 and it passes.
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->second.source != source) {
      if (!address.empty() && it->second.address == address) ++at_address;
      ++it;
      continue;
    }
    // Count before erasing, because the names passed are references into the entry.
    count_failure(it->second.source, it->second.address, now);
    displaced.push_back(std::move(it->second.displace));
    it = in_flight_.erase(it);
  }
  if (at_address >= kAttemptsPerAddress) {
    VAEL_WARN(kTarget, "pairing: too many attempts from this address at once; refusing", {"remote", source},
              {"address", address});
    count_failure(source, address, now);
    return std::nullopt;
  }
  if (in_flight_.size() >= kAttemptsInFlight) {
    // Ids only grow and the map is sorted by id, so the first entry is the one admitted earliest.
    auto oldest = in_flight_.begin();
    if (now - oldest->second.entered < kFairChance) {
      VAEL_WARN(kTarget, "pairing: too many attempts at once; refusing", {"remote", source});
      count_failure(source, address, now);
      return std::nullopt;
    }
    VAEL_WARN(kTarget, "pairing: too many attempts at once; dropping the oldest", {"remote", oldest->second.source});
    count_failure(oldest->second.source, oldest->second.address, now);
    displaced.push_back(std::move(oldest->second.displace));
    in_flight_.erase(oldest);
  }
  // Ids are not reused, so the Slot of a displaced attempt cannot remove a later one.
  const auto id = next_id_++;
  in_flight_.emplace(id, Attempt{source, address, now, std::move(displace)});
  return id;
}

void PairingAttempts::leave(std::uint64_t id, Outcome outcome, rt::Clock::time_point now) {
  // Declared before the guard because locals are destroyed in reverse order.
  Displace unused;  // released after the lock: it may hold the attempt's connection
  std::lock_guard g(lock_);
  auto it = in_flight_.find(id);
  if (it == in_flight_.end()) return;  // displaced: counted then
  const std::string source = std::move(it->second.source);
  const std::string address = std::move(it->second.address);
  unused = std::move(it->second.displace);
  in_flight_.erase(it);
  // Only the key is cleared; failures recorded against the address stay until they expire.
  if (outcome == Outcome::Proven) key_failures_.forget(source);
  if (outcome == Outcome::Failed) count_failure(source, address, now);
}

std::size_t PairingAttempts::in_flight() const {
  std::lock_guard g(lock_);
  return in_flight_.size();
}

}  // namespace vael::core
