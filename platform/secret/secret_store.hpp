#pragma once

// One entry of the desktop secret store (the freedesktop Secret Service on the
// session bus), named by service and user. The secret is stored as a binary
// value (application/octet-stream), so any bytes round-trip.
//
// Calls block on the session bus; they may run on any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vael::secret {

// The secret store cannot answer: no service on the bus, the collection
// holding the entry is locked, or a call failed. `reason` says which.
struct Unavailable {
  std::string reason;
};

class SecretEntry {
 public:
  // Connects to the secret service (opening a transfer session); fails when
  // none is reachable.
  static std::expected<SecretEntry, Unavailable> open(std::string service, std::string user);

  // The stored secret; nothing when no item matches. A matching item in a
  // locked collection is Unavailable, never "nothing".
  std::expected<std::optional<std::vector<std::uint8_t>>, Unavailable> read() const;

  // Stores `secret` in the default collection, replacing an item of the same
  // service and user. A store that has not answered by `deadline` (one
  // waiting on a prompt nobody answers, say) has the call cancelled -- any
  // prompt is dismissed -- and is Unavailable; whether it kept the secret is
  // then unknown.
  std::expected<void, Unavailable> write(
      std::span<const std::uint8_t> secret,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) const;

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  SecretEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}
  std::string service_;
  std::string user_;
};

}  // namespace vael::secret
