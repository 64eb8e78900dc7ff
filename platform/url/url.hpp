#pragma once

// Absolute URLs as the WHATWG URL Standard's basic parser reads them (no base
// URL, no state override), and their serialisation. Relay URLs in pairing
// tickets go through here so that every device writes the same text for the
// same URL.
//
// One deliberate gap: hosts that would need international domain-name
// processing (non-ASCII labels, "xn--" labels) are refused as unparsable; no
// ticket we write carries one.

#include <expected>
#include <string>
#include <string_view>

namespace vael::url {

// The serialised URL (fragment included), or why `input` is not an absolute URL.
std::expected<std::string, std::string> parse_and_serialize(std::string_view input);

}  // namespace vael::url
