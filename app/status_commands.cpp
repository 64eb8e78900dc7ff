// Status, peer and settings commands.

#include "app/command_support.hpp"
#include "app/endpoint_text.hpp"
#include "app/pairing.hpp"
#include "core/crypto/storage_key.hpp"
#include "core/store/notes/files.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

namespace vael::app {

// Only a failure to list the peers fails this answer. The other fields come from engine getters
// and the shared last-sync cell, and they are gathered one call at a time, not as one snapshot.
Answer get_status_command(const CommandInput& in) {
  VAEL_INFO(kCommandTarget, "cmd: get_status");
  const core::SyncEngine& engine = *in.state->engine;
  DeviceStatus d;
  auto peers = engine.peer_store().list();
  if (!peers) return fail(failed("list peers: ", peers.error()));
  d.peers = std::move(*peers);
  d.connections = engine.recent_connections();
  // When the cell holds no finished sync, both last-sync fields keep their DeviceStatus defaults.
  // `last` is this function's own copy, so its summary can be moved out without changing the
  // shared cell.
  if (auto last = in.state->last_sync->copy()) {
    d.last_sync = std::move(last->summary);
    d.last_sync_at = last->at;
  }
  d.peer_states = engine.peer_states();
  d.endpoint_id = engine.endpoint_id().to_string();
  d.device_name = engine.device_name();
  d.storage_encrypted = engine.storage_encrypted();
  d.keystore_status = std::string(core::keystore_status_text());
  return to_json(d);
}

// Takes nothing from the input, so it answers without any application state behind it.
Answer keystore_status_command(const CommandInput&) {
  VAEL_DEBUG(kCommandTarget, "cmd: keystore_status");
  return std::string(core::keystore_status_text());
}

Answer get_background_mode_command(const CommandInput& in) {
  VAEL_DEBUG(kCommandTarget, "cmd: get_background_mode");
  return core::read_background_flag(in.state->data_dir);
}

// `enabled` must be present and boolean; otherwise the JSON access throws before anything is
// written or registered.
Answer set_background_mode_command(const CommandInput& in) {
  const bool enabled = in.args.at("enabled").get<bool>();
  VAEL_INFO(kCommandTarget, "cmd: set_background_mode", {"enabled", enabled});
  // The flag is stored before the login registration changes, so a failed write returns with the
  // registration still as it was.
  if (auto w = core::write_background_flag(in.state->data_dir, enabled); !w)
    return fail(failed("persist background mode: ", w.error()));
  // The hook is optional and gives nothing back here, so the command answers null once the flag is
  // stored, however the registration went.
  if (in.env.update_autostart) in.env.update_autostart(enabled);
  return nullptr;
}

Answer pairing_status_command(const CommandInput& in) {
  return pairing_status_json(in.state->engine->pairing_pending(), in.state->engine->just_paired());
}

Answer cancel_pairing_command(const CommandInput& in) {
  VAEL_INFO(kCommandTarget, "cmd: cancel_pairing");
  in.state->engine->cancel_pairing();
  return nullptr;
}

// Works from the ticket text alone and reads no application state.
Answer pairing_fingerprint_command(const CommandInput& in) { return ticket_fingerprint(str_arg(in, "ticket")); }

Answer list_peers_command(const CommandInput& in) {
  VAEL_INFO(kCommandTarget, "cmd: list_peers");
  auto peers = in.state->engine->peer_store().list();
  if (!peers) return fail(failed("list peers: ", peers.error()));
  return array_of(*peers);
}

// Text that does not parse as an endpoint id is reported as InvalidInput, apart from failures of
// the engine's own unpairing.
Answer unpair_peer_command(const CommandInput& in) {
  const std::string& peer = str_arg(in, "endpointId");
  VAEL_INFO(kCommandTarget, "cmd: unpair_peer", {"peer", peer});
  auto id = parse_endpoint_text(peer);
  if (!id) return fail(ErrorKind::InvalidInput, "invalid endpoint id: " + id.error());
  if (auto r = in.state->engine->unpair_peer(*id); !r) return fail(failed("unpair peer: ", r.error()));
  return nullptr;
}

Answer rename_peer_command(const CommandInput& in) {
  const std::string& peer = str_arg(in, "endpointId");
  const std::string& nickname = str_arg(in, "nickname");
  // Logs the length of the nickname, not its text.
  VAEL_INFO(kCommandTarget, "cmd: rename_peer", {"peer", peer}, {"nickname_len", nickname.size()});
  auto id = parse_endpoint_text(peer);
  if (!id) return fail(ErrorKind::InvalidInput, "invalid endpoint id: " + id.error());
  // A view into `nickname`, so it must not outlive that string; the text is copied into
  // `requested` below.
  const std::string_view trimmed = trim_unicode_white_space(nickname);
  // A nickname of nothing but white space, such as three spaces, reaches the engine as an empty
  // optional, never as an empty string.
  std::optional<std::string> requested;
  if (!trimmed.empty()) requested.emplace(trimmed);
  if (auto r = in.state->engine->rename_peer(*id, std::move(requested)); !r)
    return fail(failed("rename peer: ", r.error()));
  return nullptr;
}

Answer set_device_name_command(const CommandInput& in) {
  const std::string& name = str_arg(in, "name");
  VAEL_INFO(kCommandTarget, "cmd: set_device_name", {"name_len", name.size()});
  auto stored = in.state->engine->set_device_name(name);
  if (!stored) return fail(failed("set device name: ", stored.error()));
  // Answers with the name the engine hands back, which is the one to show, rather than with the
  // argument.
  return *stored;
}

}  // namespace vael::app
