#pragma once

// Endpoint ids typed or pasted by the user: after trimming, 64 lower-case
// hex characters, or any other length read as unpadded Base32 (RFC 4648,
// either case) of exactly 32 bytes; either way a usable Ed25519 key.

#include <expected>
#include <string>
#include <string_view>

#include "platform/net/endpoint_id.hpp"

namespace vael::app {

// Errors are readable texts ("expected 64 lower-case hex characters or
// Base32, ...").
std::expected<net::EndpointId, std::string> parse_endpoint_text(std::string_view text);

}  // namespace vael::app
