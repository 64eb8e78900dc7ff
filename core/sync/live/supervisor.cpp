/*
 * Keeps the live channels staffed from one loop that waits for a tick, a message or the shutdown,
 * whichever comes first. A tick walks the peer store and makes sure that dial loops run; a message
 * either hands over an accepted connection, which gets its own task, or lists imported notes to
 * fan out. A failed listing or a bad id costs only that pass or that record, as the next tick
 * tries again.
 */
#include "core/sync/live/supervisor.hpp"
#include "core/sync/sync_common.hpp"

#include "core/sync/live/channel.hpp"
#include "core/sync/live/dial_loop.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/first_of.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/ticker.hpp"

namespace vael::core {
namespace {
using live_log::kTarget;
}

// The strict comparison lets exactly one of two different ids dial: with first bytes 10 and 20 the
// device with 10 does. Equal ids give false, so a device never dials itself.
bool dials(const net::EndpointId& own, const net::EndpointId& peer) { return own.bytes() < peer.bytes(); }

void reconcile_dial_loops(const std::shared_ptr<LiveManager>& manager) {
  auto peers = manager->peer_store().list();
  if (!peers) {
    VAEL_WARN(kTarget, "live supervisor: failed to list peers", {"error", peers.error().message()});
    return;
  }
  for (const auto& record : *peers) {
    if (!record.authorized) continue;
    auto id = net::parse_endpoint_id(record.endpoint_id);
    if (!id) {
      VAEL_WARN(kTarget, "live supervisor: invalid endpoint id in peer store", {"peer", record.endpoint_id});
      continue;
    }
    // Ids, not their stored texts: a text in upper case must not make both or neither dial.
    if (!dials(manager->own_id(), *id)) continue;
    // The lambda captures by reference, and `id` ends with this iteration, so it must be called
    // before ensure_dial_task returns.
    manager->ensure_dial_task(*id, [&] {
      VAEL_INFO(kTarget, "live: spawning dial loop (our id is the smaller one)", {"peer", id->to_string()});
      return rt::spawn(run_dial_loop(*id, manager));
    });
  }
}

asio::awaitable<void> run_live_supervisor(std::shared_ptr<LiveManager> manager,
                                          rt::UnboundedReceiver<SupervisorMessage> messages) {
  auto& shutdown = manager->shutdown_signal();
  // Read before the first check of shutting_down(), so that a shutdown raised between a check and
  // the wait still counts as newer.
  const auto epoch = shutdown.epoch();
  rt::Ticker ticker(co_await asio::this_coro::executor, SUPERVISOR_TICK);
  co_await ticker.tick();  // at once; the first pass is a tick later
  for (;;) {
    if (manager->shutting_down()) {
      VAEL_DEBUG(kTarget, "live supervisor: shutdown");
      co_return;
    }
    auto next = co_await rt::first_of(ticker.tick(), messages.recv(), shutdown.wait_since(epoch));
    if (next.index() == 0) {
      reconcile_dial_loops(manager);
    } else if (next.index() == 1) {
      auto& message = std::get<1>(next);
      if (!message) {
        VAEL_DEBUG(kTarget, "live supervisor: message channel closed; exiting");
        co_return;
      }
      if (auto* incoming = std::get_if<IncomingChannel>(&*message)) {
        VAEL_INFO(kTarget, "live: accepted incoming channel", {"peer", incoming->connection.remote_id().to_string()});
        rt::spawn(run_live_channel(std::move(incoming->recv), incoming->connection, std::move(incoming->send), manager,
                                   false));
      } else {
        auto& imported = std::get<ImportedChanges>(*message);
        manager->fanout_imported_changes(imported.note_ids, imported.source);
      }
    } else {
      VAEL_DEBUG(kTarget, "live supervisor: shutdown");
      co_return;
    }
  }
}

}  // namespace vael::core
