// One QUIC connection driven by ngtcp2: callbacks, packet reading and
// writing, timers and closing. Runs with the endpoint lock held.

#include <asio/defer.hpp>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/log/log.hpp"
#include "platform/net/detail/core.hpp"

namespace vael::net::detail {
namespace {

constexpr const char* log_target = "vael_net::conn";
constexpr const char* quic_target = "vael_net::quic";
constexpr int max_burst = 128;  // datagrams per flush before giving the lock back

ConnState* self_of(void* user_data) { return static_cast<ConnState*>(user_data); }

void quic_log(void* ud, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  ngtcp2_conn* conn = ud ? self_of(ud)->conn : nullptr;
  VAEL_TRACE(quic_target, buf, {"side", !conn ? "?" : ngtcp2_conn_is_server(conn) ? "listener" : "dialer"});
}

void fill_random(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = self_of(ud);
  c->core->fresh_cid(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c->core->map_cid(key, c->shared_from_this());
  c->cids.push_back(key);
  return 0;
}

int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = c->core->by_cid.find(key);
  if (it != c->core->by_cid.end() && it->second.get() == c) c->core->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

StreamState& stream_for(ConnState* c, std::int64_t id, bool remote) {
  auto& slot = c->streams[id];
  if (!slot) {
    slot = c->new_stream(id, remote);
    if (remote) ++c->remote_open;
  }
  return *slot;
}

int cb_stream_open(ngtcp2_conn* conn, std::int64_t id, void* ud) {
  auto* c = self_of(ud);
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  if (!ngtcp2_is_bidi_stream(id)) {  // we never allow these; refuse politely
    ngtcp2_conn_shutdown_stream(conn, id, 0);
    return 0;
  }
  stream_for(c, id, true);
  c->incoming_streams.insert(id);
  c->streams_changed.notify_all();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end() || it->second->recv_discard) {
    // Nobody will read it: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    if (it != c->streams.end()) {
      it->second->received += len;
      it->second->credited += len;
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second->fin_received = true;
    }
    return 0;
  }
  auto& s = *it->second;
  s.recv.insert(s.recv.end(), data, data + len);
  s.received += len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  s.readable.notify_all();
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.acked = std::max(s.acked, offset + len);
  while (!s.chunks.empty() && s.chunks.front().offset + s.chunks.front().data.size() <= s.acked) {
    c->recycle_chunk(std::move(s.chunks.front().data));
    s.chunks.pop_front();
  }
  s.writable.notify_all();
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.closed_in_quic = true;
  if (!s.fin_received && !s.reset_code) s.reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  if (!s.send_done && !(s.fin_handed && s.acked == s.queued)) {
    if (!s.stop_code) s.stop_code = code;
  }
  s.send_done = true;
  for (auto& chunk : s.chunks) c->recycle_chunk(std::move(chunk.data));
  s.chunks.clear();
  s.readable.notify_all();
  s.writable.notify_all();
  c->maybe_release_stream(id);
  return 0;
}

int cb_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t final_size, std::uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  s.reset_code = code;
  // Bytes that will never be read still count against the connection's credit.
  if (final_size > s.credited) {
    ngtcp2_conn_extend_max_offset(conn, final_size - s.credited);
    s.credited = final_size;
  }
  s.recv.clear();
  s.readable.notify_all();
  return 0;
}

// Despite its name this reports that *we* no longer read the stream (our own
// shutdown, or the peer's reset of its half); our send half goes on. A peer's
// STOP_SENDING shows up as a refused write or as the stream's close.
int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->streams_changed.notify_all();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  it->second->blocked = false;
  c->schedule_sendable(*it->second);
  it->second->writable.notify_all();
  return 0;
}

