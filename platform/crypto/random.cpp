#include "platform/crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vael::crypto {

std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Large requests may come back short; signals may interrupt.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CryptoError(CryptoError::Code::random_failed, std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vael::crypto
