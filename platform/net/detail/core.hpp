#pragma once

// Internal state of an endpoint, its connections and streams. Everything
// here is guarded by the endpoint's one mutex (`EndpointCore::lock`); ngtcp2
// callbacks run with it held. Waiting happens only through ChangeList, outside it.

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/detail/identity.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/rt/detail/change_list.hpp"

namespace vael::net::detail {

using rt::detail::ChangeList;
using rt::detail::wait_for_change;

class LocalLookup;
struct EndpointCore;
struct ConnState;

// Our connection ids: every packet carries one, and 32 random bits, drawn
// again on a clash, pick the connection out of an endpoint's few. Peers may
// choose other lengths for theirs. A client's first destination id, and so
// the one our Retry hands it, must be at least 8 bytes.
constexpr std::size_t cid_len = 4;
constexpr std::size_t initial_dcid_len = 8;
struct PacketCounters {
  std::atomic<std::uint64_t> packets{0}, bytes{0}, stream_bytes{0}, stream_frames{0}, stream_frame_header_bytes{0};
};
extern PacketCounters g_packets[2];  // by side: dialer, listener

constexpr std::size_t max_datagram = 1452;         // fits a 1500-byte MTU with IPv6 headers
constexpr std::size_t min_datagram = 21;           // the smallest QUIC packet (a stateless reset)
constexpr std::size_t min_initial_datagram = 1200; // a client's first datagram is padded to this
constexpr std::size_t max_segments = 44;           // datagrams per send call: 44 * 1452 fits 64 KiB
constexpr std::size_t rx_batch = 8;                // receive calls' messages, each up to 64 KiB coalesced
constexpr std::uint64_t stream_window = 2 << 20;   // per-stream receive credit
constexpr std::uint64_t conn_window = 16 << 20;    // per-connection receive credit
constexpr std::uint64_t max_unacked_send = 4 << 20;  // write_all waits above this per stream
constexpr std::size_t chunk_bytes = 64 << 10;      // a send chunk's capacity
constexpr std::size_t max_spare_chunks = 64;       // acknowledged chunk buffers kept per connection
// A stream's first bytes go in small chunks: a stream of one exchange writes
// a few hundred bytes, and a 64 KiB buffer each, a thousand in flight, made
// every stream a large allocation that merged the heap's free lists.
constexpr std::size_t small_chunk_bytes = 2 << 10;
constexpr std::size_t max_spare_small_chunks = 1024;
// Released streams kept for reuse, with what their buffers hold allocated.
constexpr std::size_t max_spare_streams = 1024;
// A sync session keeps up to this many note streams in flight: across a slow
// link, that many notes a round trip.
constexpr std::uint64_t max_remote_bidi = 1024;    // concurrent streams the peer may open
constexpr std::uint64_t stream_credit_batch = 16;  // released peer streams whose credit goes back at once

// Incoming handshakes. Above half the table, new Initials get a Retry, so
// a forged source never holds a slot; an unvalidated handshake (no Retry
// token) gets a short limit and may be displaced by a validated one.
constexpr std::size_t handshake_table = 256;
constexpr std::uint64_t validated_handshake_limit = 10ull * 1000 * 1000 * 1000;   // ns
constexpr std::uint64_t unvalidated_handshake_limit = 3ull * 1000 * 1000 * 1000;  // ns
// Our dials. A peer that has not answered may sit across a path that is down
// for a while: each second without a word from it, every address gets one
// more Initial, from a fresh attempt that resends nothing itself, so that the
// path's return is found within about a second, not at the first attempt's
// doubling resends (7.6 s apart by its end). Every attempt of one dial ends
// by the same deadline, as long as the live dial loop gives one attempt.
constexpr std::uint64_t dial_limit = 15ull * 1000 * 1000 * 1000;   // ns
constexpr std::uint64_t redial_after = 1ull * 1000 * 1000 * 1000;  // ns
// A connection that hears nothing for idle_limit is gone; one with nothing
// to say pings after keep_alive_after, so only a dead path goes quiet that long.
constexpr std::uint64_t idle_limit = 15ull * 1000 * 1000 * 1000;       // ns
constexpr std::uint64_t keep_alive_after = 5ull * 1000 * 1000 * 1000;  // ns
// How long a timer that comes due waits for a flush queued by a task still
// running on another thread: less than the 25 ms within which we promise
// peers an acknowledgement.
constexpr std::uint64_t flush_hold = 20ull * 1000 * 1000;  // ns
constexpr std::uint64_t retry_token_lifetime = 10ull * 1000 * 1000 * 1000;        // ns

std::uint64_t now_ns();

struct SendChunk {
  std::uint64_t offset;            // stream offset of data[0]
  std::vector<std::uint8_t> data;  // never reallocated once handed to ngtcp2
};

struct StreamState {
  std::int64_t id = -1;
  // Sending half.
  std::deque<SendChunk> chunks;   // unacknowledged bytes, in offset order
  std::uint64_t queued = 0;       // bytes written by the application
  std::uint64_t handed = 0;       // bytes handed to ngtcp2
  std::uint64_t acked = 0;        // bytes acknowledged by the peer
  bool fin_wanted = false;        // finish() called
  bool fin_handed = false;
  bool send_done = false;         // finished, reset or stopped: no more writes
  std::optional<std::uint64_t> stop_code;   // the peer asked us to stop
  bool blocked = false;           // waiting for the peer's stream credit
  bool in_sendable = false;       // listed in ConnState::sendable
  // Receiving half.
  std::deque<std::uint8_t> recv;  // received, not yet read
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its sending half
  bool recv_discard = false;      // the application dropped this half: discard, return credit
  bool stop_wanted = false;       // tell the peer to stop sending, once it can see the stream
  std::uint64_t credited = 0;     // received bytes whose credit went back to the peer
  std::uint64_t received = 0;     // bytes received so far
  // Life.
  bool send_held = false, recv_held = false;  // an application half refers to it
  bool closed_in_quic = false;                // ngtcp2 closed the stream
  bool remote = false;                        // opened by the peer
  ChangeList readable, writable;