void notify_state(ConnState* c) {
  c->state_changed.notify_all();
  if (c->dial_group) c->dial_group->notify_all();
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  gnutls_datum_t proto{};
  const bool have = gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0;
  std::string selected = have ? std::string(reinterpret_cast<const char*>(proto.data), proto.size) : std::string();
  if (c->is_client) {
    // The server picks; a peer that answers with another protocol is not the one we asked.
    if (selected != c->alpn) {
      c->verify_failure = fmt::format("peer selected protocol \"{}\" instead of \"{}\"", selected, c->alpn);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;  // counted as accepted only at confirmation
  }
  if (!have || !c->remote_id) {
    c->verify_failure = "handshake completed without protocol or client key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->alpn = selected;
  c->phase = ConnPhase::established;
  notify_state(c);
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  if (c->is_client && c->phase == ConnPhase::handshaking) {
    c->phase = ConnPhase::established;
    notify_state(c);
  }
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// Judges the peer's certificate by its key alone: an Ed25519 key that is the
// dialled id (client) or becomes the remote id (server). GnuTLS has already
// checked the peer's handshake signature, so the key is proven here.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnState*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    c->verify_failure = "peer did not present an X.509 certificate";
    return -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    c->verify_failure = "peer presented no certificate";
    return -1;
  }
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return -1;
  int result = -1;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) < 0) {
    c->verify_failure = "peer certificate does not parse";
  } else if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    c->verify_failure = "peer certificate does not hold an Ed25519 key";
  } else {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0 && x.size == 32) {
      auto id = EndpointId::from_bytes(std::span<const std::uint8_t>(x.data, 32));
      if (!id) {
        c->verify_failure = "peer certificate key is not a usable Ed25519 key";
      } else if (c->is_client && c->expected_id && *id != *c->expected_id) {
        c->verify_failure = fmt::format("peer proved key {} but {} was dialled", id->to_string(),
                                        c->expected_id->to_string());
      } else {
        c->remote_id = *id;
        result = 0;
      }
    } else {
      c->verify_failure = "peer certificate key could not be read";
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  gnutls_x509_crt_deinit(crt);
  return result;
}

// A ClientHello without any ALPN is not refused by GnuTLS itself.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  return cb;
}

void fill_settings(ngtcp2_settings& settings) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  // Without an RTT sample ngtcp2 paces as if 333 ms away; loopback and LAN are far closer.
  settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  settings.handshake_timeout = validated_handshake_limit;
  settings.max_window = 24 << 20;
  settings.max_stream_window = 8 << 20;
  if (vael::log::enabled(vael::log::Level::trace, quic_target)) settings.log_printf = quic_log;
}

void fill_params(ngtcp2_transport_params& params) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = stream_window;
  params.initial_max_stream_data_bidi_remote = stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = conn_window;
  params.initial_max_streams_bidi = max_remote_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = idle_limit;
  params.active_connection_id_limit = 4;
}

std::string tls_priority() { return "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE"; }

// TLS alerts a peer's refusal arrives as (QUIC crypto error 0x100 + alert).
std::string alert_text(std::uint64_t alert) {
  switch (alert) {
    case 42: return "peer refused our certificate (bad_certificate)";
    case 116: return "peer requires a client certificate (certificate_required)";
    case 120: return "peer does not speak the requested protocol (no_application_protocol)";
    case 40: return "TLS handshake failure (handshake_failure)";
    default: return fmt::format("TLS alert {}", alert);
  }
}

NetError error_from_close(const ngtcp2_connection_close_error& cc, bool handshaking) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  NetError e;
  e.code = cc.error_code;
  e.reason = reason;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    e.kind = NetErrorKind::application_closed;
    e.text = reason.empty() ? fmt::format("connection closed by peer: code {}", cc.error_code)
                            : fmt::format("connection closed by peer: code {}: {}", cc.error_code, reason);
    return e;
  }
  e.kind = handshaking ? NetErrorKind::handshake_failed : NetErrorKind::transport_error;
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff)
    e.text = "handshake refused: " + alert_text(cc.error_code - 0x100);
  else if (cc.error_code == 0)
    e.text = "connection closed by peer";
  else
    e.text = fmt::format("connection closed by peer with transport error 0x{:x}", cc.error_code);
  if (!reason.empty()) e.text += ": " + reason;
  return e;
}

}  // namespace

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ConnState::ConnState(std::shared_ptr<EndpointCore> c) : core(std::move(c)), timer(core->executor) {}

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

