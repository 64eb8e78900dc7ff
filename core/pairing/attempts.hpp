#pragma once

// What pairing attempts that have not proven the ticket's secret may cost
// the showing device. The ticket stays pending through them, so they are
// bounded here instead:
//   - per source (the connection's authenticated endpoint id): one attempt
//     at a time, a newer one replacing the older; after kFailuresPerSource
//     failures within kFailureWindow the source is refused until the oldest
//     of them is that old;
//   - overall: at most kAttemptsInFlight unproven attempts at once, a new one
//     displacing the oldest; each must prove its secret within kProofLimit.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/rt/clock.hpp"

namespace vael::core {

class PairingAttempts {
 public:
  static constexpr std::size_t kAttemptsInFlight = 8;
  static constexpr std::size_t kFailuresPerSource = 3;
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::chrono::seconds kProofLimit{10};
  // Sources whose failures are remembered; beyond it the stalest record goes.
  static constexpr std::size_t kSourcesRemembered = 256;

  // Called, once and without a lock held, when a newer attempt displaces
  // this one; it should close the attempt's connection.
  using Displace = std::function<void()>;

  // One admitted attempt. Dropping it unproven counts as a failure of its
  // source, unless it was displaced. Move-only; must not outlive its
  // PairingAttempts.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // The attempt proved the secret: its source's failures are forgotten.
    void proven();
    // The attempt ended through no fault of its own (the ticket went away
    // meanwhile): nothing is counted.
    void excused();

   private:
    friend class PairingAttempts;
    Slot(PairingAttempts* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    PairingAttempts* owner_;
    std::uint64_t id_;
  };

  PairingAttempts() = default;
  PairingAttempts(const PairingAttempts&) = delete;
  PairingAttempts& operator=(const PairingAttempts&) = delete;

  // Admits an attempt from `source`, none while the source is refused.
  // Logs a WARN naming the source when it refuses, and when it displaces an
  // attempt of another source.
  std::optional<Slot> enter(const std::string& source, Displace displace,
                            rt::Clock::time_point now = rt::Clock::now());

  std::size_t in_flight() const;

 private:
  struct Attempt {
    std::string source;
    Displace displace;
  };
  enum class Outcome { Failed, Excused, Proven };
  void leave(std::uint64_t id, Outcome outcome, rt::Clock::time_point now);
  // Drops failures older than the window; guarded by lock_.
  void forget_old(std::deque<rt::Clock::time_point>& failures, rt::Clock::time_point now) const;

  mutable std::mutex lock_;                                        // "pairing"
  std::uint64_t next_id_ = 0;                                      // guarded by lock_
  std::map<std::uint64_t, Attempt> in_flight_;                     // by age; guarded by lock_
  std::map<std::string, std::deque<rt::Clock::time_point>> failures_;  // per source; guarded by lock_
};

}  // namespace vael::core
