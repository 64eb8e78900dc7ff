/*
 * Implements the two halves of a QUIC stream on top of ngtcp2. SendStream copies bytes into chunks
 * that the connection sends and keeps within an unacknowledged budget; RecvStream hands out
 * received bytes and returns flow-control credit for them. Both work on a StreamState under the
 * core's lock, and a call that must wait reads a generation under that lock, unlocks, waits and
 * checks everything again. Dropping a half ends its side of the stream.
 */
#include "platform/net/stream.hpp"

#include <algorithm>

#include "platform/net/detail/core.hpp"

namespace vael::net {
namespace {

using detail::ConnState;
using detail::StreamState;

// Prefers the failure the connection recorded; the general text serves when there is none.
NetError conn_error(const ConnState& c) {
  if (auto e = c.fail_error()) return *e;
  return NetError::make(NetErrorKind::transport_error, "connection ended");
}

// Gives the peer credit for `n` bytes the application consumed.
void return_credit(ConnState& c, StreamState& s, std::size_t n) {
  // QUIC limits the sender per stream and per connection, so both windows are extended; leaving
  // one out would in time stall the peer. `credited` counts the bytes even when the connection is
  // no longer established and ngtcp2 is not told.
  s.credited += n;
  if (!c.conn || c.phase != detail::ConnPhase::established) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

// Queues data[done..] as far as the unacknowledged budget allows, advancing
// `done`. With the lock held.
void queue_bytes(ConnState& c, StreamState& s, std::span<const std::uint8_t> data, std::size_t& done) {
  // With a budget of 100, 150 bytes queued and 80 acknowledged, 70 are outstanding and 30 more
  // fit. When the budget runs out first, `done` stays short of the size and the caller has to wait
  // for acknowledgements.
  while (done < data.size() && s.queued - s.acked < detail::max_unacked_send) {
    std::size_t room = static_cast<std::size_t>(detail::max_unacked_send - (s.queued - s.acked));
    std::size_t take = std::min(data.size() - done, room);
    // Append into the last chunk's spare capacity (bytes already handed never move).
    if (!s.chunks.empty()) {
      auto& last = s.chunks.back().data;
      std::size_t spare = last.capacity() - last.size();
      // Limited to the spare capacity, so the insert never reallocates the buffer.
      std::size_t n = std::min(spare, take);
      if (n > 0) {
        last.insert(last.end(), data.begin() + done, data.begin() + done + n);
        done += n;
        s.queued += n;
        take -= n;
      }
    }
    if (take > 0) {
      detail::SendChunk chunk;
      // The chunk's position in the stream, so it must be taken before `queued` grows.
      chunk.offset = s.queued;
      // What fits in a stream's first small chunks goes there; more than that, in large ones.
      const bool small = s.queued + take <= 2 * detail::small_chunk_bytes;
      chunk.data = c.take_chunk_buffer(small);
      take = std::min(take, small ? detail::small_chunk_bytes : detail::chunk_bytes);
      chunk.data.insert(chunk.data.end(), data.begin() + done, data.begin() + done + take);
      done += take;
      s.queued += take;
      s.chunks.push_back(std::move(chunk));
    }
  }
}

// Moves the first out.size() received bytes (all there) into `out` and
// gives their credit back. With the lock held.
void take_front(ConnState& c, StreamState& s, std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // The caller must have checked, under the same lock, that enough bytes are there.
  std::copy_n(s.recv.begin(), out.size(), out.begin());
  s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(out.size()));
  return_credit(c, s, out.size());
  c.flush_soon();
}

}  // namespace

// ---- SendStream

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  // Without this test, self-assignment would release the stream and lose it. The old stream is
  // released before the new one is taken over, and `other` is left empty so that its destructor
  // does nothing.
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  // Makes a second release harmless, as after a move or an earlier release.
  if (!state_ || !conn_) return;
  auto& c = *conn_->state;
  {
    std::lock_guard guard(c.core->lock);
    auto& s = *state_;
    s.send_held = false;
    // A half that was reset has send_done set and gets no normal end here.
    if (!s.send_done && !s.fin_wanted) {  // dropping finishes what was written
      s.fin_wanted = true;
      c.schedule_sendable(s);
    }
    c.maybe_release_stream(s.id);
    c.flush_soon();
  }
  // Done after the lock is let go: dropping conn_ may free the objects through which that lock is
  // reached.
  state_ = nullptr;
  conn_.reset();
}