std::expected<std::shared_ptr<ConnState>, NetError> EndpointCore::dial(const SocketAddr& to, const EndpointId& id,
                                                                       const std::string& alpn,
                                                                       std::uint64_t handshake_limit, bool probe) {
  auto c = std::make_shared<ConnState>(shared_from_this());
  c->is_client = true;
  c->expected_id = id;
  c->alpn = alpn;
  c->remote = to;
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = initial_dcid_len;
  scid.datalen = own_cid_len;
  fill_random(dcid.data, initial_dcid_len);
  fresh_cid(scid.data, own_cid_len);
  ngtcp2_path_storage_init(&c->ps, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()), local.size(),
                           reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), to.size(), nullptr);
  ngtcp2_settings settings;
  fill_settings(settings);
  settings.handshake_timeout = handshake_limit;
  // Without an RTT sample the first resend comes after three initial RTTs.
  if (probe) settings.initial_rtt = handshake_limit;
  ngtcp2_transport_params params;
  fill_params(params);
  static const ngtcp2_callbacks callbacks = make_callbacks(true);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0)
    return std::unexpected(NetError::make(NetErrorKind::io_error, std::string("create QUIC connection: ") +
                                                                      ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(c->conn, keep_alive_after);
  const std::string prio = tls_priority();
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c->alpn.data()), static_cast<unsigned>(c->alpn.size())};
  if ((rv = gnutls_init(&c->tls, GNUTLS_CLIENT)) < 0 ||
      (rv = gnutls_priority_set_direct(c->tls, prio.c_str(), nullptr)) < 0 ||
      (rv = ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0 ||
      (rv = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE,
                                   dial_credentials ? dial_credentials : identity->credentials())) < 0 ||
      (rv = gnutls_alpn_set_protocols(c->tls, &proto, 1, 0)) < 0)
    return std::unexpected(NetError::make(NetErrorKind::io_error, "set up TLS client session"));
  gnutls_session_set_verify_function(c->tls, verify_peer);
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
  map_cid(key, c);
  c->cids.push_back(key);
  conns.insert(c);
  VAEL_DEBUG(log_target, "dialling", {"remote", id.to_string()}, {"addr", to_debug_string(to)}, {"alpn", alpn});
  c->flush();
  return c;
}

std::size_t EndpointCore::pending_handshakes() const {
  std::size_t n = 0;
  for (const auto& c : conns) n += !c->is_client && c->phase == ConnPhase::handshaking;
  return n;
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const SocketAddr& from) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = initial_dcid_len;  // the client's next Initial is sent to it
  fill_random(retry_scid.data, initial_dcid_len);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token, token_secret.data(), token_secret.size(), hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  std::uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenlen));
  if (n > 0) send(buf, static_cast<std::size_t>(n), from);
}

