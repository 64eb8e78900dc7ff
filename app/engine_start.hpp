#pragma once

// What start-up opens of the core in the data directory. The sync engine will
// own all of it (both stores, the storage key, the endpoint, the accept loop
// and the live supervisor) and its start will take this function's place; for
// now the program runs local only: the stores open, the kept storage key is
// applied, and no endpoint is bound.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "core/src/store/mod/note_store.hpp"
#include "core/src/store/peer/peer_store.hpp"
#include "platform/log/error.hpp"

namespace vael::app {

struct EngineStores {
  std::filesystem::path data_dir;
  core::NoteStore notes;
  core::PeerStore peers;
  bool storage_encrypted = false;  // a kept storage key was found and is active
};

// Shared by every command and task for the rest of the process.
using EngineHandle = std::shared_ptr<const EngineStores>;

// Opens (creating when missing) the note store and the peer store in `dir`,
// loads the kept storage key and, when there is one, seals the values still
// stored in plain text. Errors carry the failed step (for instance "open nesk
// database at <path>: ..." when another process holds the store).
asio::awaitable<Result<EngineHandle>> start_engine(std::filesystem::path dir);

}  // namespace vael::app
