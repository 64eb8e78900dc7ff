// The pairing commands: the ticket this device shows, and pairing with a
// ticket shown by another device.

#include "app/pairing.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/command_support.hpp"
#include "core/pairing/exchange.hpp"
#include "core/pairing/ticket.hpp"
#include "platform/base/utf8.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::app {

namespace {

constexpr const char* kPairingTarget = "vael_core::pairing";
constexpr std::chrono::seconds kPairingTimeout{30};
// Of the pairing's time, what the key file and the sealing of plain values
// keep for themselves should the secret store not answer.
constexpr std::chrono::seconds kKeyFileReserve{5};
constexpr int kQuietZone = 4;
constexpr int kMinImagePx = 220;

// Runs the storage key's adoption on a thread of its own, since the secret
// store blocks, and waits for it until `deadline`. Past it the adoption still
// goes on to its end -- the key is kept either way -- but its result no
// longer reaches the page.
asio::awaitable<std::optional<Result<void>>> adopt_until(std::shared_ptr<core::SyncEngine> engine,
                                                         core::StorageKey key,
                                                         std::chrono::steady_clock::time_point deadline) {
  struct Outcome {
    std::mutex lock;  // guards result
    std::optional<Result<void>> result;
    rt::Notify done;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, engine = std::move(engine), key, keyring_deadline = deadline - kKeyFileReserve] {
    auto adopted = engine->adopt_storage_key(key, keyring_deadline);
    {
      std::lock_guard g(outcome->lock);
      outcome->result = std::move(adopted);
    }
    outcome->done.notify_one();
  }).detach();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!co_await rt::timeout(left, outcome->done.notified())) co_return std::nullopt;
  std::lock_guard g(outcome->lock);
  co_return std::move(outcome->result);
}

}  // namespace

std::string ticket_fingerprint(std::string_view text) {
  const std::string_view t = trim_unicode_white_space(text);
  const auto digest = crypto::blake3(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
  return fmt::format("{:02X} {:02X} \u00B7 {:02X} {:02X} \u00B7 {:02X} {:02X}", digest[0], digest[1], digest[2],
                     digest[3], digest[4], digest[5]);
}

std::expected<std::string, std::string> render_ticket_qr_svg(std::string_view text) {
  const std::string data(text);
  errno = 0;
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                QRcode_free);
  if (!qr) {
    const int e = errno;
    return std::unexpected(std::string("encode QR code: ") + (e == ERANGE ? "data too long" : std::strerror(e)));
  }
  const int m = qr->width;
  const int n = m + 2 * kQuietZone;
  const int u = std::max(1, (n + kMinImagePx - 1) / n);
  const int s = u * n;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
      "width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" "
      "width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"",
      s);
  for (int y = 0; y < m; ++y)
    for (int x = 0; x < m; ++x) {
      if ((qr->data[y * m + x] & 1) == 0) continue;
      const int px = (x + kQuietZone) * u, py = (y + kQuietZone) * u;
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", px, py, u, u, px, py);
    }
  svg += "\"/></svg>";
  return svg;
}

asio::awaitable<Answer> generate_pairing_ticket_command(std::shared_ptr<AppState> state) {
  VAEL_INFO(kCommandTarget, "cmd: generate_pairing_ticket");
  core::SyncEngine& engine = *state->engine;
  const net::EndpointAddr addr = engine.endpoint().addr();
  auto secret = crypto::random_array<32>();
  if (!secret) co_return fail(kind_of(secret.error()), "generate ticket: " + secret.error().message());

  std::string addrs = "[";
  for (const auto& entry : addr.addrs) {
    if (addrs.size() > 1) addrs += ", ";
    addrs += net::to_debug_string(entry);
  }
  addrs += "]";
  VAEL_INFO(kPairingTarget, "generated pairing ticket", {"endpoint_id", addr.id.to_string()}, {"addrs", addrs});
  if (const auto relays = addr.relay_urls(); !relays.empty())
    VAEL_INFO(kPairingTarget, "pairing ticket carries a relay URL; dialable over the internet",
              {"relay", relays.front().url});
  else
    VAEL_WARN(kPairingTarget, "pairing ticket has no relay URL; only local dialing will work");

  core::ParsedTicket ticket{*secret, addr};
  auto text = core::encode_pairing_ticket(ticket);
  if (!text) co_return fail(failed("serialize ticket: ", text.error()));
  auto svg = render_ticket_qr_svg(*text);
  if (!svg) co_return fail(svg.error());
  PairingTicketRecord record{*text, ticket_fingerprint(*text), std::move(*svg)};

  // Only now that nothing can fail: a "justPaired" seen with this ticket
  // shown belongs to a pairing through it.
  engine.clear_just_paired();
  engine.set_pending_ticket(std::move(ticket));
  co_return to_json(record);
}

asio::awaitable<Answer> accept_pairing_ticket_command(std::shared_ptr<AppState> state, std::string ticket_text) {
  VAEL_INFO(kCommandTarget, "cmd: accept_pairing_ticket");
  auto ticket = core::parse_pairing_ticket(trim_unicode_white_space(ticket_text));
  if (!ticket) co_return fail(failed(ErrorKind::InvalidInput, "invalid pairing ticket: ", ticket.error()));
  const std::string peer = ticket->addr.id.to_string();

  core::SyncEngine& engine = *state->engine;
  net::Endpoint endpoint = engine.endpoint();
  std::string own_name = core::SyncEngine::read_device_name(engine.note_store(), endpoint.id());
  // One deadline for the whole command: the secret store's write of the key
  // waits on no network but may wait on a prompt.
  const auto deadline = std::chrono::steady_clock::now() + kPairingTimeout;
  const std::string timed_out = fmt::format("pairing timed out after {}s", kPairingTimeout.count());
  auto exchanged = co_await rt::timeout(
      kPairingTimeout, core::pair_with_ticket(std::move(endpoint), *ticket, std::move(own_name), engine.peer_store()));
  if (!exchanged) co_return fail(ErrorKind::TimedOut, timed_out);
  if (!*exchanged) co_return fail(failed("pairing failed: ", exchanged->error()));
  auto adopted = co_await adopt_until(state->engine, **exchanged, deadline);
  if (!adopted) co_return fail(ErrorKind::TimedOut, timed_out);
  if (!*adopted) co_return fail(failed("adopt storage key: ", adopted->error()));
  VAEL_INFO(kCommandTarget, "paired with device; storage key adopted", {"peer", peer});
  co_return peer;
}

}  // namespace vael::app