std::shared_ptr<ConnState> EndpointCore::accept_new(const std::uint8_t* data, std::size_t len, const SocketAddr& from) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  if (alpns.empty()) return nullptr;  // a dial-only endpoint
  const ngtcp2_tstamp ts = now_ns();
  // A Retry token proves the sender reads at its address; we issue no other tokens.
  ngtcp2_cid odcid{};
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(),
                                         hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, retry_token_lifetime,
                                         ts) != 0) {
      // A client that sent a Retry token takes no second Retry: tell it at once.
      std::uint8_t buf[256];
      auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0) send(buf, static_cast<std::size_t>(n), from);
      return nullptr;
    }
    validated = true;
  }
  std::size_t pending = 0;
  std::shared_ptr<ConnState> oldest_unvalidated;
  for (const auto& c : conns) {
    if (c->is_client || c->phase != ConnPhase::handshaking) continue;
    ++pending;
    if (!c->validated && (!oldest_unvalidated || c->accepted_at < oldest_unvalidated->accepted_at))
      oldest_unvalidated = c;
  }
  if (!validated && pending > retry_above) {
    send_retry(hd, from);
    return nullptr;
  }
  if (pending >= handshake_slots) {
    if (!validated || !oldest_unvalidated) return nullptr;  // full of proven peers; the newcomer resends
    oldest_unvalidated->refuse_handshake(NetError::make(NetErrorKind::handshake_failed,
                                                        "handshake refused: displaced by a validated one"));
  }
  auto c = std::make_shared<ConnState>(shared_from_this());
  c->remote = from;
  c->validated = validated;
  c->accepted_at = ts;
  ngtcp2_cid scid{};
  scid.datalen = own_cid_len;
  fresh_cid(scid.data, own_cid_len);
  ngtcp2_path_storage_init(&c->ps, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()), local.size(),
                           reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), from.size(), nullptr);
  ngtcp2_settings settings;
  fill_settings(settings);
  ngtcp2_transport_params params;
  fill_params(params);
  if (validated) {
    settings.token = hd.token;
    params.original_dcid = odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    // Nothing proves this source is real: free its slot soon.
    settings.handshake_timeout = unvalidated_handshake_limit;
    params.original_dcid = hd.dcid;
  }
  static const ngtcp2_callbacks callbacks = make_callbacks(false);
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &callbacks, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) {
    VAEL_WARN(log_target, "could not create incoming connection", {"error", ngtcp2_strerror(rv)});
    return nullptr;
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, keep_alive_after);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  const std::string prio = tls_priority();
  if ((rv = gnutls_init(&c->tls, GNUTLS_SERVER)) < 0 ||
      (rv = gnutls_priority_set_direct(c->tls, prio.c_str(), nullptr)) < 0 ||
      (rv = ngtcp2_crypto_gnutls_configure_server_session(c->tls)) != 0 ||
      (rv = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, identity->credentials())) < 0 ||
      (rv = gnutls_alpn_set_protocols(c->tls, protos.data(), static_cast<unsigned>(protos.size()),
                                      GNUTLS_ALPN_MANDATORY)) < 0) {
    VAEL_WARN(log_target, "could not set up TLS server session", {"error", gnutls_strerror(rv)});
    return nullptr;
  }
  gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  gnutls_handshake_set_hook_function(c->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  gnutls_session_set_verify_function(c->tls, verify_peer);
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  for (const ngtcp2_cid* cid : {&hd.dcid, &scid}) {
    std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    map_cid(key, c);
    c->cids.push_back(key);
  }
  conns.insert(c);
  incoming.push_back(c);
  incoming_changed.notify_all();
  c->on_datagram(data, len, from);
  return c;
}

void ConnState::on_datagram(const std::uint8_t* data, std::size_t len, const SocketAddr& from) {
  if (phase == ConnPhase::closing) {
    // The peer did not get our close yet; repeat it a few times.
    if (!close_packet.empty() && close_resends++ < 8) core->send(close_packet.data(), close_packet.size(), from);
    return;
  }
  if (phase == ConnPhase::draining || phase == ConnPhase::finished || !conn) return;
  heard = true;
  ngtcp2_path path = ps.path;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
  path.remote.addrlen = from.size();
  ngtcp2_pkt_info pi{};
  const bool was_handshaking = phase == ConnPhase::handshaking;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ns());
  if (rv == 0) {
    // Written once the receive batch is read, so one answer covers it all.
    if (!flush_pending) {
      flush_pending = true;
      core->touched.push_back(shared_from_this());
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    NetError e = error_from_close(cc, was_handshaking);
    VAEL_DEBUG(log_target, "peer closed connection", {"error", e.text});
    phase = ConnPhase::draining;
    end(std::move(e));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    end(NetError::make(NetErrorKind::transport_error, "connection dropped"));
    finish();
    return;
  }
  ngtcp2_connection_close_error cc{};
  NetError e;
  if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert == 0) alert = 40;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    e = NetError::make(NetErrorKind::handshake_failed,
                       "handshake failed: " + (verify_failure.empty() ? alert_text(alert) : verify_failure));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    e = NetError::make(was_handshaking ? NetErrorKind::handshake_failed : NetErrorKind::transport_error,
                       std::string("QUIC error: ") + ngtcp2_strerror(rv));
  }
  VAEL_DEBUG(log_target, "connection failed", {"error", e.text});
  send_close(cc);
  phase = ConnPhase::closing;
  end(std::move(e));
}

