#pragma once

// What start-up opens of the core in the data directory: the sync engine
// with both stores, the kept storage key, the endpoint, its accept loop and
// the live-sync supervisor, once per process.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "core/sync/engine.hpp"
#include "platform/base/error.hpp"

namespace vael::app {

// Opens the engine for `dir` (creating what is missing), binds its endpoint
// on the process's run time and starts it, with `docs` opening the note
// documents of sync sessions. Must run on the run time.
asio::awaitable<Result<std::shared_ptr<core::SyncEngine>>> start_engine(
    std::filesystem::path dir, std::shared_ptr<const core::SyncNoteDocs> docs);

}  // namespace vael::app
