#pragma once

// Engine start-up, once per process: open the data directory's stores and
// secret key, bind the endpoint, compact old tombstones, start the accept
// loop, then the live manager's supervisor. Every step that can fail comes
// before the first task starts, so a failed start leaves nothing running.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "core/sync/engine.hpp"
#include "platform/rt/once_cell.hpp"

namespace vael::core {

struct StartOptions {
  net::EndpointOptions endpoint;  // the transport's default presets
  std::chrono::seconds handshake_limit = kHandshakeLimit;
  // Binds the endpoint; bind_endpoint unless a test needs a failing one.
  std::function<Result<net::Endpoint>(rt::Executor, const net::SecretSeed&, net::EndpointOptions)> bind =
      [](rt::Executor ex, const net::SecretSeed& key, net::EndpointOptions o) {
        return bind_endpoint(std::move(ex), key, std::move(o));
      };
};

// The engine assembled around a bound endpoint, its supervisor running. Never fails.
std::shared_ptr<SyncEngine> start_sync_engine(net::Endpoint endpoint, OpenedEngine opened,
                                              std::filesystem::path data_dir,
                                              std::shared_ptr<const SyncNoteDocs> docs, StartOptions options = {});

// Opens, binds and starts. Runs on the run time.
asio::awaitable<Result<std::shared_ptr<SyncEngine>>> bind_and_start_engine(std::filesystem::path data_dir,
                                                                           std::shared_ptr<const SyncNoteDocs> docs,
                                                                           StartOptions options = {});

// Holds at most one started engine with its data directory, filled once.
class SyncEngineSlot {
 public:
  // The engine for `data_dir`, started on the first call; later calls with an
  // equal directory (component by component) get the same engine, others fail
  // with "global sync engine already spawned for <kept> (requested <asked>)".
  asio::awaitable<Result<std::shared_ptr<SyncEngine>>> get_or_start(std::filesystem::path data_dir,
                                                                    std::shared_ptr<const SyncNoteDocs> docs,
                                                                    StartOptions options = {});

 private:
  using Entry = std::pair<std::filesystem::path, std::shared_ptr<SyncEngine>>;
  rt::OnceCell<Entry> slot_;
};

// The process-wide slot's get_or_start. `options` (tests only) serve the call
// that starts the engine.
asio::awaitable<Result<std::shared_ptr<SyncEngine>>> spawn_sync_engine_once(std::filesystem::path data_dir,
                                                                            std::shared_ptr<const SyncNoteDocs> docs,
                                                                            StartOptions options = {});

}  // namespace vael::core