void ConnState::schedule_sendable(StreamState& s) {
  if (s.in_sendable || s.blocked || s.send_done) return;
  if (s.handed < s.queued || (s.fin_wanted && !s.fin_handed)) {
    s.in_sendable = true;
    sendable.push_back(s.id);
  }
}

void ConnState::apply_stop(StreamState& s) {
  if (!s.stop_wanted || !conn || phase != ConnPhase::established) return;
  if (s.fin_received || s.reset_code || s.closed_in_quic) {
    s.stop_wanted = false;
    return;
  }
  // A STOP_SENDING that overtakes our first byte would show the peer an empty
  // stream; wait until our bytes have gone out.
  if (!s.remote && s.handed == 0 && !s.fin_handed && !s.send_done) return;
  s.stop_wanted = false;
  ngtcp2_conn_shutdown_stream_read(conn, s.id, 0);
}

void ConnState::flush() {
  if (!conn || phase == ConnPhase::closing || phase == ConnPhase::draining || phase == ConnPhase::finished) return;
  const ngtcp2_tstamp ts = now_ns();
  ngtcp2_path_storage out;
  ngtcp2_path_storage_zero(&out);
  // Packets gather in the endpoint's buffer and leave together: equal sizes
  // to one address, a shorter one last.
  std::uint8_t* const batch = core->tx_buf.data();
  std::size_t batch_len = 0, batch_count = 0, segment = 0;
  SocketAddr batch_to;
  auto send_batch = [&] {
    if (batch_count > 0) core->send_batch(batch, segment, batch_count, batch_len, batch_to);
    batch_len = batch_count = segment = 0;
  };
  // What one call took of stream `s`: counted as handed, its FIN and a stop
  // waiting for the data settled, and the stream queued again behind the others.
  auto took_from = [&](StreamState& s, ngtcp2_ssize consumed, std::uint32_t flags) {
    if (consumed > 0) s.handed += static_cast<std::uint64_t>(consumed);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && consumed >= 0 && s.handed == s.queued) s.fin_handed = true;
    if (s.stop_wanted && consumed > 0) apply_stop(s);
    sendable.pop_front();
    s.in_sendable = false;
    schedule_sendable(s);
  };
  ngtcp2_pkt_info pi{};      // kept across the calls that fill one packet
  bool packet_open = false;  // a call said more may join the packet: it must be finished
  bool packet_has_stream = false;
  for (int i = 0; i < max_burst || packet_open; ++i) {
    std::uint8_t* const buf = batch + batch_len;
    constexpr std::size_t buf_size = max_datagram;
    StreamState* s = nullptr;
    while (!sendable.empty()) {
      auto it = streams.find(sendable.front());
      if (it != streams.end() && !it->second->blocked && !it->second->send_done &&
          (it->second->handed < it->second->queued || (it->second->fin_wanted && !it->second->fin_handed))) {
        s = it->second.get();
        break;
      }
      if (it != streams.end()) it->second->in_sendable = false;
      sendable.pop_front();
    }
    std::int64_t sid = -1;
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    if (s) {
      sid = s->id;
      auto ci = std::upper_bound(s->chunks.begin(), s->chunks.end(), s->handed,
                                 [](std::uint64_t off, const SendChunk& ch) { return off < ch.offset; });
      if (ci != s->chunks.begin()) --ci;
      std::uint64_t pos = s->handed;
      for (; ci != s->chunks.end() && nvec < 16; ++ci) {
        if (pos < ci->offset || pos >= ci->offset + ci->data.size()) continue;
        const std::size_t skip = static_cast<std::size_t>(pos - ci->offset);
        vec[nvec].base = ci->data.data() + skip;
        vec[nvec].len = ci->data.size() - skip;
        pos += vec[nvec].len;
        ++nvec;
      }
      if (s->fin_wanted && pos == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      // Another stream waits: its frames may share this packet (a note's
      // last frame and the next note's first leave together).
      if (sendable.size() > 1 && i < max_burst) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    }
    ngtcp2_ssize consumed = -1;
    const std::uint64_t offset = s ? s->handed : 0;
    auto n = ngtcp2_conn_writev_stream(conn, &out.path, &pi, buf, buf_size, &consumed, flags, sid, vec, nvec, ts);
    auto& counted = g_packets[ngtcp2_conn_is_server(conn) ? 1 : 0];
    if (s && consumed >= 0 && (n > 0 || n == NGTCP2_ERR_WRITE_MORE)) {
      // A STREAM frame: type, stream id, offset unless zero, length.
      auto varint = [](std::uint64_t v) -> std::uint64_t { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; };
      counted.stream_bytes.fetch_add(std::uint64_t(consumed), std::memory_order_relaxed);
      counted.stream_frames.fetch_add(1, std::memory_order_relaxed);
      counted.stream_frame_header_bytes.fetch_add(
          1 + varint(std::uint64_t(sid)) + (offset > 0 ? varint(offset) : 0) + varint(std::uint64_t(consumed)),
          std::memory_order_relaxed);
    }
    if (s && (consumed > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) && (n > 0 || n == NGTCP2_ERR_WRITE_MORE))
      packet_has_stream = true;
    if (n > 0) {
      stream_packets += packet_has_stream;
      packet_has_stream = false;
      counted.packets.fetch_add(1, std::memory_order_relaxed);
      counted.bytes.fetch_add(std::uint64_t(n), std::memory_order_relaxed);
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {
      // The packet is not done: the next call goes on filling the same buffer.
      took_from(*s, consumed, flags);
      packet_open = true;
      continue;
    }
    if (n < 0) {
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        s->in_sendable = false;
        sendable.pop_front();
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->send_done = true;
        s->in_sendable = false;
        sendable.pop_front();
        s->writable.notify_all();
        continue;
      }
      send_batch();
      ngtcp2_connection_close_error cc{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
      send_close(cc);
      phase = ConnPhase::closing;
      end(NetError::make(NetErrorKind::transport_error, std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    if (s) took_from(*s, consumed, flags);
    packet_open = false;
    if (n == 0) break;
    pi = ngtcp2_pkt_info{};
    SocketAddr to = remote;
    if (out.path.remote.addrlen > 0 && out.path.remote.addrlen <= to.capacity()) {
      std::memcpy(to.data(), out.path.remote.addr, out.path.remote.addrlen);
      to.resize(out.path.remote.addrlen);
    }
    const auto len = static_cast<std::size_t>(n);
    if (batch_count > 0 && (to != batch_to || len > segment)) {
      // Cannot join this batch: send the batch, then start one with this packet.
      send_batch();
      std::memmove(batch, buf, len);
      batch_len = len;
      batch_count = 1;
      segment = len;
      batch_to = to;
    } else {
      if (batch_count == 0) {
        segment = len;
        batch_to = to;
      }
      batch_len += len;
      ++batch_count;
    }
    // A shorter packet ends a batch, and so does a full buffer.
    if (len < segment || batch_count == max_segments) send_batch();
    if (i == max_burst - 1) {
      // More to send: continue after others had the lock.
      asio::post(core->executor, [self = shared_from_this()] {
        std::lock_guard guard(self->core->lock);
        self->flush();
      });
    }
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnState::flush_soon() {
  if (flush_queued_here()) return;
  const auto here = std::this_thread::get_id();
  deferred_on.push_back({here, now_ns()});
  // Deferred rather than posted: from a worker it waits in that thread's own
  // queue and wakes no other thread.
  asio::defer(core->executor, [self = shared_from_this(), here] {
    std::lock_guard guard(self->core->lock);
    auto it = std::find_if(self->deferred_on.begin(), self->deferred_on.end(),
                           [&](const DeferredFlush& d) { return d.thread == here; });
    if (it != self->deferred_on.end()) self->deferred_on.erase(it);
    self->flush();
  });
}

bool ConnState::flush_queued_here() const {
  const auto here = std::this_thread::get_id();
  return std::any_of(deferred_on.begin(), deferred_on.end(), [&](const DeferredFlush& d) { return d.thread == here; });
}

void ConnState::arm_timer() {
  if (!conn) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (!expiring && expiry <= now_ns()) {
    // Due already, mostly the pacer's next send time passing while we wrote:
    // handled now rather than by a timer that fires at once, which costs a
    // system call and a trip through the reactor. Once per flush; what is
    // still due after that waits for the timer.
    expiring = true;
    on_timer();
    expiring = false;
    return;
  }
  // A timer set to fire no later than the new deadline stays: re-arming costs
  // a system call and a cancelled wait, and one that fires early just looks again.
  if (expiry >= armed) return;
  set_timer(expiry);
}

void ConnState::set_timer(std::uint64_t at) {
  armed = at;
  const std::uint64_t now = now_ns();
  timer.expires_after(std::chrono::nanoseconds(at > now ? at - now : 0));
  timer.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    std::lock_guard guard(self->core->lock);
    self->armed = UINT64_MAX;
    // A flush is queued already (a receive batch's, once the tasks it woke
    // have answered): it handles what is due, and an acknowledgement due now
    // leaves with their answers rather than in a packet of its own. One
    // queued from this thread comes next; one queued by a task still running
    // elsewhere may be long in coming, so it is waited for only so long.
    if (self->flush_queued_here()) return;
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& d : self->deferred_on) oldest = std::min(oldest, d.queued_at);
    if (oldest != UINT64_MAX && now_ns() < oldest + flush_hold) {
      self->set_timer(oldest + flush_hold);
      return;
    }
    self->on_timer();
  });
}

void ConnState::on_timer() {
  if (!conn) return;
  if (phase == ConnPhase::closing || phase == ConnPhase::draining) {
    finish();
    return;
  }
  const std::uint64_t now = now_ns();
  if (now >= ngtcp2_conn_get_expiry(conn)) {
    int rv = ngtcp2_conn_handle_expiry(conn, now);
    if (rv != 0) {
      const bool hs = phase == ConnPhase::handshaking;
      NetError e = NetError::make(hs ? NetErrorKind::handshake_failed : NetErrorKind::transport_error,
                                  rv == NGTCP2_ERR_IDLE_CLOSE ? "connection timed out: the peer stopped answering"
                                  : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT
                                      ? "handshake timed out: no answer from the peer"
                                      : std::string("QUIC error: ") + ngtcp2_strerror(rv));
      end(std::move(e));
      finish();
      return;
    }
  }
  flush();
}

void ConnState::close_app(std::uint64_t code, std::string_view reason, bool by_drop) {
  if (phase == ConnPhase::closing || phase == ConnPhase::draining || phase == ConnPhase::finished || !conn) return;
  // What was written before the close still goes out ahead of it, as it did
  // when every write flushed at once.
  if (!deferred_on.empty()) flush();
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(cc);
  NetError e;
  e.kind = NetErrorKind::locally_closed;
  e.code = code;
  e.reason = std::string(reason);
  e.text = by_drop ? "connection dropped locally"
           : reason.empty() ? fmt::format("connection closed locally: code {}", code)
                            : fmt::format("connection closed locally: code {}: {}", code, reason);
  phase = ConnPhase::closing;
  end(std::move(e));
}

void ConnState::send_close(const ngtcp2_connection_close_error& cc) {
  std::uint8_t buf[max_datagram];
  ngtcp2_path_storage out;
  ngtcp2_path_storage_zero(&out);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &out.path, &pi, buf, sizeof buf, &cc, now_ns());
  if (n <= 0) return;
  close_packet.assign(buf, buf + n);
  core->send(buf, static_cast<std::size_t>(n), remote);
}

void ConnState::refuse_handshake(NetError why) {
  if (phase != ConnPhase::handshaking || !conn) return;
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  send_close(cc);
  end(std::move(why));
  finish();  // no linger: the slot is what the newcomer needs
}

void ConnState::end(NetError why) {
  if (!error) error = std::move(why);
  // An attempt that failed before the application took it never shows in accept().
  std::erase_if(core->incoming, [this](const auto& c) { return c.get() == this; });
  for (auto& [id, s] : streams) {
    s->send_done = true;
    s->readable.notify_all();
    s->writable.notify_all();
  }
  sendable.clear();
  notify_state(this);
  streams_changed.notify_all();
  if (conn && (phase == ConnPhase::closing || phase == ConnPhase::draining)) {
    // Linger three probe timeouts so a late packet can still get our close.
    const auto linger = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
    armed = UINT64_MAX - 1;
    timer.expires_after(linger);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec) return;
      std::lock_guard guard(self->core->lock);
      self->finish();
    });
  }
}

