#include "platform/base/error.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vael {

namespace {
std::atomic<FatalLog> fatal_log{nullptr};
}  // namespace

std::string Error::message() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

void set_fatal_log(FatalLog log) { fatal_log.store(log); }

void fatal(std::string_view message) {
  if (FatalLog log = fatal_log.load()) log(message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  std::abort();
}

}  // namespace vael
