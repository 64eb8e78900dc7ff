/*
 * Runs one live channel to a peer from handshake to teardown. run_live_channel registers the
 * channel with the live manager, decides whether a catch-up session is due, and spawns a reader, a
 * writer and a dispatcher. The reader turns announcements from the peer into pulls through the
 * session trigger, while the writer sends heartbeats and our own announcements from a queue the
 * manager fills. The first of the three to end takes the whole channel down.
 */
#include "core/sync/live/channel.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include <array>

#include "core/protocol/frame.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/live/live_message.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/first_of.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/ticker.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core {
namespace {
using live_log::kTarget;

using Notes = std::vector<NoteId>;
}  // namespace

// Gives the peer's close text only for an application close with code 2 or 3. Any other close, or
// a connection still open, gives std::nullopt.
std::optional<std::string> refusal_of(const net::Connection& conn) {
  auto why = conn.close_reason();
  if (!why || why->kind != net::NetErrorKind::application_closed) return std::nullopt;
  if (why->code != 2 && why->code != 3) return std::nullopt;
  return why->reason;
}

asio::awaitable<Result<void>> run_live_reader(net::RecvStream recv, LiveLink link,
                                              std::shared_ptr<SessionTrigger> trigger) {
  using R = Result<void>;
  const auto peer = link.peer.to_string();
  for (;;) {
    // The limit starts anew for each frame, so any frame keeps the channel alive, a heartbeat as
    // much as an announcement. The outer result is the time limit, the inner one the read itself.
    auto frame = co_await rt::timeout(LIVE_READ_TIMEOUT, read_frame(recv));
    if (!frame)
      co_return R(std::unexpected(
          Error(fmt::format("no live frame for {}s; declaring the channel dead", LIVE_READ_TIMEOUT.count()))));
    if (!*frame) co_return R(std::unexpected(std::move(frame->error()).context("read live frame")));
    auto message = decode_live_message(**frame);
    if (!message) co_return R(std::unexpected(std::move(message.error())));
    switch (message->kind) {
      case LiveMessage::Kind::Heartbeat:
        VAEL_DEBUG(kTarget, "live: heartbeat received", {"peer", peer});
        break;
      case LiveMessage::Kind::NotesChanged:
        // A blob of those notes that the peer could not give lately may be there now.
        retry_announced_blobs(trigger->sync_context(), link.peer, message->ids);
        // Counted before it is logged: whoever reads the line sees the pull owed.
        trigger->notice_heard();
        VAEL_INFO(kTarget, "live: notes_changed received; pulling changes over the channel", {"peer", peer},
                  {"count", message->ids.size()});
        break;
      case LiveMessage::Kind::Bye:
        VAEL_INFO(kTarget, "live: peer sent bye; channel closing cleanly", {"peer", peer});
        // A bye is a success, not an error, yet it still ends the reader and with it the channel.
        co_return R{};
    }
  }
}

asio::awaitable<Result<void>> run_live_writer(rt::BoundedReceiver<Notes> notes, std::shared_ptr<LiveManager> manager,
                                              net::SendStream send) {
  using R = Result<void>;
  auto& shutdown = manager->shutdown_signal();
  // Read once, before the loop: a shutdown signalled while a frame is being written still counts
  // as later than this epoch, so the next wait sees it.
  const auto epoch = shutdown.epoch();
  rt::Ticker ticker(co_await asio::this_coro::executor, HEARTBEAT_INTERVAL);
  co_await ticker.tick();  // the first tick is at once; the first heartbeat leaves a period later
  for (;;) {
    // Covers a shutdown that was already under way when the epoch was read.
    if (manager->shutting_down()) break;
    // The index follows the argument order: 0 is the heartbeat tick, 1 the queue, and 2 the
    // shutdown, which leaves the loop to send the bye.
    auto next = co_await rt::first_of(ticker.tick(), notes.recv(), shutdown.wait_since(epoch));
    if (next.index() == 0) {
      VAEL_DEBUG(kTarget, "live: heartbeat send");
      // Payloads are built before the co_await: GCC 12 destroys a braced
      // temporary inside a co_await expression twice.
      const auto payload = encode_live_message({LiveMessage::Kind::Heartbeat, {}});
      if (auto w = co_await write_frame(send, payload); !w)
        co_return R(std::unexpected(std::move(w.error()).context("write heartbeat")));
    } else if (next.index() == 1) {
      auto& ids = std::get<1>(next);
      // An empty value means the queue is closed. The writer then leaves without a bye, unlike on
      // shutdown.
      if (!ids) {
        VAEL_DEBUG(kTarget, "live: notes_changed queue closed; writer exits");
        co_return R{};
      }
      VAEL_INFO(kTarget, "live: notes_changed send", {"count", ids->size()});
      const auto payload = encode_live_message({LiveMessage::Kind::NotesChanged, *ids});
      if (auto w = co_await write_frame(send, payload); !w)
        co_return R(std::unexpected(std::move(w.error()).context("write notes_changed")));
    } else {
      break;
    }
  }
  VAEL_INFO(kTarget, "live: shutdown; sending bye");
  // The bye is a courtesy: its results are ignored, because the channel is ending either way.
  const auto bye = encode_live_message({LiveMessage::Kind::Bye, {}});
  (void)co_await write_frame(send, bye);
  (void)send.finish();
  co_return R{};
}

