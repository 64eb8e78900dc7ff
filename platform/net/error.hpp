#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"

namespace vael::net {

// What went wrong, for callers that act on the kind; the text is for people.
enum class NetErrorKind {
  invalid_input,       // a bad id, address, ALPN or seed
  bind_failed,         // the UDP socket could not be opened or bound
  endpoint_closed,     // the endpoint was closed before or during the call
  no_address,          // no address for the id was given or could be found
  handshake_failed,    // TLS/QUIC handshake refused (wrong id, ALPN, key) or timed out
  application_closed,  // the peer closed the connection with `code` and `reason`
  locally_closed,      // this side closed the connection with `code` and `reason`
  transport_error,     // the connection ended by a QUIC transport error or idle time-out
  stream_reset,        // the peer reset the stream it was sending (`code`)
  stream_stopped,      // the peer stopped reading the stream we were sending (`code`)
  finished_early,      // the stream ended before the bytes asked for arrived
  stream_closed,       // the local half was already finished or dropped
  cancelled,           // the wait was cancelled (for instance by a time limit)
  io_error,            // the operating system refused a socket operation
};

// An error of the transport. `code` and `reason` carry the close code and
// reason of a closed connection (or the code of a reset/stopped stream).
struct [[nodiscard]] NetError {
  NetErrorKind kind = NetErrorKind::io_error;
  std::string text;     // readable description
  std::uint64_t code = 0;
  std::string reason;

  // The readable form, e.g. "connection closed by peer: code 2: unauthorized".
  const std::string& message() const { return text; }

  static NetError make(NetErrorKind kind, std::string text) { return NetError{kind, std::move(text), 0, {}}; }
};

// The kind an Error made from it carries.
inline ErrorKind error_kind(const NetError& e) {
  switch (e.kind) {
    case NetErrorKind::invalid_input: return ErrorKind::InvalidInput;
    case NetErrorKind::no_address: return ErrorKind::NotFound;
    case NetErrorKind::handshake_failed:
    case NetErrorKind::application_closed:
    case NetErrorKind::stream_reset:
    case NetErrorKind::stream_stopped: return ErrorKind::RefusedByPeer;
    case NetErrorKind::bind_failed:
    case NetErrorKind::transport_error:
    case NetErrorKind::finished_early:
    case NetErrorKind::io_error: return ErrorKind::Io;
    case NetErrorKind::cancelled: return ErrorKind::Cancelled;
    case NetErrorKind::endpoint_closed:
    case NetErrorKind::locally_closed:
    case NetErrorKind::stream_closed: return ErrorKind::Other;
  }
  return ErrorKind::Other;
}

}  // namespace vael::net
