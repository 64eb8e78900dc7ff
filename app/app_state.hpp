#pragma once

// The application state the setup hook registers once and every command and
// sync task looks up by type.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/command_lane.hpp"
#include "app/listing_tags.hpp"
#include "app/load_note.hpp"
#include "core/sync/engine.hpp"
#include "platform/rt/notify.hpp"

namespace vael::app {

struct LastSync {
  std::string summary;
  std::uint64_t at = 0;  // Unix seconds
};

// The last sync of all peers. C++ locks are not poisoned, so the
// "last_sync mutex poisoned" paths never occur here.
struct LastSyncCell {
  std::mutex lock;  // "last_sync": held for a copy or a replace only
  std::optional<LastSync> value;

  void store(std::string summary, std::uint64_t at);
  std::optional<LastSync> copy();
};

// Per note, the body last handed to the page ("get_note"), "" after
// "create_note", and the text of each successful save: the base against which
// the page's next save is merged, so that edits stored meanwhile survive.
class BodyBases {
 public:
  void remember(const core::NoteId& id, std::string body);
  std::optional<std::string> base(const core::NoteId& id) const;
  void forget(const core::NoteId& id);

 private:
  mutable std::mutex lock_;  // "body-bases"
  std::unordered_map<core::NoteId, std::string> bases_;
};

struct AppState {
  std::filesystem::path data_dir;              // never changes during the run
  std::shared_ptr<core::SyncEngine> engine;    // stores, endpoint, pairing, live manager
  std::shared_ptr<const core::NoteDocs> notes;  // opens and creates note documents
  std::shared_ptr<rt::Notify> live_trigger;    // fired by every command that changes notes
  std::shared_ptr<LastSyncCell> last_sync;     // empty until the first sync-all run
  std::shared_ptr<BodyBases> bases = std::make_shared<BodyBases>();
  std::shared_ptr<KeptNote> kept = std::make_shared<KeptNote>();  // the note "save_note" saved last, open
  std::shared_ptr<CommandLane> listings = std::make_shared<CommandLane>();  // "list_notes", "search_notes", "list_categories"
  std::shared_ptr<ListingTags> listing_tags = std::make_shared<ListingTags>();  // names their results
};

}  // namespace vael::app
