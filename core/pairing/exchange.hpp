#pragma once

// The pairing exchange of "notes-pair/1", on one stream the dialer opens:
//
//   D -> L   Request { D's id, BLAKE3(secret) }, Hello { D's name }?, finish
//   L -> D   Rejected { reason }, finish, waits <= 5 s for D's close  (refused), or
//            Accepted { L's id }, Hello { L's name }?, finish  (after L stored D)
//   D        stores L, derives the key, closes 0 "paired"
//   L        derives the key, waits <= 5 s for that close, adopts the key
//
// Both sides check the claimed ids against the ids the transport
// authenticated, and store what the transport authenticated.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "core/crypto/storage_key.hpp"
#include "core/pairing/state.hpp"
#include "core/pairing/ticket.hpp"
#include "core/store/peer/peer_store.hpp"
#include "platform/base/error.hpp"
#include "platform/net/connection.hpp"
#include "platform/net/endpoint.hpp"

namespace vael::core {

inline constexpr const char* kPairingAlpn = "notes-pair/1";
inline constexpr std::chrono::seconds kPairingCloseWait{5};
// How long the listener lets the secret store take to keep the derived key
// (a prompt nobody answers) before the key goes to the key file instead.
inline constexpr std::chrono::seconds kPairingKeyringLimit{25};

// What the listener side needs of the sync engine.
struct PairingListener {
  PairingState& state;
  net::EndpointId own_id;
  std::string device_name;  // this device's name, normalised before it is sent
  PeerStore peers;
  // First-pairing-wins adoption of the derived key (the engine's).
  std::function<Result<void>(const StorageKey&)> adopt_storage_key;
};

// The listener role for one incoming "notes-pair/1" connection. Takes the
// pending ticket only once the request has proven its secret, so a ticket
// serves one successful pairing and a wrong attempt leaves it pending. With
// none pending the connection is closed with 1 "no pending pairing ticket",
// and a source over the bounds of PairingAttempts with 1 "too many pairing
// attempts"; neither returns an error. A request must arrive within
// PairingAttempts::kProofLimit.
asio::awaitable<Result<void>> handle_pairing_connection(const PairingListener& listener, net::Connection connection);

// The dialer role: connects to the ticket's address, pairs, stores the
// listener and returns the derived key for the caller to adopt. Nothing waits
// on the network once the listener is stored.
asio::awaitable<Result<StorageKey>> pair_with_ticket(net::Endpoint endpoint, const ParsedTicket& ticket,
                                                     std::string own_name, PeerStore peers);

}  // namespace vael::core
