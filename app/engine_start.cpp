#include "app/engine_start.hpp"

#include "platform/log/log.hpp"

namespace vael::app {

asio::awaitable<Result<std::shared_ptr<core::SyncEngine>>> start_engine(
    std::filesystem::path dir, std::shared_ptr<const core::SyncNoteDocs> docs) {
  auto opened = core::SyncEngine::open(dir);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto endpoint = core::bind_endpoint(co_await asio::this_coro::executor, opened->secret_key);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  co_return core::SyncEngine::start(std::move(*endpoint), std::move(*opened), std::move(dir), std::move(docs));
}

}  // namespace vael::app