  // As new for stream `id`, keeping the buffers' memory; nothing may wait on it.
  void reset(std::int64_t id, bool remote);
};

enum class ConnPhase { handshaking, established, closing, draining, finished };

struct ConnState : std::enable_shared_from_this<ConnState> {
  explicit ConnState(std::shared_ptr<EndpointCore> c);
  ~ConnState();

  std::shared_ptr<EndpointCore> core;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage ps{};
  bool is_client = false;
  std::string alpn;               // asked for (client) or negotiated
  std::optional<EndpointId> expected_id;  // client: the dialled id
  std::optional<EndpointId> remote_id;    // proven key
  SocketAddr remote;
  ConnPhase phase = ConnPhase::handshaking;
  std::optional<NetError> error;  // set once the connection ends
  std::vector<std::uint8_t> close_packet;  // resent while closing
  int close_resends = 0;
  std::vector<std::string> cids;  // every connection id mapped to us
  std::map<std::int64_t, std::unique_ptr<StreamState>> streams;
  std::set<std::int64_t> incoming_streams;  // opened by the peer, not yet accepted
  std::deque<std::int64_t> sendable;        // streams with bytes or FIN to hand over
  // Buffers of acknowledged chunks, reused so that sending touches no fresh
  // pages (a page fault per 4 KiB cost more than the copy itself).
  std::vector<std::vector<std::uint8_t>> spare_chunks;
  std::vector<std::vector<std::uint8_t>> spare_small_chunks;  // of small_chunk_bytes
  std::vector<std::unique_ptr<StreamState>> spare_streams;    // released, reset at reuse
  bool handed_out = false;        // an application handle exists or existed
  bool heard = false;             // a datagram of the peer reached this connection
  bool finished_remove_pending = false;
  bool flush_pending = false;     // read from in the current receive batch; flushed after it
  // Threads with a flush queued, to run once the task running there yields.
  // A thread busy with a long task holds its flush back, so a flush queued on
  // another thread does not count as soon for this one.
  struct DeferredFlush {
    std::thread::id thread;
    std::uint64_t queued_at;  // ns
  };
  std::vector<DeferredFlush> deferred_on;
  bool expiring = false;          // arm_timer is handling an expiry that was due
  std::uint64_t stream_packets = 0;  // packets sent that carried stream data
  std::uint64_t remote_open = 0;  // the peer's streams we still keep
  std::uint64_t uncredited_streams = 0;  // the peer's streams released, their credit not yet given back
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  ChangeList state_changed;         // handshake done, closed
  ChangeList streams_changed;       // incoming stream, stream credit
  std::shared_ptr<ChangeList> dial_group;  // also notified on handshake end (parallel dials)
  std::string verify_failure;     // why our side judged the peer's certificate bad
  bool validated = false;         // incoming: the peer returned our Retry token from its address
  std::uint64_t accepted_at = 0;  // incoming: when its first Initial arrived

  // All with the endpoint lock held.
  void on_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from);
  void flush();                  // writes every packet ngtcp2 lets us
  // Flushes once the running handler yields: what one task writes before it
  // waits (a stream's tag, frames and FIN) then leaves in one packet.
  void flush_soon();
  bool flush_queued_here() const;  // a flush_soon from this thread has not run yet
  void arm_timer();
  void set_timer(std::uint64_t at);  // fires at `at` (ns) unless a flush comes first
  void on_timer();
  void close_app(std::uint64_t code, std::string_view reason, bool by_drop);
  // Writes the CONNECTION_CLOSE packet, sends it and keeps it to resend while closing.
  void send_close(const ngtcp2_connection_close_error& cc);
  void refuse_handshake(NetError why);  // closes a handshake with CONNECTION_REFUSED and frees it
  void end(NetError why);        // enters closing/draining, fails waiters
  void finish();                 // releases ngtcp2, unmaps ids
  void schedule_sendable(StreamState& s);
  void apply_stop(StreamState& s);  // sends STOP_SENDING when wanted and the stream is visible
  void maybe_release_stream(std::int64_t id);
  // Empty, with chunk_bytes of capacity, or small_chunk_bytes when `small`.
  std::vector<std::uint8_t> take_chunk_buffer(bool small = false);
  void recycle_chunk(std::vector<std::uint8_t> buf);
  // A stream's state for `id`: a released one reset, or a new one.
  std::unique_ptr<StreamState> new_stream(std::int64_t id, bool remote);
  std::optional<NetError> fail_error() const;  // error for operations on an ended connection
};