// Returns only once the three tasks have ended and the channel is unregistered. The result carries
// the reason as text and, if the peer refused us, its refusal.
asio::awaitable<ChannelEnd> run_live_channel(net::RecvStream recv, net::Connection conn, net::SendStream send,
                                             std::shared_ptr<LiveManager> manager, bool dialer) {
  LiveLink link{conn, conn.remote_id()};
  const auto peer = link.peer.to_string();
  const std::string side = dialer ? "dialer" : "acceptor";
  auto [notes_tx, notes_rx] = rt::bounded_queue<Notes>(NOTES_QUEUE_CAPACITY);
  const auto generation = manager->register_channel(link.peer, std::move(notes_tx), conn);
  // Must be set before link is copied into the trigger and the tasks below, or they would carry no
  // valid generation. The generation tells this channel from an earlier or later one to the same
  // peer.
  link.generation = generation;
  manager->set_peer_state(link.peer, generation, "live", fmt::format("channel up ({})", side));
  VAEL_INFO(kTarget, "live channel up", {"peer", peer}, {"side", side});

  auto trigger = std::make_shared<SessionTrigger>(link, manager);
  // The cases are tried in order and at most one session is asked for: one still owed from the
  // last channel comes first, then the dialer's catch-up, then our own unannounced changes.
  if (manager->attach_trigger(link.peer, generation, trigger)) {
    VAEL_INFO(kTarget, "live: running the session that failed on the previous channel", {"peer", peer});
    trigger->notice();
  } else if (dialer) {
    // Whatever either side changed while no channel was up was announced to
    // nobody: the side that dialled catches up, the other need not too.
    VAEL_INFO(kTarget, "live: channel up; running a catch-up session", {"peer", peer});
    trigger->notice(SyncNeeds::CatchUp);
  } else if (manager->sync_context().pairs->changed_during_session(link.peer)) {
    // The peer's catch-up may join the session running now, which began
    // before a change of ours that no channel announced.
    VAEL_INFO(kTarget, "live: channel up during a session that began before a change here; catching up on it",
              {"peer", peer});
    trigger->notice(SyncNeeds::OurChanges);
  }
  auto reader = rt::spawn(run_live_reader(std::move(recv), link, trigger));
  auto writer = rt::spawn(run_live_writer(std::move(notes_rx), manager, std::move(send)));
  auto dispatcher = rt::spawn(handle_live_connection(link, manager));
  // This task may be aborted while it waits (its dial loop is, on unpairing): the three go with it.
  struct AbortOnExit {
    // Holds pointers to the three handles, so it must be declared after them: locals are destroyed
    // in reverse order, and the handles are then still alive when the destructor aborts them.
    std::array<rt::JoinHandle<Result<void>>*, 3> tasks;
    ~AbortOnExit() {
      for (auto* t : tasks) t->abort();
    }
  } abort_on_exit{{&reader, &writer, &dispatcher}};

  auto first = co_await rt::first_of(reader.join(), writer.join(), dispatcher.join());
  // The order must match the arguments of first_of above: index 1 picks "writer ended ({})". The
  // format is chosen at run time, hence fmt::runtime.
  static constexpr const char* kEnded[] = {"reader ended ({})", "writer ended ({})", "dispatcher ended ({})"};
  const auto which = first.index();
  const auto end = std::visit([](const auto& r) { return describe_task_end(r); }, first);
  ChannelEnd out{fmt::format(fmt::runtime(kEnded[which]), end), std::nullopt};
  VAEL_WARN(kTarget, "live channel dead", {"peer", peer}, {"side", side}, {"reason", out.reason});

  for (auto* task : {&reader, &writer, &dispatcher}) task->abort();
  // An abort only asks a task to stop. Waiting for those not yet finished makes sure none still
  // works on this channel when it is unregistered.
  for (auto* task : {&reader, &writer, &dispatcher})
    if (!task->is_finished()) (void)co_await task->join();
  manager->unregister_channel(link.peer, generation);
  // Read before our own close below, so that the reason found is not the one we give ourselves.
  out.refusal = refusal_of(conn);
  conn.close(0, "live channel dead");
  // Only the accepting side reports "offline" here, as it can just wait for a redial. For the
  // dialing side the state is left to the caller, which gets the reason and refusal in the result.
  if (!dialer)
    manager->set_peer_state(link.peer, generation, "offline",
                            fmt::format("channel dead ({}); waiting for peer to redial", out.reason));
  co_return out;
}

}  // namespace vael::core
