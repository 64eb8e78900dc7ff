/*
 * Turns a new connection's paths into log lines and one record, and keeps the latest records for
 * later reading. log_connection_paths hands a connection's id and paths to describe_paths, which
 * builds the record; storing it is a separate call to record. One lock guards the list, so
 * recording and listing may come from different threads.
 */
#include "core/sync/connections.hpp"
#include "core/sync/sync_common.hpp"

#include <fmt/format.h>

#include "core/store/notes/note_store.hpp"
#include "platform/log/log.hpp"

namespace vael::core {
namespace {
using sync_log::kTarget;

std::string_view kind_text(net::PathKind kind) {
  switch (kind) {
    case net::PathKind::direct: return "direct";
    case net::PathKind::relay: return "relay";
  }
  return "unknown";
}
}  // namespace

// side is only a view, so the text behind it must outlive the list; the two side constants do.
void RecentConnections::record(ConnectionRecord record) {
  std::lock_guard g(lock_);
  records_.push_back(std::move(record));
  // The oldest records are at the front: with 21 held, 21 - 20 = 1 is erased.
  if (records_.size() > MAX_RECENT_CONNECTIONS)
    records_.erase(records_.begin(), records_.begin() + std::ptrdiff_t(records_.size() - MAX_RECENT_CONNECTIONS));
}

std::vector<ConnectionRecord> RecentConnections::list() const {
  std::lock_guard g(lock_);
  return records_;
}

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as 0, which reaches the last unit and gives "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t scale;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : kUnits) {
    if (ns < u.scale && u.scale != 1) continue;
    std::string out = fmt::format("{}", ns / u.scale);
    std::uint64_t rest = ns % u.scale;
    if (rest != 0) {
      std::string frac;
      // Long division keeps the leading zeros: 1'050'000 ns is 1 ms and 50'000 over, giving the
      // digits 050000, trimmed to "1.05ms".
      for (std::uint64_t s = u.scale / 10; s > 0; s /= 10) {
        frac.push_back(char('0' + rest / s));
        rest %= s;
      }
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

ConnectionRecord describe_paths(const net::EndpointId& remote, const std::vector<net::PathInfo>& paths,
                                std::string_view side) {
  ConnectionRecord rec{remote, side, "none yet", std::nullopt, unix_now()};
  const auto remote_text = remote.to_string();
  if (paths.empty()) {
    VAEL_INFO(kTarget, "connection established (no paths reported yet)", {"remote", remote_text}, {"side", side});
    return rec;
  }
  std::string selected_path = "no path selected yet";
  for (const auto& p : paths) {
    const auto kind = kind_text(p.kind);
    VAEL_DEBUG(kTarget, "open path", {"remote", remote_text}, {"side", side}, {"kind", kind},
               {"remote_addr", p.remote_debug}, {"rtt", format_duration(p.rtt)}, {"selected", p.selected});
    // Should several paths be marked selected, the last one fills the record; with none, it keeps
    // "none yet" and no rtt.
    if (p.selected) {
      selected_path = fmt::format("{} via {}, rtt {}", kind, p.remote_debug, format_duration(p.rtt));
      rec.path_kind = std::string(kind);
      rec.rtt = p.rtt;
    }
  }
  VAEL_INFO(kTarget, "connection established", {"remote", remote_text}, {"side", side}, {"paths", paths.size()},
            {"selected_path", selected_path});
  return rec;
}

ConnectionRecord log_connection_paths(const net::Connection& conn, std::string_view side) {
  return describe_paths(conn.remote_id(), conn.paths(), side);
}

}  // namespace vael::core
