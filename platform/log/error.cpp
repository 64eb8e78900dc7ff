/*
 * Joins an error's chain into one text, its parts separated by ": ", and ends the process on a
 * fatal message once it is logged, printed and flushed.
 */
#include "platform/log/error.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/log/log.hpp"

namespace vael {

std::string Error::message() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

void fatal(std::string_view message) {
  log::write(log::Level::error, "vael::fatal", message, {});
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  std::abort();
}

}  // namespace vael
