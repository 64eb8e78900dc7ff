/*
 * Plain value structs for the command answers, with the to_json() overloads that serialize them. A
 * command fills a struct and passes it to to_json(); array_of() does the same for each element of
 * a list. Numbers and flags have initializers, so a field left unset is 0 or false rather than
 * indeterminate.
 */
#pragma once

// The JSON records the commands answer with. Fields are lowerCamelCase, in
// the order written here, always present; an absent optional value is null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/note/doc_seams.hpp"
#include "core/store/peer/peer_store.hpp"
#include "core/sync/connections.hpp"
#include "core/sync/live/live_manager.hpp"
#include "platform/shell/command.hpp"

namespace vael::app {

using Json = shell::Json;

struct NoteSummary {
  std::string id;
  std::string title;
  std::int64_t updated_at = 0;
  std::string preview;
  bool multi_author = false;
  std::vector<std::string> categories;
};

struct Author {
  // Full 64-bit range, which is why it leaves as a decimal string in JSON.
  std::uint64_t peer_id = 0;
  std::string label;
  bool is_you = false;
  std::optional<std::string> endpoint_id;
};

struct NoteRecord {
  std::string id;
  std::string title;
  std::string body;
  std::int64_t updated_at = 0;
  std::vector<Author> authors;
  std::vector<core::AttachmentRef> attachments;
  std::vector<std::string> categories;
};

struct CategoryRecord {
  std::string id;
  std::string name;
  std::int64_t updated_at = 0;
};

struct DeviceStatus {
  std::string endpoint_id;
  std::string device_name;
  std::vector<core::Peer> peers;
  std::vector<std::pair<std::string, core::PeerState>> peer_states;
  std::vector<core::ConnectionRecord> connections;
  std::optional<std::string> last_sync;
  std::optional<std::uint64_t> last_sync_at;
  bool storage_encrypted = false;
  std::string keystore_status;
};

// The pairing command fills this by position, and all three fields are strings, so reordering them
// would still compile but swap the values.
struct PairingTicketRecord {
  std::string ticket;
  std::string fingerprint;
  std::string qr_svg;
};

Json to_json(const NoteSummary& s);
Json to_json(const Author& a);
Json to_json(const NoteRecord& n);
Json to_json(const core::AttachmentRef& a);
Json to_json(const CategoryRecord& c);
Json to_json(const core::Peer& p);
Json to_json(const std::pair<std::string, core::PeerState>& s);
Json to_json(const core::ConnectionRecord& c);
Json to_json(const DeviceStatus& d);
Json pairing_status_json(bool pending, const std::optional<std::string>& just_paired);
Json to_json(const PairingTicketRecord& t);

// Keeps the order of the items. Overloads for types from outside this namespace, such as
// core::Peer, are found only if declared above this template, so new ones belong before it.
template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace vael::app
