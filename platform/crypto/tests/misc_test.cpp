// GCC 12 misjudges memcmp's bound in the byte-vector compare this file's ordered sets or maps instantiate, naming no line of ours (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/crypto/aes_gcm_siv.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/bytes.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"

namespace vael::crypto {
namespace {

TEST(Random, FillsLargeAndEmptyBuffersDistinctly) {
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    auto v = random_array<16>();
    ASSERT_TRUE(v);
    seen.insert(Bytes(v->begin(), v->end()));
  }
  EXPECT_EQ(seen.size(), 8u);
  // Beyond what one getrandom call returns, every byte is written.
  Bytes big(40 << 20, 0);  // one getrandom call gives at most 32 MiB
  ASSERT_TRUE(fill_random(big));
  std::size_t zeros = 0;
  for (std::uint8_t b : ByteView(big).last(1 << 20)) zeros += b == 0;
  EXPECT_LT(zeros, 8000u);  // about 4096 expected
  EXPECT_TRUE(fill_random({}));
}

// Nonces come from one pooled page of OS bytes: none may be handed out twice,
// across refills, between threads, or to a forked child and its parent.
TEST(Random, NoncesAreNeverHandedOutTwice) {
  using Nonce = std::array<std::uint8_t, 12>;
  std::set<Nonce> seen;
  auto draw = [] { return random_nonce<12>().value(); };
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(seen.insert(draw()).second) << i;  // several refills
  // Odd sizes straddle the refill boundary; a long one spans several pools.
  for (std::size_t len : {std::size_t(4099), std::size_t(3 * 4096 + 5)}) {
    Bytes run(len);
    ASSERT_TRUE(fill_nonce(run));
    for (std::size_t at = 0; at + 12 <= len; at += 12) {
      Nonce n;
      std::copy_n(run.begin() + at, 12, n.begin());
      ASSERT_TRUE(seen.insert(n).second) << len << " at " << at;
    }
  }
  EXPECT_TRUE(fill_nonce({}));

  std::vector<std::vector<Nonce>> per_thread(8);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&out, &draw] {
      for (int i = 0; i < 1500; ++i) out.push_back(draw());
    });
  for (auto& t : threads) t.join();
  for (const auto& out : per_thread)
    for (const Nonce& n : out) ASSERT_TRUE(seen.insert(n).second);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    for (int i = 0; i < 40; ++i) {
      Nonce n = draw();
      if (::write(fds[1], n.data(), n.size()) != ssize_t(n.size())) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(seen.insert(draw()).second);
  Nonce n;
  int from_child = 0;
  while (::read(fds[0], n.data(), n.size()) == ssize_t(n.size())) {
    EXPECT_TRUE(seen.insert(n).second) << "the child drew a nonce its parent also drew";
    ++from_child;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(from_child, 40);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CryptoBytes, ConstantTimeCompareAndWipe) {
  Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4};
  EXPECT_TRUE(equal_constant_time(a, b));
  EXPECT_FALSE(equal_constant_time(a, c));
  EXPECT_FALSE(equal_constant_time(a, ByteView(b).first(2)));
  wipe(a);
  EXPECT_EQ(a, Bytes(3, 0));
}

TEST(CryptoError, Messages) {
  EXPECT_EQ(CryptoError(CryptoError::Code::random_failed, "Function not implemented").message(),
            "getrandom failed: Function not implemented");
  EXPECT_EQ(CryptoError(CryptoError::Code::plaintext_too_long, "68719476737").message(),
            "AES-GCM-SIV: plaintext of 68719476737 bytes exceeds 2^36 bytes");
}

// First use from many threads at once: libgcrypt is set up exactly once.
TEST(Gcrypt, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<Sha256Digest> out(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&out, i] { out[i] = sha256(bytes_of("concurrent")); });
  for (auto& t : threads) t.join();
  for (const auto& d : out) EXPECT_EQ(d, out[0]);
}

// The wrappers share no state: sealing, opening, signing and verifying from
// several threads at once gives the single-threaded answers.
TEST(Gcrypt, ConcurrentOperationsAgree) {
  AesKey key{};
  key[0] = 1;
  AesNonce nonce{};
  Ed25519Seed seed{};
  seed[5] = 9;
  const Bytes plain(300, 0x42);
  const Bytes sealed = *gcm_siv_seal(key, nonce, plain);
  const auto pair = Ed25519KeyPair::from_seed(seed);
  const Ed25519Signature sig = pair.sign(plain);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        failures[t] += *gcm_siv_seal(key, nonce, plain) != sealed;
        failures[t] += *gcm_siv_open(key, nonce, sealed) != plain;
        failures[t] += pair.sign(plain) != sig;
        failures[t] += !ed25519_verify(pair.public_key(), plain, sig);
        failures[t] += blake3(plain) != blake3(plain);
      }
    });
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace vael::crypto
#pragma GCC diagnostic pop
