/*
 * Converts pairing tickets between text and their parsed form, by way of a binary record for the
 * endpoint address. Encoding builds the record, then joins its base64url text and that of the
 * secret with a colon. Parsing runs the other way and stops at the first failure, with the address
 * fully decoded before the secret is looked at. The record encoder and decoder have to agree on
 * variant numbers and field order, since nothing in the record names its fields.
 */
#include "core/pairing/ticket.hpp"

#include "platform/url/url.hpp"
#include "core/protocol/record.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {

constexpr const char* kTarget = "vael_core::pairing";

// Takes a failed result of whatever value type, so every read below can report through one call.
// It reads the error, so the result must hold one.
template <class T>
Error addr_error(const RecordResult<T>& r) {
  return error_from(r.error(), "deserialize EndpointAddr");
}

// For causes found here and not by the record reader, such as a bad point or URL; both overloads
// give the same outer context.
Error addr_error(std::string cause) { return Error(std::move(cause)).context("deserialize EndpointAddr"); }

}  // namespace

Result<std::vector<std::uint8_t>> encode_endpoint_addr(const net::EndpointAddr& addr) {
  RecordWriter w;
  w.fixed(addr.id.bytes());
  // The container is a set, so the count has no duplicates in it and matches the number of loop
  // rounds.
  w.count(addr.addrs.size());
  for (const auto& entry : addr.addrs) {
    if (const auto* relay = std::get_if<net::RelayUrl>(&entry)) {
      // Serialising again here means that a URL held in another spelling still leaves in the one
      // form the decoder would store.
      auto serialized = url::parse_and_serialize(relay->url);
      if (!serialized) return std::unexpected(Error(serialized.error()).context("serialize EndpointAddr"));
      w.variant(0);
      w.text(*serialized);
    } else if (const auto* ip = std::get_if<net::SocketAddr>(&entry)) {
      w.variant(1);
      // The family variant is what tells the reader whether 4 or 16 address bytes follow, as the
      // bytes themselves carry no length.
      if (ip->address().is_v4()) {
        w.variant(0);
        w.fixed(ip->address().to_v4().to_bytes());
      } else {
        w.variant(1);
        w.fixed(ip->address().to_v6().to_bytes());
      }
      w.u16(ip->port());
    } else {
      const auto& custom = std::get<net::CustomAddr>(entry);
      w.variant(2);
      w.u64(custom.id);
      if (custom.inline_form) {
        // The inline form is written without a length and read back as exactly 31 bytes; any other
        // size would shift every field after it.
        if (custom.data.size() != 31)
          return std::unexpected(Error("inline custom address must be 31 bytes").context("serialize EndpointAddr"));
        w.variant(0);
        w.fixed(custom.data);
      } else {
        w.variant(1);
        w.bytes(custom.data);
      }
    }
  }
  return w.take();
}

