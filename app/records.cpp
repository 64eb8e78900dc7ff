/*
 * Turns the command records into JSON objects, one function per record type. Nested lists go
 * through array_of(), which calls back into the to_json() overload for the element type, so a note
 * pulls in its authors and attachments, and a device status its peers, peer states and
 * connections. Optional values pass through nullable() so that their key stays in the object. The
 * key strings are what the receiver reads, and they are independent of the C++ field names.
 */
#include "app/records.hpp"

namespace vael::app {

namespace {
// Only a missing value becomes null; an optional holding an empty string or 0 keeps that value.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// Separate from array_of(), which needs a to_json() overload for its element type, and none is
// declared for strings. An empty list gives an empty array, not null.
Json strings(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
}  // namespace

Json to_json(const NoteSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["updatedAt"] = s.updated_at;
  j["preview"] = s.preview;
  j["multiAuthor"] = s.multi_author;
  j["categories"] = strings(s.categories);
  return j;
}

Json to_json(const Author& a) {
  Json j = Json::object();
  j["peerId"] = std::to_string(a.peer_id);  // a string: peer ids exceed 2^53
  j["label"] = a.label;
  j["isYou"] = a.is_you;
  j["endpointId"] = nullable(a.endpoint_id);
  return j;
}

Json to_json(const NoteRecord& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["title"] = n.title;
  j["body"] = n.body;
  j["updatedAt"] = n.updated_at;
  j["authors"] = array_of(n.authors);
  j["attachments"] = array_of(n.attachments);
  j["categories"] = strings(n.categories);
  return j;
}

Json to_json(const core::AttachmentRef& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["mime"] = a.mime;
  j["size"] = a.size;
  j["hash"] = a.hash;
  return j;
}

Json to_json(const CategoryRecord& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["updatedAt"] = c.updated_at;
  return j;
}

Json to_json(const core::Peer& p) {
  Json j = Json::object();
  j["endpointId"] = p.endpoint_id;
  j["nickname"] = nullable(p.nickname);
  j["authorized"] = p.authorized;
  j["pairedAt"] = p.paired_at;
  return j;
}

// The first half of the pair is the peer's endpoint id, the second its state.
Json to_json(const std::pair<std::string, core::PeerState>& s) {
  Json j = Json::object();
  j["endpointId"] = s.first;
  j["state"] = s.second.state;
  j["detail"] = s.second.detail;
  j["sinceUnix"] = s.second.since;
  return j;
}

Json to_json(const core::ConnectionRecord& c) {
  Json j = Json::object();
  j["remote"] = c.remote.to_string();
  j["side"] = std::string(c.side);
  j["pathKind"] = c.path_kind;
  // The cast drops the fraction: 1900 microseconds become 1, and anything under a millisecond
  // becomes 0. So 0 still means a round trip was measured, while null means there is none.
  if (c.rtt)
    j["rttMs"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*c.rtt).count());
  else
    j["rttMs"] = nullptr;
  j["atUnixSecs"] = c.at_unix_secs;
  return j;
}

Json to_json(const DeviceStatus& d) {
  Json j = Json::object();
  j["endpointId"] = d.endpoint_id;
  j["deviceName"] = d.device_name;
  j["peers"] = array_of(d.peers);
  j["peerStates"] = array_of(d.peer_states);
  j["connections"] = array_of(d.connections);
  // The two optionals are converted independently, so one may be null while the other is set.
  j["lastSync"] = nullable(d.last_sync);
  j["lastSyncAt"] = nullable(d.last_sync_at);
  j["storageEncrypted"] = d.storage_encrypted;
  j["keystoreStatus"] = d.keystore_status;
  return j;
}

Json pairing_status_json(bool pending, const std::optional<std::string>& just_paired) {
  Json j = Json::object();
  j["pending"] = pending;
  j["justPaired"] = nullable(just_paired);
  return j;
}

Json to_json(const PairingTicketRecord& t) {
  Json j = Json::object();
  j["ticket"] = t.ticket;
  j["fingerprint"] = t.fingerprint;
  j["qrSvg"] = t.qr_svg;
  return j;
}

}  // namespace vael::app
