#pragma once

// Messages of "notes-pair/1", all on one bidirectional stream:
//
//   length:u32 big-endian (read cap 65,536) | payload
//   payload = variant:u32 varint, then its fields in the compact record encoding:
//     0 Request  { endpoint_id: text, secret_hash: [u8; 32] }   dialer, first
//     1 Accepted { endpoint_id: text }                          listener accepts
//     2 Rejected { reason: text }                               listener refuses
//     3 Hello    { name: text }                                 both, at most once
//
// Unlike the frames of "vael/1" the length is big-endian; payload bytes after
// one whole message are dropped.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/stream.hpp"

namespace vael::core {

inline constexpr std::uint32_t kPairingMessageCap = 65'536;

struct PairingRequest {
  std::string endpoint_id;                     // the sender's id, 64 lower-case hex characters
  std::array<std::uint8_t, 32> secret_hash{};  // BLAKE3 of the ticket secret: as good as the secret
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};
struct PairingAccepted {
  std::string endpoint_id;
  friend bool operator==(const PairingAccepted&, const PairingAccepted&) = default;
};
struct PairingRejected {
  std::string reason;
  friend bool operator==(const PairingRejected&, const PairingRejected&) = default;
};
struct PairingHello {
  std::string name;
  friend bool operator==(const PairingHello&, const PairingHello&) = default;
};

using PairingMessage = std::variant<PairingRequest, PairingAccepted, PairingRejected, PairingHello>;

// For logs: `Hello { name: "x" }`. The secret hash is written as <redacted>,
// since whoever holds it can pair with the pending ticket.
std::string debug_string(const PairingMessage& message);

std::vector<std::uint8_t> encode_pairing_message(const PairingMessage& message);
// Fails with "deserialize pairing message" over the record reader's error.
Result<PairingMessage> decode_pairing_message(std::span<const std::uint8_t> payload);

asio::awaitable<Result<PairingMessage>> read_pairing_message(net::RecvStream& recv);
asio::awaitable<Result<void>> write_pairing_message(net::SendStream& send, const PairingMessage& message);

}  // namespace vael::core