void ConnState::finish() {
  if (phase == ConnPhase::finished) return;
  if (!error) error = NetError::make(NetErrorKind::transport_error, "connection ended");
  phase = ConnPhase::finished;
  timer.cancel();
  for (const auto& key : cids) {
    auto it = core->by_cid.find(key);
    if (it != core->by_cid.end() && it->second.get() == this) core->by_cid.erase(it);
  }
  cids.clear();
  std::erase_if(core->incoming, [this](const auto& c) { return c.get() == this; });
  auto self = shared_from_this();  // the set may hold the last reference
  core->conns.erase(self);
  notify_state(this);
}

std::optional<NetError> ConnState::fail_error() const {
  if (error) return error;
  if (!conn) return NetError::make(NetErrorKind::transport_error, "connection ended");
  return std::nullopt;
}

std::vector<std::uint8_t> ConnState::take_chunk_buffer(bool small) {
  auto& spare = small ? spare_small_chunks : spare_chunks;
  std::vector<std::uint8_t> buf;
  if (!spare.empty()) {
    buf = std::move(spare.back());
    spare.pop_back();
    buf.clear();
  }
  buf.reserve(small ? small_chunk_bytes : chunk_bytes);
  return buf;
}

void ConnState::recycle_chunk(std::vector<std::uint8_t> buf) {
  if (buf.capacity() == chunk_bytes && spare_chunks.size() < max_spare_chunks) spare_chunks.push_back(std::move(buf));
  else if (buf.capacity() == small_chunk_bytes && spare_small_chunks.size() < max_spare_small_chunks)
    spare_small_chunks.push_back(std::move(buf));
}