// Keeps the connection open for as long as the application holds it.
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnState> s) : state(std::move(s)) {}
  ~ConnHandle();
  std::shared_ptr<ConnState> state;
  static BiStream make_stream(const std::shared_ptr<ConnHandle>& handle, StreamState& s);
};

struct Interface {
  std::string name;
  unsigned index = 0;
  asio::ip::address_v4 addr;
  bool multicast = false;
  bool loopback = false;
};

// The addresses learnt for ids: from lookups, connections and dialled addresses.
class AddressBook {
 public:
  void add(const EndpointId& id, const SocketAddr& addr);
  std::vector<SocketAddr> get(const EndpointId& id) const;
  // An announcement of `id` arrived at `now`: one after `silence` or more
  // without any counts as its return (the first one ever does not).
  void heard(const EndpointId& id, std::uint64_t now, std::uint64_t silence);
  // How often `id` has returned so far.
  std::uint64_t returns(const EndpointId& id) const;

 private:
  struct Entry {
    std::deque<SocketAddr> addrs;  // newest first
    std::uint64_t last_heard = 0;  // ns of its latest announcement; 0: none yet
    std::uint64_t returns = 0;
  };
  Entry& entry(const EndpointId& id);
  static constexpr std::size_t max_ids = 1024, max_per_id = 16;
  std::map<EndpointId, Entry> entries_;
  std::deque<EndpointId> order_;  // oldest first, for eviction
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::any_io_executor ex);
  ~EndpointCore();

  mutable std::mutex lock;
  asio::any_io_executor executor;
  std::shared_ptr<Identity> identity;
  std::vector<std::string> alpns;
  EndpointOptions options;
  asio::ip::udp::socket socket;
  SocketAddr local;                // bound address (0.0.0.0:port)
  std::vector<Interface> interfaces;
  bool closed = false;
  // What our dials present; null: the identity's certificate.
  gnutls_certificate_credentials_t dial_credentials = nullptr;
  std::size_t handshake_slots = handshake_table;   // incoming handshakes held at once
  std::size_t retry_above = handshake_table / 2;   // pending handshakes beyond which Initials get a Retry
  std::array<std::uint8_t, 32> token_secret{};     // keys our Retry tokens; fresh per endpoint
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  ChangeList incoming_changed;
  AddressBook book;
  std::shared_ptr<LocalLookup> lookup;
  ChangeList book_changed;           // an announcement arrived
  std::vector<std::uint8_t> rx_buf = std::vector<std::uint8_t>(rx_batch * 65536);
  std::vector<std::uint8_t> tx_buf = std::vector<std::uint8_t>(max_segments * max_datagram);  // flush's batch
  bool gso = true;   // the kernel takes UDP_SEGMENT sends; cleared at its first refusal
  std::size_t own_cid_len = cid_len;  // of the ids we choose; tests set 8, as older builds chose
  std::vector<std::shared_ptr<ConnState>> touched;  // connections with a flush pending

  void set_gro(bool on);  // coalesced receives, split again in receive_batch
  void start_receive();
  void receive_batch();
  void on_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from);
  void send(const std::uint8_t* data, std::size_t len, const SocketAddr& to);
  // `count` datagrams of `segment` bytes back to back in `data` (the last may
  // be shorter), `total` bytes in all, to one address.
  void send_batch(const std::uint8_t* data, std::size_t segment, std::size_t count, std::size_t total,
                  const SocketAddr& to);
  void map_cid(const std::string& cid, const std::shared_ptr<ConnState>& c);
  // A random connection id of `len` bytes that maps to no connection yet.
  void fresh_cid(std::uint8_t* dest, std::size_t len) const;
  std::shared_ptr<ConnState> accept_new(const std::uint8_t* data, std::size_t len, const SocketAddr& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const SocketAddr& from);
  std::size_t pending_handshakes() const;  // incoming attempts still in their handshake
  // The handshake gives up after `handshake_limit` ns. A `probe` sends its
  // first Initial and no resend before that.
  [[nodiscard]] std::expected<std::shared_ptr<ConnState>, NetError> dial(const SocketAddr& to, const EndpointId& id,
                                                           const std::string& alpn,
                                                           std::uint64_t handshake_limit = dial_limit,
                                                           bool probe = false);
  void refresh_interfaces();
  std::vector<SocketAddr> direct_addresses() const;
  void close_all();
  void shutdown();                 // closes connections, lookup and socket; idempotent
};

}  // namespace vael::net::detail
