/*
 * Lets callers use a QUIC connection through the ConnState that the ngtcp2 callbacks also update,
 * mostly under the endpoint lock. The calls that wait share one loop: check the state under the
 * lock, note a change generation, unlock, suspend, then look again. Incoming holds an attempt
 * until its handshake completes and turns it into a Connection. Connections and stream halves
 * share one ConnHandle, whose destructor closes the connection.
 */
#include "platform/net/connection.hpp"

#include <fmt/format.h>

#include "platform/net/detail/core.hpp"

namespace vael::net {
namespace detail {

// close_app does nothing once the connection is closing or over, so an earlier close with code 7
// keeps that code.
ConnHandle::~ConnHandle() {
  std::lock_guard guard(state->core->lock);
  state->close_app(0, "", true);
}

// Call with the endpoint lock held. The held flags stop maybe_release_stream from recycling the
// StreamState, to which both halves keep a bare pointer.
BiStream ConnHandle::make_stream(const std::shared_ptr<ConnHandle>& handle, StreamState& s) {
  BiStream out;
  s.send_held = true;
  s.recv_held = true;
  out.send.conn_ = handle;
  out.recv.conn_ = handle;
  out.send.state_ = &s;
  out.recv.state_ = &s;
  return out;
}

namespace {

NetError ended_error(const ConnState& c) {
  if (auto e = c.fail_error()) return *e;
  return NetError::make(NetErrorKind::transport_error, "connection ended");
}

}  // namespace
}  // namespace detail

EndpointId Connection::remote_id() const {
  std::lock_guard guard(handle_->state->core->lock);
  return handle_->state->remote_id.value_or(EndpointId{});
}

const std::string& Connection::alpn() const { return handle_->state->alpn; }

std::vector<PathInfo> Connection::paths() const {
  auto& c = *handle_->state;
  std::lock_guard guard(c.core->lock);
  PathInfo p;
  p.kind = PathKind::direct;
  p.remote = c.remote;
  if (c.conn) {
    const ngtcp2_path* path = ngtcp2_conn_get_path(c.conn);
    // An address too long for the buffer is skipped, and the stored remote address stands.
    if (path && path->remote.addrlen > 0 && path->remote.addrlen <= p.remote.capacity()) {
      std::memcpy(p.remote.data(), path->remote.addr, path->remote.addrlen);
      p.remote.resize(path->remote.addrlen);
    }
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(c.conn, &stat);
    p.rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
  }
  p.remote_debug = to_debug_string(p.remote);
  p.selected = true;
  return {p};
}

asio::awaitable<std::expected<BiStream, NetError>> Connection::open_bi() {
  // The coroutine's own copy keeps the state alive across suspensions, even if the Connection
  // object is gone by then.
  auto handle = handle_;
  auto& c = *handle->state;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(c.core->lock);
      if (c.phase != detail::ConnPhase::established || !c.conn) co_return std::unexpected(detail::ended_error(c));
      // At zero the loop waits. cb_extend_max_local_streams_bidi wakes it when the limit rises,
      // and end() wakes it to fail the phase check above.
      if (ngtcp2_conn_get_streams_bidi_left(c.conn) > 0) {
        std::int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
        if (rv == 0) {
          auto& slot = c.streams[id];
          slot = c.new_stream(id, false);
          BiStream out = detail::ConnHandle::make_stream(handle, *slot);
          co_return out;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
          co_return std::unexpected(NetError::make(NetErrorKind::transport_error,
                                                   std::string("open stream: ") + ngtcp2_strerror(rv)));
      }
      // Read under the same lock as the checks, so a change made between unlocking and waiting is
      // newer than gen.
      gen = c.streams_changed.generation();
    }
    if (!co_await detail::wait_for_change(c.core->lock, c.streams_changed, gen))
      co_return std::unexpected(NetError::make(NetErrorKind::cancelled, "open stream cancelled"));
  }
}

asio::awaitable<std::expected<BiStream, NetError>> Connection::accept_bi() {
  auto handle = handle_;
  auto& c = *handle->state;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(c.core->lock);
      // Tested before the phase, so streams that arrived before the connection ended are still
      // handed out.
      if (!c.incoming_streams.empty()) {
        std::int64_t id = *c.incoming_streams.begin();
        c.incoming_streams.erase(c.incoming_streams.begin());
        auto it = c.streams.find(id);
        if (it != c.streams.end()) {
          BiStream out = detail::ConnHandle::make_stream(handle, *it->second);
          co_return out;
        }
        continue;
      }
      if (c.phase != detail::ConnPhase::established) co_return std::unexpected(detail::ended_error(c));
      gen = c.streams_changed.generation();
    }
    if (!co_await detail::wait_for_change(c.core->lock, c.streams_changed, gen))
      co_return std::unexpected(NetError::make(NetErrorKind::cancelled, "accept stream cancelled"));
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard guard(handle_->state->core->lock);
  handle_->state->close_app(code, reason, false);
}

asio::awaitable<NetError> Connection::closed() {
  auto handle = handle_;
  auto& c = *handle->state;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(c.core->lock);
      // end() records the error before it notifies, so this returns when closing begins, not after
      // the linger that follows.
      if (c.error) co_return *c.error;
      gen = c.state_changed.generation();
    }
    if (!co_await detail::wait_for_change(c.core->lock, c.state_changed, gen))
      co_return NetError::make(NetErrorKind::cancelled, "wait for close cancelled");
  }
}

std::optional<NetError> Connection::close_reason() const {
  std::lock_guard guard(handle_->state->core->lock);
  return handle_->state->error;
}

asio::awaitable<std::expected<Connection, NetError>> Incoming::accept() {
  auto state = state_;
  if (!state) co_return std::unexpected(NetError::make(NetErrorKind::invalid_input, "incoming connection already taken"));
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(state->core->lock);
      if (state->phase == detail::ConnPhase::established) {
        state->handed_out = true;
        // Emptied on success only, or the destructor would close the accepted connection as
        // refused. After a failed or cancelled wait the attempt stays here.
        state_.reset();
        co_return Connection(std::make_shared<detail::ConnHandle>(state));
      }
      if (state->phase != detail::ConnPhase::handshaking) co_return std::unexpected(detail::ended_error(*state));
      gen = state->state_changed.generation();
    }
    if (!co_await detail::wait_for_change(state->core->lock, state->state_changed, gen))
      co_return std::unexpected(NetError::make(NetErrorKind::cancelled, "handshake wait cancelled"));
  }
}

// Does nothing after a successful accept() or a move. An attempt whose handshake completed but was
// not accepted is closed too.
void Incoming::refuse() {
  if (!state_) return;
  std::lock_guard guard(state_->core->lock);
  state_->close_app(0, "refused", false);
  state_.reset();
}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    // The endpoint's connection set also holds the state, so merely overwriting the pointer would
    // leave the old attempt running.
    refuse();
    state_ = std::move(other.state_);
  }
  return *this;
}

Incoming::~Incoming() { refuse(); }

SocketAddr Incoming::remote_address() const { return state_ ? state_->remote : SocketAddr{}; }

}  // namespace vael::net
