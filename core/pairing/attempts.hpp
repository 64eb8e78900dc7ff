#pragma once

// What pairing attempts that have not proven the ticket's secret may cost
// the showing device. The ticket stays pending through them, so they are
// bounded here instead. A source is named twice, by the connection's
// authenticated endpoint id (its key) and by the address it came from, and
// every attempt that ends unproven counts against both names: failing the
// proof, timing out, being displaced and being refused alike, so that
// neither a fresh key each time nor re-entering wins a source anything.
//   - per key: one attempt at a time, a newer one displacing the older;
//     after kFailuresPerSource failures within kFailureWindow the key is
//     refused until the oldest of them is that old;
//   - per address: at most kAttemptsPerAddress at once, further ones
//     refused; after kFailuresPerAddress failures within kFailureWindow the
//     address is refused the same way;
//   - overall: at most kAttemptsInFlight at once. An attempt younger than
//     kFairChance is never displaced: a full table displaces its oldest
//     attempt only when that one has had its chance, and refuses the
//     newcomer otherwise. Each must prove its secret within kProofLimit.
// A refused source that keeps trying stays refused.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/endpoint_addr.hpp"
#include "platform/rt/clock.hpp"

namespace vael::core {

class PairingAttempts {
 public:
  static constexpr std::size_t kAttemptsInFlight = 64;
  static constexpr std::size_t kFailuresPerSource = 3;
  static constexpr std::size_t kAttemptsPerAddress = 4;
  static constexpr std::size_t kFailuresPerAddress = 8;
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::chrono::seconds kProofLimit{10};
  // Handshake done, a genuine request arrives within a round trip or a few
  // lost packets' worth of them; until then an attempt keeps its place.
  static constexpr std::chrono::seconds kFairChance{3};
  // Keys and addresses whose failures are remembered, each; beyond it the
  // stalest record goes.
  static constexpr std::size_t kSourcesRemembered = 256;

  // Called, once and without a lock held, when a newer attempt displaces
  // this one; it should close the attempt's connection.
  using Displace = std::function<void()>;

  // One admitted attempt. Dropping it unproven counts as a failure of its
  // source; so does having been displaced. Move-only; must not outlive its
  // PairingAttempts.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // The attempt proved the secret: its key's failures are forgotten.
    void proven();
    // The attempt failed its proof: counted now and its place given up,
    // though its connection may linger to deliver the refusal.
    void failed();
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

  // Admits an attempt from the key `source` at `address` (empty: none
  // known, the key alone names it), none while either is refused or no
  // place is free. Logs a WARN naming the source when it refuses, and when
  // it displaces an attempt of another source.
  std::optional<Slot> enter(const std::string& source, const std::string& address, Displace displace,
                            rt::Clock::time_point now = rt::Clock::now());

  std::size_t in_flight() const;

  // How an attempt's address is named: an IPv4 address whole, an IPv6 one
  // by its /64 prefix (what one host is commonly given), loopback not at all.
  static std::string address_of(const net::SocketAddr& remote);

 private:
  struct Attempt {
    std::string source;
    std::string address;
    rt::Clock::time_point entered;
    Displace displace;
  };
  // Recent failures per name, at most kSourcesRemembered names.
  class Failures {
   public:
    // Failures of `name` within the window.
    std::size_t count(const std::string& name, rt::Clock::time_point now);
    // Keeps at most `keep` of them: a name that keeps failing stays refused.
    void add(const std::string& name, rt::Clock::time_point now, std::size_t keep);
    void forget(const std::string& name) { by_name_.erase(name); }

   private:
    std::map<std::string, std::deque<rt::Clock::time_point>> by_name_;
  };
  enum class Outcome { Failed, Excused, Proven };
  // enter() under the lock; what it displaces goes to `displaced`.
  std::optional<std::uint64_t> admit(const std::string& source, const std::string& address, Displace displace,
                                     rt::Clock::time_point now, std::vector<Displace>& displaced);
  void leave(std::uint64_t id, Outcome outcome, rt::Clock::time_point now);
  // Counts one failure against the key and the address; guarded by lock_.
  void count_failure(const std::string& source, const std::string& address, rt::Clock::time_point now);

  mutable std::mutex lock_;                     // "pairing"
  std::uint64_t next_id_ = 0;                   // guarded by lock_
  std::map<std::uint64_t, Attempt> in_flight_;  // by age; guarded by lock_
  Failures key_failures_;                       // guarded by lock_
  Failures address_failures_;                   // guarded by lock_
};

}  // namespace vael::core
