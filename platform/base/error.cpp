/*
 * Translates error kinds to names and back through one table, joins an error's chain into its
 * message, and ends the process on a broken invariant. The fatal path hands the message to an
 * installed log first, then writes to standard error and aborts.
 */
#include "platform/base/error.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace vael {

namespace {
// Atomic because a log may be installed while another thread is in fatal(); null means none is
// installed.
std::atomic<FatalLog> fatal_log{nullptr};
}  // namespace

namespace {
struct KindName {
  ErrorKind kind;
  std::string_view name;
};
constexpr KindName kKindNames[] = {
    {ErrorKind::Other, "other"},
    {ErrorKind::NotFound, "not_found"},
    {ErrorKind::InvalidInput, "invalid_input"},
    {ErrorKind::Damaged, "damaged"},
    {ErrorKind::Busy, "busy"},
    {ErrorKind::RefusedByPeer, "refused_by_peer"},
    {ErrorKind::Io, "io"},
    {ErrorKind::Cancelled, "cancelled"},
    {ErrorKind::TimedOut, "timed_out"},
    {ErrorKind::Denied, "denied"},
};
}  // namespace

std::string_view kind_name(ErrorKind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  // Reached only by a kind without a row in the table, so a new kind needs its row there.
  return "other";
}

std::optional<ErrorKind> kind_from_name(std::string_view name) {
  for (const KindName& k : kKindNames)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

std::string Error::message() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << e.message() << " (" << kind_name(e.kind()) << ")";
}

void set_fatal_log(FatalLog log) { fatal_log.store(log); }

void fatal(std::string_view message, std::source_location where) {
  // Room for any path the build gives; longer ones are cut, never a failure here.
  char place[512];
  const int n = std::snprintf(place, sizeof place, "%s:%u", where.file_name(), static_cast<unsigned>(where.line()));
  // snprintf returns the length it wanted to write: a 600-character place gives 600, cut here to
  // the 511 that fit. A negative result gives an empty place.
  const std::string_view at(place, n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), sizeof place - 1));
  // Loaded once, so the pointer tested is the pointer called.
  if (FatalLog log = fatal_log.load()) log(message, at);
  std::fprintf(stderr, "fatal: %.*s (at %.*s)\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(at.size()), at.data());
  // abort() need not flush stdio buffers, so all output streams are flushed before it.
  std::fflush(nullptr);
  std::abort();
}

}  // namespace vael