Result<net::EndpointAddr> decode_endpoint_addr(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  std::array<std::uint8_t, 32> id{};
  if (auto f = r.fixed(id); !f) return std::unexpected(addr_error(f));
  // Checked before the id is built, so no EndpointId here is made from bytes that are not a point.
  if (!net::is_valid_ed25519_point(id)) return std::unexpected(addr_error("endpoint id is not a valid Ed25519 point"));
  net::EndpointAddr addr;
  addr.id = net::EndpointId(id);
  auto count = r.count();
  if (!count) return std::unexpected(addr_error(count));
  // Every entry takes at least one byte, so a hostile count ends with the input.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto kind = r.variant();
    if (!kind) return std::unexpected(addr_error(kind));
    if (*kind == 0) {
      auto text = r.text();
      if (!text) return std::unexpected(addr_error(text));
      auto serialized = url::parse_and_serialize(*text);
      if (!serialized) return std::unexpected(addr_error("invalid relay URL: " + serialized.error()));
      // The set receives the serialised URL, so two spellings of one relay become a single entry.
      addr.addrs.insert(net::RelayUrl{*serialized});
    } else if (*kind == 1) {
      auto family = r.variant();
      if (!family) return std::unexpected(addr_error(family));
      if (*family == 0) {
        asio::ip::address_v4::bytes_type b{};
        if (auto f = r.fixed(b); !f) return std::unexpected(addr_error(f));
        auto port = r.u16();
        if (!port) return std::unexpected(addr_error(port));
        addr.addrs.insert(net::SocketAddr(asio::ip::address_v4(b), *port));
      } else if (*family == 1) {
        asio::ip::address_v6::bytes_type b{};
        if (auto f = r.fixed(b); !f) return std::unexpected(addr_error(f));
        auto port = r.u16();
        if (!port) return std::unexpected(addr_error(port));
        addr.addrs.insert(net::SocketAddr(asio::ip::address_v6(b), *port));
      } else {
        // Entries carry no overall length, so an unknown variant cannot be skipped and the whole
        // record is refused.
        return std::unexpected(addr_error(RecordError(RecordError::Kind::BadVariant).message()));
      }
    } else if (*kind == 2) {
      net::CustomAddr custom;
      auto cid = r.u64();
      if (!cid) return std::unexpected(addr_error(cid));
      custom.id = *cid;
      auto form = r.variant();
      if (!form) return std::unexpected(addr_error(form));
      if (*form == 0) {
        custom.inline_form = true;
        custom.data.resize(31);
        if (auto f = r.fixed(custom.data); !f) return std::unexpected(addr_error(f));
      } else if (*form == 1) {
        auto data = r.bytes();
        if (!data) return std::unexpected(addr_error(data));
        // inline_form keeps its default in this branch; that default has to mean the heap form, or
        // the entry would be written back with the other variant.
        custom.data = std::move(*data);
      } else {
        return std::unexpected(addr_error(RecordError(RecordError::Kind::BadVariant).message()));
      }
      addr.addrs.insert(std::move(custom));
    } else {
      return std::unexpected(addr_error(RecordError(RecordError::Kind::BadVariant).message()));
    }
  }
  return addr;
}

Result<std::string> encode_pairing_ticket(const ParsedTicket& ticket) {
  auto record = encode_endpoint_addr(ticket.addr);
  // The error already carries its "serialize EndpointAddr" context and is passed on as it is.
  if (!record) return std::unexpected(record.error());
  return crypto::base64_encode(*record, crypto::kBase64UrlNoPad) + ":" +
         crypto::base64_encode(ticket.secret, crypto::kBase64UrlNoPad);
}

Result<ParsedTicket> parse_pairing_ticket(std::string_view text) {
  // Splits at the first colon. The base64url alphabet has none, so a second one ends up in the
  // secret half and fails there as a bad symbol.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(Error("ticket must be <base64url(addr)>:<base64url(secret)>"));
  auto addr_bytes = crypto::base64_decode(text.substr(0, colon), crypto::kBase64UrlNoPad);
  if (!addr_bytes) return std::unexpected(error_from(addr_bytes.error(), "decode addr half of ticket"));
  auto addr = decode_endpoint_addr(*addr_bytes);
  // A ticket with both halves bad therefore reports the address.
  if (!addr) return std::unexpected(addr.error());
  auto secret = crypto::base64_decode(text.substr(colon + 1), crypto::kBase64UrlNoPad);
  if (!secret) return std::unexpected(error_from(secret.error(), "decode secret half of ticket"));
  // The copy below fills a fixed array of 32 bytes, so a longer secret would run past its end and
  // a shorter one leave part of it unset.
  if (secret->size() != 32) return std::unexpected(Error("ticket secret must be exactly 32 bytes"));
  ParsedTicket ticket;
  std::copy(secret->begin(), secret->end(), ticket.secret.begin());
  // Clears the decoded copy before the vector gives its memory back; the ticket now holds the
  // secret.
  crypto::wipe(*secret);
  ticket.addr = std::move(*addr);
  // Only the endpoint id goes into the log; the secret must stay out of it.
  VAEL_DEBUG(kTarget, "parsed pairing ticket", {"endpoint_id", ticket.addr.id.to_string()});
  return ticket;
}

}  // namespace vael::core
