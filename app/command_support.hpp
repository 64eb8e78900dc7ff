#pragma once

// What the command routines share: their inputs, the error convention, the
// note lookup and the live-sync wake-up.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/records.hpp"

namespace vael::app {

inline constexpr const char* kCommandTarget = "vael_app_lib";

using Answer = shell::Answer;

struct CommandInput {
  const Json& args;                  // every listed argument present with its type
  std::shared_ptr<AppState> state;   // null for the commands that need none
  const CommandEnv& env;
  std::optional<std::string> held = std::nullopt;  // the tag of the result the page holds (listings only)
};

// A listing's answer: its result named by `tag` (empty: unnamed), or no
// result when the page's held result of `tag` stands.
struct Listing {
  std::optional<Answer> answer;
  std::string tag;
};

// A command's error as the page gets it: one text and a kind. A failed step
// is a fixed context naming it, then the error chain, under the chain's kind
// or, where the command knows better, one of its own.
inline Error failed(std::string_view context, const Error& e) {
  return Error(e.kind(), std::string(context) + e.message());
}
inline Error failed(ErrorKind kind, std::string_view context, const Error& e) {
  return Error(kind, std::string(context) + e.message());
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}
// A plain text of kind Other.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

const std::string& str_arg(const CommandInput& in, const char* key);

// A stored note (or category) opened, with its lock when asked for.
struct LoadedNote {
  core::NoteId id;
  std::optional<core::NoteGuard> guard;  // held from load to save by changing commands
  std::unique_ptr<core::NoteDoc> doc;
};
enum class Lock { none, hold };
// "invalid note id: ..." (InvalidInput), "load note: ..." (the chain's kind),
// "note not found" (NotFound).
std::expected<LoadedNote, Error> load_note_command(const AppState& state, std::string_view id_text, Lock lock);
// As load_note_command holding the lock, taking the document the last
// "save_note" kept open (AppState::kept) while it is still what is stored.
std::expected<LoadedNote, Error> open_for_save(const AppState& state, std::string_view id_text);
// As load_note_command (holding the lock), then "not a category" (InvalidInput) for notes.
std::expected<LoadedNote, Error> load_category_note(const AppState& state, std::string_view id_text);

// After a change is saved: the trigger once, then the live channels.
void wake_live_sync(const AppState& state, const std::vector<core::NoteId>& ids);
// The same, then the command's DEBUG event with the field `id`.
void wake_live_sync(const AppState& state, const std::vector<core::NoteId>& ids, const char* event,
                    std::string_view id);

// ---- the routines, one per command ----
Listing list_notes_command(const CommandInput& in);
Listing search_notes_command(const CommandInput& in);
Answer get_note_command(const CommandInput& in);
Answer create_note_command(const CommandInput& in);
Answer save_note_command(const CommandInput& in);
Answer delete_note_command(const CommandInput& in);
Answer add_attachment_command(const CommandInput& in);
Answer get_attachment_data_command(const CommandInput& in);
Answer delete_attachment_command(const CommandInput& in);
Listing list_categories_command(const CommandInput& in);
Answer create_category_command(const CommandInput& in);
Answer rename_category_command(const CommandInput& in);
Answer delete_category_command(const CommandInput& in);
Answer set_note_categories_command(const CommandInput& in);

Answer get_status_command(const CommandInput& in);
Answer keystore_status_command(const CommandInput& in);
Answer get_background_mode_command(const CommandInput& in);
Answer set_background_mode_command(const CommandInput& in);
Answer pairing_status_command(const CommandInput& in);
Answer cancel_pairing_command(const CommandInput& in);
Answer pairing_fingerprint_command(const CommandInput& in);
Answer list_peers_command(const CommandInput& in);
Answer unpair_peer_command(const CommandInput& in);
Answer rename_peer_command(const CommandInput& in);
Answer set_device_name_command(const CommandInput& in);

asio::awaitable<Answer> generate_pairing_ticket_command(std::shared_ptr<AppState> state);
asio::awaitable<Answer> accept_pairing_ticket_command(std::shared_ptr<AppState> state, std::string ticket);
asio::awaitable<Answer> sync_now_command(std::shared_ptr<AppState> state);

}  // namespace vael::app