std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<std::expected<void, NetError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(NetError::make(NetErrorKind::stream_closed, "stream half was moved or dropped"));
  // A copy, so the connection handle outlives the waits below. `data` is only a view and must stay
  // valid until the call completes. Success means that all bytes are queued, not that they were
  // sent or acknowledged.
  auto conn = conn_;
  auto& c = *conn->state;
  auto& s = *state_;
  std::size_t done = 0;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(c.core->lock);
      // Tested before the connection's phase, so the peer's stop code is reported even if the
      // connection has ended since.
      if (s.stop_code)
        co_return std::unexpected(NetError{NetErrorKind::stream_stopped,
                                           "peer stopped the stream (code " + std::to_string(*s.stop_code) + ")",
                                           *s.stop_code, {}});
      if (c.phase != detail::ConnPhase::established) co_return std::unexpected(conn_error(c));
      if (s.fin_wanted || s.send_done)
        co_return std::unexpected(NetError::make(NetErrorKind::stream_closed, "stream already finished"));
      queue_bytes(c, s, data, done);
      c.schedule_sendable(s);
      c.flush_soon();
      if (done == data.size()) co_return std::expected<void, NetError>{};
      gen = s.writable.generation();
    }
    // Some of `data` may already be queued when the wait is cancelled, and the error does not say
    // how much, so repeating the whole write could send bytes twice.
    if (!co_await detail::wait_for_change(c.core->lock, s.writable, gen))
      co_return std::unexpected(NetError::make(NetErrorKind::cancelled, "write cancelled"));
  }
}

bool SendStream::try_write_all(std::span<const std::span<const std::uint8_t>> pieces) {
  if (!state_) return false;
  auto& c = *conn_->state;
  std::lock_guard guard(c.core->lock);
  auto& s = *state_;
  // The result does not tell these cases from a full budget; write_all gives the reason.
  if (s.stop_code || c.phase != detail::ConnPhase::established || s.fin_wanted || s.send_done) return false;
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  // All of it within the budget, or none: a partial write would leave the caller's frame split.
  if (s.queued - s.acked + total > detail::max_unacked_send) return false;
  for (const auto& p : pieces) {
    std::size_t done = 0;
    // `done` needs no check: the total fits the budget and the lock is held throughout, so each
    // piece is queued whole.
    queue_bytes(c, s, p, done);
  }
  c.schedule_sendable(s);
  c.flush_soon();
  return true;
}

std::expected<void, NetError> SendStream::finish() {
  if (!state_) return std::unexpected(NetError::make(NetErrorKind::stream_closed, "stream half was moved or dropped"));
  auto& c = *conn_->state;
  std::lock_guard guard(c.core->lock);
  auto& s = *state_;
  if (s.stop_code)
    return std::unexpected(NetError{NetErrorKind::stream_stopped,
                                    "peer stopped the stream (code " + std::to_string(*s.stop_code) + ")",
                                    *s.stop_code, {}});
  if (c.phase != detail::ConnPhase::established) return std::unexpected(conn_error(c));
  if (s.fin_wanted || s.send_done) return std::unexpected(NetError::make(NetErrorKind::stream_closed, "stream already finished"));
  // Only marks the end and returns; acknowledged() is the call that waits for the peer.
  s.fin_wanted = true;
  c.schedule_sendable(s);
  c.flush_soon();
  return {};
}

asio::awaitable<bool> SendStream::acknowledged() {
  if (!state_) co_return true;
  auto conn = conn_;
  auto& c = *conn->state;
  auto& s = *state_;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(c.core->lock);
      // True means there is nothing left to wait for. That includes a stopped stream and an ended
      // connection, so it does not prove that the peer received everything. False means the wait
      // was cancelled.
      if (s.acked >= s.queued || s.chunks.empty() || s.stop_code || c.phase != detail::ConnPhase::established)
        co_return true;
      gen = s.writable.generation();
    }
    if (!co_await detail::wait_for_change(c.core->lock, s.writable, gen)) co_return false;
  }
}

void SendStream::reset(std::uint64_t code) {
  if (!state_) return;
  auto& c = *conn_->state;
  std::lock_guard guard(c.core->lock);
  auto& s = *state_;
  if (s.send_done) return;
  // Set even when the connection is not established, so that later writes are refused and
  // release() adds no normal end.
  s.send_done = true;
  if (c.conn && c.phase == detail::ConnPhase::established) {
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
    c.flush();
  }
}