void StreamState::reset(std::int64_t stream_id, bool from_peer) {
  id = stream_id;
  chunks.clear();
  queued = handed = acked = 0;
  fin_wanted = fin_handed = send_done = false;
  stop_code.reset();
  blocked = in_sendable = false;
  recv.clear();
  fin_received = false;
  reset_code.reset();
  recv_discard = stop_wanted = false;
  credited = received = 0;
  send_held = recv_held = closed_in_quic = false;
  remote = from_peer;
  // readable and writable keep their generations: a waiter reads one afresh under the lock.
}

std::unique_ptr<StreamState> ConnState::new_stream(std::int64_t id, bool remote) {
  std::unique_ptr<StreamState> s;
  if (!spare_streams.empty()) {
    s = std::move(spare_streams.back());
    spare_streams.pop_back();
  } else {
    s = std::make_unique<StreamState>();
  }
  s->reset(id, remote);
  return s;
}

void ConnState::maybe_release_stream(std::int64_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  if (s.send_held || s.recv_held || !s.closed_in_quic || incoming_streams.count(id)) return;
  const bool remote_stream = s.remote;
  // Nobody holds it or waits on it any more: kept for the next stream.
  if (spare_streams.size() < max_spare_streams && !s.readable.has_waiters() && !s.writable.has_waiters()) {
    for (auto& chunk : s.chunks) recycle_chunk(std::move(chunk.data));
    s.chunks.clear();
    spare_streams.push_back(std::move(it->second));
  }
  streams.erase(it);
  if (!remote_stream) return;
  // The peer may open one more stream once both halves of one of its streams
  // are gone. The credit goes back a batch at a time, so that a stream that
  // lives for one exchange costs no packet of its own; never so late that the
  // peer, with its streams still open, runs out.
  --remote_open;
  ++uncredited_streams;
  if (!conn || phase != ConnPhase::established) return;
  if (uncredited_streams >= stream_credit_batch || remote_open + uncredited_streams >= max_remote_bidi / 2) {
    ngtcp2_conn_extend_max_streams_bidi(conn, uncredited_streams);
    uncredited_streams = 0;
  }
}

}  // namespace vael::net::detail
