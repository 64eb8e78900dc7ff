#pragma once

// The pairing ticket: the one text a user carries from the showing device to
// the entering one.
//
//   ticket   = base64url(addr record) ":" base64url(secret, 32 bytes -> 43 chars)
//              (RFC 4648 section 5, no padding, strict)
//   addr     = id:[u8; 32] (an Ed25519 point) | count:u64 | count x entry
//   entry    = 0 relay:   url text (absolute, written in its serialised form)
//            | 1 ip:      0 v4: [u8; 4] port:u16 | 1 v6: [u8; 16] port:u16
//            | 2 custom:  id:u64 | 0 inline: [u8; 31] | 1 heap: bytes
//
// Entries form a set: the reader keeps one of equal entries, the writer emits
// them in set order (relays by URL, IPv4 before IPv6, custom last). Bytes after
// the record are ignored.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/endpoint_addr.hpp"

namespace vael::core {

struct ParsedTicket {
  std::array<std::uint8_t, 32> secret{};  // never logged
  net::EndpointAddr addr;
};

// The address record; fails with "serialize EndpointAddr" (a relay URL that
// does not parse, an inline custom entry that is not 31 bytes).
Result<std::vector<std::uint8_t>> encode_endpoint_addr(const net::EndpointAddr& addr);
// Fails with "deserialize EndpointAddr" over the record reader's error.
Result<net::EndpointAddr> decode_endpoint_addr(std::span<const std::uint8_t> bytes);

Result<std::string> encode_pairing_ticket(const ParsedTicket& ticket);
// Does not trim: the caller removes surrounding white space first.
Result<ParsedTicket> parse_pairing_ticket(std::string_view text);

}  // namespace vael::core
