#include "platform/crypto/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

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

namespace {

constexpr std::size_t kNoncePoolBytes = 4096;

struct NoncePool {
  std::mutex lock;
  std::array<std::uint8_t, kNoncePoolBytes> bytes;
  std::size_t next = kNoncePoolBytes;  // first byte not yet handed out; guarded by lock
};

// Never destroyed: a seal may run from a static destructor.
NoncePool& nonce_pool() {
  static NoncePool* pool = [] {
    auto* p = new NoncePool;
    // A forked child starts with an empty pool: otherwise parent and child
    // would both hand out the bytes the parent had not used yet.
    pthread_atfork([] { nonce_pool().lock.lock(); }, [] { nonce_pool().lock.unlock(); },
                   [] {
                     NoncePool& c = nonce_pool();
                     c.next = kNoncePoolBytes;
                     c.lock.unlock();
                   });
    return p;
  }();
  return *pool;
}

}  // namespace

std::expected<void, CryptoError> fill_nonce(std::span<std::uint8_t> out) {
  NoncePool& pool = nonce_pool();
  std::lock_guard g(pool.lock);
  while (!out.empty()) {
    if (pool.next == pool.bytes.size()) {
      if (auto ok = fill_random(pool.bytes); !ok) return ok;
      pool.next = 0;
    }
    std::size_t n = std::min(out.size(), pool.bytes.size() - pool.next);
    std::memcpy(out.data(), pool.bytes.data() + pool.next, n);
    pool.next += n;
    out = out.subspan(n);
  }
  return {};
}

}  // namespace vael::crypto
