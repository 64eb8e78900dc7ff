/*
 * Moves both arguments into the core's engine start and gives back its result, an error included,
 * unchanged.
 */
#include "app/engine_start.hpp"

#include "core/sync/startup.hpp"

namespace vael::app {

asio::awaitable<Result<std::shared_ptr<core::SyncEngine>>> start_engine(
    std::filesystem::path dir, std::shared_ptr<const core::SyncNoteDocs> docs) {
  co_return co_await core::spawn_sync_engine_once(std::move(dir), std::move(docs));
}

}  // namespace vael::app
