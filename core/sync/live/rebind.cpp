/*
 * Replaces the manager's endpoint with a freshly bound one, then stops the old accept loop and
 * closes the old endpoint. The order keeps an endpoint in the manager at every step. An old
 * endpoint that fails to close in time is logged, and the rebind still counts as a success.
 */
#include "core/sync/live/rebind.hpp"
#include "core/sync/sync_common.hpp"

#include "platform/log/log.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core {
namespace {
using live_log::kTarget;
}

asio::awaitable<Result<void>> rebind_endpoint(std::shared_ptr<LiveManager> manager) {
  using R = Result<void>;
  const auto& rebuild = manager->rebuild();
  auto fresh = rebuild.bind();
  if (!fresh) co_return R(std::unexpected(std::move(fresh.error()).context("rebind endpoint")));
  VAEL_INFO(kTarget, "endpoint rebound; swapping it in", {"endpoint_id", fresh->id().to_string()},
            {"addr", net::to_debug_string(fresh->addr())});
  // The endpoint closed below is the one taken out here, whatever was current earlier.
  auto old = manager->swap_endpoint(*fresh);
  // The new loop starts before the old one is aborted; valid() covers a handle that holds no task.
  auto old_accept = manager->swap_accept_task(rebuild.spawn_accept_loop(*fresh));
  if (old_accept.valid()) old_accept.abort();
  if (auto closed = co_await rt::timeout(kOldEndpointCloseWait, rebuild.close(old)); !closed)
    VAEL_WARN(kTarget, "old endpoint did not close within 10s; leaving it to die");
  VAEL_ERROR(kTarget, "endpoint recreated after prolonged sync failure");
  co_return R{};
}

asio::awaitable<void> notify_network_change(net::Endpoint endpoint) {
  endpoint.notify_network_change();
  co_return;
}

}  // namespace vael::core
