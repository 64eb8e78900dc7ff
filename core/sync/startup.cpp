/*
 * Brings up the sync engine in nested layers: a process-wide slot asks a fill-once cell for the
 * engine, the cell's initialiser opens the stores and binds the endpoint, and the last layer
 * assembles the engine and spawns its live supervisor. Errors from opening or binding travel back
 * up as results, before an engine object exists. Callers with an equal directory share one engine
 * through shared_ptr.
 */
#include "core/sync/startup.hpp"

#include <fmt/format.h>

#include "core/sync/live/supervisor.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"

namespace vael::core {
namespace {
constexpr const char* kLiveTarget = "vael_core::sync::live";

// Equal as paths component by component: "a/b", "a/b/" and "a//b" are one directory.
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Iterating "a/b/" yields "a", "b" and an empty last part; dropping the empty one leaves the
  // same list as "a/b". The comparison is purely textual, so "a/./b" or a symlink to the directory
  // counts as a different one.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}
}  // namespace

std::shared_ptr<SyncEngine> start_sync_engine(net::Endpoint endpoint, OpenedEngine opened,
                                              std::filesystem::path data_dir,
                                              std::shared_ptr<const SyncNoteDocs> docs, StartOptions options) {
  auto engine = SyncEngine::start(std::move(endpoint), std::move(opened), std::move(data_dir), std::move(docs),
                                  options.handshake_limit, std::move(options.endpoint));
  // The supervisor needs both this queue and the live handle, so it can only be spawned once the
  // engine exists.
  auto messages = engine->take_supervisor_queue();
  if (!messages) fatal("the supervisor's queue was taken before start-up");
  engine->live().set_supervisor(rt::spawn(run_live_supervisor(engine->live_handle(), std::move(*messages))));
  VAEL_INFO(kLiveTarget, "live sync manager started");
  return engine;
}

asio::awaitable<Result<std::shared_ptr<SyncEngine>>> bind_and_start_engine(std::filesystem::path data_dir,
                                                                           std::shared_ptr<const SyncNoteDocs> docs,
                                                                           StartOptions options) {
  using R = Result<std::shared_ptr<SyncEngine>>;
  auto opened = SyncEngine::open(data_dir);
  if (!opened) co_return R(std::unexpected(std::move(opened.error())));
  // The endpoint options are copied here, not moved, because start_sync_engine passes them on to
  // the engine. The key is read while `opened` is still whole; it is moved from only after a
  // successful bind.
  auto endpoint = options.bind(co_await asio::this_coro::executor, opened->secret_key, options.endpoint);
  // The stores close with `opened` when this returns.
  if (!endpoint)
    co_return R(std::unexpected(std::move(endpoint.error()).context("bind endpoint with the transport's default presets")));
  co_return start_sync_engine(std::move(*endpoint), std::move(*opened), std::move(data_dir), std::move(docs),
                              std::move(options));
}

asio::awaitable<Result<std::shared_ptr<SyncEngine>>> SyncEngineSlot::get_or_start(
    std::filesystem::path data_dir, std::shared_ptr<const SyncNoteDocs> docs, StartOptions options) {
  using R = Result<std::shared_ptr<SyncEngine>>;
  // Capturing by reference works because this coroutine's frame holds the arguments and stays
  // suspended until the cell answers. `data_dir` is copied into the calls and the entry, since it
  // is compared again below.
  auto entry = co_await slot_.get_or_try_init([&]() -> asio::awaitable<Result<Entry>> {
    auto engine = co_await bind_and_start_engine(data_dir, docs, options);
    if (!engine) co_return Result<Entry>(std::unexpected(std::move(engine.error())));
    co_return Entry{data_dir, std::move(*engine)};
  });
  if (!entry) co_return R(std::unexpected(std::move(entry.error())));
  // Also runs for the call that started the engine, where both paths are equal. With "/data/a"
  // kept, "/data/a/" gets that engine, while "/data/b" gets an error and the kept engine stays in
  // place.
  if (!same_dir(entry->first, data_dir))
    co_return R(std::unexpected(Error(fmt::format("global sync engine already spawned for {} (requested {})",
                                                  entry->first.string(), data_dir.string()))));
  co_return entry->second;
}

asio::awaitable<Result<std::shared_ptr<SyncEngine>>> spawn_sync_engine_once(std::filesystem::path data_dir,
                                                                            std::shared_ptr<const SyncNoteDocs> docs,
                                                                            StartOptions options) {
  // Never destroyed: the engine runs until the process ends, and its stores
  // must not be torn down by exit handlers while other statics are gone.
  static SyncEngineSlot& slot = *new SyncEngineSlot;
  co_return co_await slot.get_or_start(std::move(data_dir), std::move(docs), std::move(options));
}

}  // namespace vael::core