// ---- RecvStream

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_ || !conn_) return;
  auto& c = *conn_->state;
  {
    std::lock_guard guard(c.core->lock);
    auto& s = *state_;
    s.recv_held = false;
    s.recv_discard = true;
    // Unread bytes are dropped: their credit goes back.
    if (!s.recv.empty()) {
      // The size is taken before clear() because the credit depends on it. The connection's window
      // is shared by its streams, so credit kept back here would slow the others.
      std::size_t n = s.recv.size();
      s.recv.clear();
      return_credit(c, s, n);
    }
    s.stop_wanted = true;
    c.apply_stop(s);
    c.maybe_release_stream(s.id);
    c.flush_soon();
  }
  state_ = nullptr;
  conn_.reset();
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<std::expected<std::size_t, NetError>> RecvStream::read_some(std::span<std::uint8_t> out) {
  // Zero means the end of the stream, or an empty `out`; callers that loop must pass a non-empty
  // buffer to tell the two apart.
  if (!state_) co_return std::unexpected(NetError::make(NetErrorKind::stream_closed, "stream half was moved or dropped"));
  auto conn = conn_;
  auto& c = *conn->state;
  auto& s = *state_;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard guard(c.core->lock);
      // Buffered bytes come first, so data that arrived before a reset or a lost connection can
      // still be read. After them a received end wins over both errors.
      if (!s.recv.empty() && !out.empty()) {
        std::size_t n = std::min(out.size(), s.recv.size());
        std::copy_n(s.recv.begin(), n, out.begin());
        s.recv.erase(s.recv.begin(), s.recv.begin() + static_cast<std::ptrdiff_t>(n));
        return_credit(c, s, n);
        c.flush_soon();
        co_return n;
      }
      if (s.reset_code && !s.fin_received)
        co_return std::unexpected(NetError{NetErrorKind::stream_reset,
                                           "peer reset the stream (code " + std::to_string(*s.reset_code) + ")",
                                           *s.reset_code, {}});
      if (s.fin_received || out.empty()) co_return std::size_t{0};
      if (c.phase != detail::ConnPhase::established) co_return std::unexpected(conn_error(c));
      gen = s.readable.generation();
    }
    if (!co_await detail::wait_for_change(c.core->lock, s.readable, gen))
      co_return std::unexpected(NetError::make(NetErrorKind::cancelled, "read cancelled"));
  }
}

bool RecvStream::try_read_exact(std::span<std::uint8_t> out) {
  if (!state_) return false;
  auto& c = *conn_->state;
  std::lock_guard guard(c.core->lock);
  auto& s = *state_;
  // On false nothing is consumed, so the caller can go on to read_exact for the same bytes.
  if (s.recv.size() < out.size()) return false;
  take_front(c, s, out);
  return true;
}

std::optional<std::vector<std::uint8_t>> RecvStream::try_read_exact(std::size_t n) {
  if (!state_) return std::nullopt;
  auto& c = *conn_->state;
  std::lock_guard guard(c.core->lock);
  auto& s = *state_;
  if (s.recv.size() < n) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  take_front(c, s, out);
  return out;
}

asio::awaitable<std::expected<void, NetError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // A request for zero bytes succeeds without touching the stream. After a failure the first `got`
  // bytes are consumed and stay in `out`.
  while (got < out.size()) {
    auto n = co_await read_some(out.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0)
      co_return std::unexpected(NetError::make(
          NetErrorKind::finished_early,
          "stream ended after " + std::to_string(got) + " of " + std::to_string(out.size()) + " bytes"));
    got += *n;
  }
  co_return std::expected<void, NetError>{};
}

// GCC 12 sees asio's frame come from aligned_alloc and reach the frame's operator delete, which frees it rightly (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> RecvStream::read_exact(std::size_t n) {
  // Read straight into `out`, a step at a time: a buffer here would live in
  // this coroutine's frame, allocated anew for every frame a session reads.
  constexpr std::size_t kStep = 16384;
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    const std::size_t have = out.size();
    // For n = 40000 and full reads, the capacity goes 16384, then 32768, then min(40000, 65536) =
    // 40000, with a last step of 7232 bytes.
    const std::size_t want = std::min(kStep, n - have);
    // Grown as bytes arrive, never past `n`: a frame is held once, not in a
    // buffer of twice its size.
    if (have + want > out.capacity()) out.reserve(std::min(n, std::max(have + want, 2 * out.capacity())));
    out.resize(have + want);
    auto got = co_await read_some(std::span<std::uint8_t>(out.data() + have, want));
    if (!got) co_return std::unexpected(got.error());
    // Cuts off the part of the step that was not filled, so the size again equals the bytes
    // received.
    out.resize(have + *got);
    if (*got == 0)
      co_return std::unexpected(NetError::make(
          NetErrorKind::finished_early,
          "stream ended after " + std::to_string(have) + " of " + std::to_string(n) + " bytes"));
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, NetError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    auto got = co_await read_some(buf);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return out;
    // Checked before the bytes are added, so `out` never exceeds the limit. With a limit of 10 and
    // 6 bytes held, 4 more pass and 5 fail; the bytes read so far are then lost to the caller.
    if (out.size() + *got > limit)
      co_return std::unexpected(NetError::make(NetErrorKind::invalid_input,
                                               "stream holds more than " + std::to_string(limit) + " bytes"));
    out.insert(out.end(), buf, buf + *got);
  }
}
#pragma GCC diagnostic pop

}  // namespace vael::net
