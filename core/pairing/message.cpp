/*
 * Carries pairing messages over a stream as length-prefixed frames. Writing encodes the whole
 * payload first, so its size is known, then sends the length and the bytes. Reading takes the
 * length, bounds it, collects that many bytes and decodes them. Nothing is remembered between
 * calls, so each read must start where the previous frame ended.
 */
#include "core/pairing/message.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/protocol/record.hpp"

namespace vael::core {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // being below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      out += {'\\', c};
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (u < 0x20 || u == 0x7F)
      out += fmt::format("\\u{{{:x}}}", u);
    else
      out += c;
  }
  return out + "\"";
}

Error message_error(const RecordError& e) { return error_from(e, "deserialize pairing message"); }

}  // namespace

std::string debug_string(const PairingMessage& message) {
  struct Visitor {
    std::string operator()(const PairingRequest& m) const {
      return "Request { endpoint_id: " + quoted(m.endpoint_id) + ", secret_hash: <redacted> }";
    }
    std::string operator()(const PairingAccepted& m) const {
      return "Accepted { endpoint_id: " + quoted(m.endpoint_id) + " }";
    }
    std::string operator()(const PairingRejected& m) const { return "Rejected { reason: " + quoted(m.reason) + " }"; }
    std::string operator()(const PairingHello& m) const { return "Hello { name: " + quoted(m.name) + " }"; }
  };
  return std::visit(Visitor{}, message);
}

std::vector<std::uint8_t> encode_pairing_message(const PairingMessage& message) {
  RecordWriter w;
  // The position in PairingMessage is the number on the wire, so reordering its alternatives
  // changes the format and must be matched in the decoder's switch.
  w.variant(static_cast<std::uint32_t>(message.index()));
  struct Visitor {
    RecordWriter& w;
    void operator()(const PairingRequest& m) const {
      w.text(m.endpoint_id);
      w.fixed(m.secret_hash);
    }
    void operator()(const PairingAccepted& m) const { w.text(m.endpoint_id); }
    void operator()(const PairingRejected& m) const { w.text(m.reason); }
    void operator()(const PairingHello& m) const { w.text(m.name); }
  };
  std::visit(Visitor{w}, message);
  return w.take();
}

Result<PairingMessage> decode_pairing_message(std::span<const std::uint8_t> payload) {
  RecordReader r(payload);
  auto index = r.variant();
  if (!index) return std::unexpected(message_error(index.error()));
  if (*index > 3) return std::unexpected(message_error(RecordError(RecordError::Kind::BadVariant)));
  // Every variant starts with a text field, so it is read once here, before the switch gives it
  // its meaning.
  auto text = r.text();
  if (!text) return std::unexpected(message_error(text.error()));
  switch (*index) {
    case 0: {
      PairingRequest req{std::move(*text), {}};
      if (auto f = r.fixed(req.secret_hash); !f) return std::unexpected(message_error(f.error()));
      return req;
    }
    case 1: return PairingAccepted{std::move(*text)};
    case 2: return PairingRejected{std::move(*text)};
    default: return PairingHello{std::move(*text)};
  }
}

asio::awaitable<Result<PairingMessage>> read_pairing_message(net::RecvStream& recv) {
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await recv.read_exact(head); !r)
    co_return std::unexpected(error_from(r.error(), "read pairing message length"));
  // Each byte is widened before the shift, as a plain int could overflow at 24 bits. Bytes 00 00
  // 01 02 give 258.
  const std::uint32_t len = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 |
                            std::uint32_t(head[3]);
  // Checked before the body is requested, so a peer cannot make us read more than the cap: 65,536
  // passes, 65,537 is refused.
  if (len > kPairingMessageCap)
    co_return std::unexpected(Error(fmt::format("pairing message length {} exceeds cap {}", len, kPairingMessageCap)));
  std::vector<std::uint8_t> payload;
  if (len > 0) {
    auto body = co_await recv.read_exact(static_cast<std::size_t>(len));
    if (!body) co_return std::unexpected(error_from(body.error(), "read pairing message payload"));
    payload = std::move(*body);
  }
  co_return decode_pairing_message(payload);
}

asio::awaitable<Result<void>> write_pairing_message(net::SendStream& send, const PairingMessage& message) {
  const auto payload = encode_pairing_message(message);
  // Without this the cast below would drop high bits and announce a length shorter than the
  // payload.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max())
    co_return std::unexpected(Error("pairing message too large"));
  const auto len = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> head{std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                         std::uint8_t(len)};
  // A failure after this write leaves a frame without its body, so the stream cannot carry another
  // message.
  if (auto r = co_await send.write_all(head); !r)
    co_return std::unexpected(error_from(r.error(), "write pairing message length"));
  if (auto r = co_await send.write_all(payload); !r)
    co_return std::unexpected(error_from(r.error(), "write pairing message payload"));
  co_return Result<void>{};
}

}  // namespace vael::core
