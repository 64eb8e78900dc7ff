#include "core/pairing/exchange.hpp"

#include <fmt/format.h>

#include "core/pairing/message.hpp"
#include "core/pairing/name.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core {

namespace {

constexpr const char* kTarget = "vael_core::pairing";
constexpr const char* kSyncTarget = "vael_core::sync";
constexpr const char* kClaimMismatch = "claimed endpoint_id does not match the connection's authenticated id";
constexpr const char* kNoTicketReason = "no pending pairing ticket";
constexpr const char* kTooManyAttemptsReason = "too many pairing attempts";

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A missing Hello is no failure: the exchange goes on without the name.
asio::awaitable<void> send_name(net::SendStream& send, const std::string& own_name) {
  auto name = normalize_name(own_name);
  if (!name) co_return;
  // Messages are named before they are awaited on: GCC 12 mishandles temporaries there.
  const PairingMessage hello = PairingHello{*name};
  if (auto w = co_await write_pairing_message(send, hello); !w)
    VAEL_WARN(kTarget, "pairing: failed to send device name", {"error", w.error().message()});
}

asio::awaitable<std::optional<std::string>> receive_name(net::RecvStream& recv) {
  auto msg = co_await read_pairing_message(recv);
  if (!msg) {
    VAEL_DEBUG(kTarget, "pairing: no device name from peer", {"error", msg.error().message()});
    co_return std::nullopt;
  }
  if (const auto* hello = std::get_if<PairingHello>(&*msg)) co_return normalize_name(hello->name);
  VAEL_DEBUG(kTarget, "pairing: expected Hello, ignoring", {"other", debug_string(*msg)});
  co_return std::nullopt;
}

// Whether the peer closed with code 0 and `reason`: it read our last message
// and closed before our finish got out, which is no failure.
bool peer_closed_after_reading(const net::Connection& conn, std::string_view reason) {
  const auto why = conn.close_reason();
  return why && why->kind == net::NetErrorKind::application_closed && why->code == 0 && why->reason == reason;
}

// The dialer closes once it has read our last message. Dropping the
// connection sooner can discard that message before it is read.
asio::awaitable<void> wait_for_peer_close(net::Connection& conn) {
  auto closed = co_await rt::timeout(kPairingCloseWait, conn.closed());
  if (!closed)
    VAEL_DEBUG(kTarget, fmt::format("pairing: peer did not close within {}s", kPairingCloseWait.count()),
               {"remote", conn.remote_id().to_string()});
}

asio::awaitable<Result<void>> reject(net::Connection& conn, net::SendStream& send, std::string reason) {
  const PairingMessage rejected = PairingRejected{std::move(reason)};
  if (auto w = co_await write_pairing_message(send, rejected); !w) co_return std::unexpected(w.error());
  if (auto f = send.finish(); !f && !peer_closed_after_reading(conn, "rejected"))
    co_return std::unexpected(error_from(f.error(), "finish pairing reject stream"));
  co_await wait_for_peer_close(conn);
  co_return Result<void>{};
}

// The dialer's stream and its first message.
struct OpenedRequest {
  net::BiStream stream;
  PairingMessage first;
};

asio::awaitable<Result<OpenedRequest>> read_request(net::Connection& conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(error_from(stream.error(), "accept pairing stream"));
  auto first = co_await read_pairing_message(stream->recv);
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return OpenedRequest{std::move(*stream), std::move(*first)};
}

// Where an attempt came from, for counting its failures: none for a relayed
// one, whose address is the relay's and shared by everyone behind it.
std::string source_address(const net::Connection& conn) {
  const auto paths = conn.paths();
  const net::PathInfo* direct = nullptr;
  for (const auto& p : paths) {
    if (p.kind != net::PathKind::direct) continue;
    if (direct == nullptr || p.selected) direct = &p;
  }
  return direct != nullptr ? PairingAttempts::address_of(direct->remote) : std::string();
}

}  // namespace

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> handle_pairing_connection(const PairingListener& listener, net::Connection conn) {
  const std::string remote = conn.remote_id().to_string();
  if (!listener.state.ticket_pending()) {
    VAEL_WARN(kSyncTarget, "pairing connection but no pending ticket; refusing", {"remote", remote});
    conn.close(1, kNoTicketReason);
    co_return Result<void>{};
  }
  // Until it proves the secret an attempt costs only its own connection: the
  // ticket stays pending, and the attempts themselves are bounded.
  auto slot = listener.state.attempts().enter(remote, source_address(conn),
                                              [conn]() mutable { conn.close(1, kTooManyAttemptsReason); });
  if (!slot) {
    conn.close(1, kTooManyAttemptsReason);
    co_return Result<void>{};
  }
  VAEL_INFO(kSyncTarget, "pairing connection matched to pending ticket", {"remote", remote});
  VAEL_INFO(kTarget, "pairing: handling incoming pairing connection", {"remote", remote});

  auto opened = co_await rt::timeout(PairingAttempts::kProofLimit, read_request(conn));
  if (!opened) {
    conn.close(1, "pairing request timed out");
    co_return std::unexpected(
        Error(fmt::format("pairing: no request within {}s", PairingAttempts::kProofLimit.count())));
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  auto& [stream, first] = **opened;
  const auto* request = std::get_if<PairingRequest>(&first);
  if (request == nullptr) {
    conn.close(1, "protocol error");
    co_return std::unexpected(Error("protocol error: first pairing message was not a Request"));
  }
  if (request->endpoint_id != remote) {
    VAEL_WARN(kTarget, fmt::format("pairing: {}", kClaimMismatch), {"remote", remote}, {"claimed", request->endpoint_id});
    slot->failed();  // its place is free while the refusal is delivered
    auto r = co_await reject(conn, stream.send, kClaimMismatch);
    if (!r) co_return r;
    co_return std::unexpected(Error(fmt::format("pairing: {}", kClaimMismatch)));
  }
  // Held to the end: the showing device reports the pairing as pending until
  // it has either failed or set just-paired.
  auto claim = listener.state.claim_with_proof(request->secret_hash);
  if (!claim && claim.error() == PairingState::ClaimRefused::NoTicket) {
    // Cancelled or used meanwhile: no fault of this attempt.
    slot->excused();
    VAEL_WARN(kSyncTarget, "pairing connection but no pending ticket; refusing", {"remote", remote});
    conn.close(1, kNoTicketReason);
    co_return Result<void>{};
  }
  if (!claim) {
    VAEL_WARN(kTarget, "pairing: secret hash mismatch, rejecting", {"remote", remote});
    slot->failed();
    auto r = co_await reject(conn, stream.send, "secret mismatch");
    if (!r) co_return r;
    co_return std::unexpected(Error("pairing: secret hash mismatch"));
  }
  slot->proven();

  const auto nickname = co_await receive_name(stream.recv);
  VAEL_INFO(kTarget, "pairing: peer name", {"remote", remote}, {"nickname_len", name_length_field(nickname)});
  if (auto put = listener.peers.put(Peer{remote, nickname, true, unix_now()}); !put) co_return put;
  const PairingMessage accepted = PairingAccepted{listener.own_id.to_string()};
  if (auto w = co_await write_pairing_message(stream.send, accepted); !w) co_return w;
  co_await send_name(stream.send, listener.device_name);
  // A dialer that already has our Hello may close with "paired" before we get
  // to finish; the pairing is complete on its side, so it must be here too.
  if (auto f = stream.send.finish(); !f && !peer_closed_after_reading(conn, "paired"))
    co_return std::unexpected(error_from(f.error(), "finish pairing accept stream"));

  const StorageKey key = derive_storage_key(claim->ticket().secret);
  VAEL_INFO(kTarget, "pairing complete; storage key derived", {"remote", remote});
  co_await wait_for_peer_close(conn);
  if (auto adopted = listener.adopt_storage_key(key); !adopted) co_return adopted;
  listener.state.set_just_paired(remote);
  co_return Result<void>{};
}
#pragma GCC diagnostic pop

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<StorageKey>> pair_with_ticket(net::Endpoint endpoint, const ParsedTicket& ticket,
                                                     std::string own_name, PeerStore peers) {
  const std::string peer = ticket.addr.id.to_string();
  VAEL_INFO(kTarget, "pairing: connecting to ticket addr", {"peer", peer});
  auto conn = co_await endpoint.connect(ticket.addr, kPairingAlpn);
  if (!conn) co_return std::unexpected(error_from(conn.error(), "connect for pairing"));
  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::unexpected(error_from(stream.error(), "open pairing stream"));

  const PairingMessage request = PairingRequest{endpoint.id().to_string(), crypto::blake3(ticket.secret)};
  if (auto w = co_await write_pairing_message(stream->send, request); !w) co_return std::unexpected(w.error());
  co_await send_name(stream->send, own_name);
  // A listener that refuses at once may stop our half before we finish it; its
  // answer is then the better report, so a stopped half does not end the exchange here.
  std::optional<Error> finish_error;
  if (auto f = stream->send.finish(); !f) {
    finish_error = error_from(f.error(), "finish pairing request stream");
    if (f.error().kind != net::NetErrorKind::stream_stopped && f.error().kind != net::NetErrorKind::stream_closed)
      co_return std::unexpected(*finish_error);
  }
  VAEL_INFO(kTarget, "pairing: sent request", {"peer", peer});

  auto answer = co_await read_pairing_message(stream->recv);
  if (!answer) co_return std::unexpected(finish_error ? *finish_error : answer.error());
  if (finish_error && !std::holds_alternative<PairingRejected>(*answer)) co_return std::unexpected(*finish_error);
  const std::string authenticated = conn->remote_id().to_string();
  if (const auto* accepted = std::get_if<PairingAccepted>(&*answer)) {
    if (accepted->endpoint_id != authenticated)
      VAEL_WARN(kTarget,
                "pairing: Accepted endpoint_id does not match the connection's authenticated id; storing the "
                "authenticated one",
                {"claimed", accepted->endpoint_id}, {"authenticated", authenticated});
  } else if (const auto* rejected = std::get_if<PairingRejected>(&*answer)) {
    conn->close(0, "rejected");
    co_return std::unexpected(
        Error(ErrorKind::RefusedByPeer, fmt::format("pairing rejected by peer: {}", rejected->reason)));
  } else {
    conn->close(1, "protocol error");
    co_return std::unexpected(Error("protocol error: expected Accepted or Rejected on the initiator side"));
  }

  const auto nickname = co_await receive_name(stream->recv);
  VAEL_INFO(kTarget, "pairing: peer name", {"peer", authenticated}, {"nickname_len", name_length_field(nickname)});
  if (auto put = peers.put(Peer{authenticated, nickname, true, unix_now()}); !put)
    co_return std::unexpected(put.error());
  const StorageKey key = derive_storage_key(ticket.secret);
  VAEL_INFO(kTarget, "pairing accepted; storage key derived", {"peer", authenticated});
  conn->close(0, "paired");
  co_return key;
}
#pragma GCC diagnostic pop

}  // namespace vael::core
