#pragma once

// What the pairing commands show: the ticket's fingerprint and its QR code.

#include <expected>
#include <string>
#include <string_view>

namespace vael::app {

// BLAKE3 of the trimmed text, bytes 0 to 5 as "64 37 · B3 AC · 38 46".
std::string ticket_fingerprint(std::string_view text);

// The text's bytes as a QR code (level M, smallest version, 4-module quiet
// zone, at least 220 px) in one line of SVG:
//   <?xml version="1.0" standalone="yes"?><svg ... width="s" height="s" ...>
//   <rect .../><path fill="#000000" d="M{x} {y}h{u}v{u}H{x}V{y}..."/></svg>
// with one "M..." per dark module. Error "encode QR code: <encoder message>".
std::expected<std::string, std::string> render_ticket_qr_svg(std::string_view text);

}  // namespace vael::app
