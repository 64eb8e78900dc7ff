/*
 * Checks Ed25519 key derivation, signing, verification and the checks on public keys. Vectors from
 * JSON files fix the expected answers; other tests alter a good signature, message or key and
 * expect verification to return false. Hand-picked encodings probe the edges of what counts as a
 * point and as a usable key. The last test forks child processes whose threads start using Ed25519
 * together, and reads the outcome from each child's exit status.
 */
#include "platform/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/crypto/hex.hpp"
#include "platform/crypto/tests/vectors.hpp"

namespace vael::crypto {
namespace {

using testing::load_vectors;
using testing::unhex;

TEST(Ed25519, VerifyPublishedVectors) {
  auto doc = load_vectors("ed25519_test.json");
  int count = 0;
  for (const auto& group : doc["testGroups"]) {
    Bytes pk = unhex(group["publicKey"]["pk"]);
    ASSERT_EQ(pk.size(), 32u);
    std::span<const std::uint8_t, 32> key(pk.data(), 32);
    // The key must pass as a point in each group, so a refused vector is down to its message or
    // signature.
    EXPECT_TRUE(ed25519_is_valid_point(key));
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>());
      EXPECT_EQ(ed25519_verify(key, unhex(t["msg"]), unhex(t["sig"])), t["result"] == "valid");
      ++count;
    }
  }
  // The exact count makes a missing or shortened vector file fail instead of passing with fewer
  // checks.
  EXPECT_EQ(count, 151);
}

TEST(Ed25519, SeedGivesPublishedKeyAndSignature) {
  auto doc = load_vectors("ed25519_sign_vectors.json");
  ASSERT_EQ(doc["cases"].size(), 3u);
  for (const auto& c : doc["cases"]) {
    Bytes seed = unhex(c["seed"]);
    ASSERT_EQ(seed.size(), 32u);
    auto pair = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(to_hex(pair.public_key()), c["public_key"].get<std::string>());
    Bytes msg = unhex(c["message"]);
    // Ed25519 signing uses no fresh randomness: the same seed and message give the same 64 bytes,
    // so an exact comparison works.
    Ed25519Signature sig = pair.sign(msg);
    EXPECT_EQ(to_hex(sig), c["signature"].get<std::string>());
    EXPECT_TRUE(ed25519_verify(pair.public_key(), msg, sig));
  }
}

TEST(Ed25519, AlteredInputsFailToVerify) {
  Ed25519Seed seed{};
  seed[0] = 42;
  auto pair = Ed25519KeyPair::from_seed(seed);
  Bytes msg(33, 7);
  Ed25519Signature sig = pair.sign(msg);
  // The untouched signature has to verify first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(ed25519_verify(pair.public_key(), msg, sig));

  Bytes other_msg = msg;
  other_msg[32] ^= 1;
  EXPECT_FALSE(ed25519_verify(pair.public_key(), other_msg, sig));
  // Bytes 0 and 31 are the ends of R, the first half of the signature; 32 and 63 are the ends of
  // S, the second half.
  for (std::size_t i : {0, 31, 32, 63}) {
    Ed25519Signature bad = sig;
    bad[i] ^= 0x04;
    EXPECT_FALSE(ed25519_verify(pair.public_key(), msg, bad)) << "byte " << i;
  }
  // The length must be exactly 64: 63 bytes are refused here, and 65 below even though the first
  // 64 are good.
  EXPECT_FALSE(ed25519_verify(pair.public_key(), msg, ByteView(sig).first(63)));
  Bytes longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(pair.public_key(), msg, longer));
  Ed25519Seed other_seed = seed;
  other_seed[1] = 1;
  EXPECT_FALSE(ed25519_verify(Ed25519KeyPair::from_seed(other_seed).public_key(), msg, sig));
}

TEST(Ed25519, PointCheck) {
  // `usable`: a point verify can take, with no coordinate below 2^192.
  struct Case {
    // An encoding is y in 32 little-endian bytes, with the sign of x in the top bit of the last
    // byte. With p = 2^255 - 19, the text ecff...ff7f is therefore p - 1 and edff...ff7f is p.
    const char* hex;
    bool valid;
    bool usable;
  } cases[] = {
      // The base point, the identity (y = 1), and a published public key.
      {"5866666666666666666666666666666666666666666666666666666666666666", true, true},
      {"0100000000000000000000000000000000000000000000000000000000000000", true, false},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, true},
      // y = 2 and y = 7 have no x on the curve; y = 3 has one.
      {"0200000000000000000000000000000000000000000000000000000000000000", false, false},
      {"0700000000000000000000000000000000000000000000000000000000000000", false, false},
      {"0300000000000000000000000000000000000000000000000000000000000000", true, false},
      // (0, -1); a point with x = 2; y = p - 1 with and without the sign bit on x = 0.
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, false},
      {"3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a", true, false},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
      // y = p and y = 2^255 - 1 are not canonical.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"0100000000000000000000000000000000000000000000000000000000000080", false, false},
  };
  // Usable is the narrower check: no row is usable without being valid, while small-coordinate
  // points are valid only. The last row is y = 1 with the sign bit set, refused because x is 0
  // there and has no negative form.
  for (const auto& c : cases) {
    Bytes b = unhex(c.hex);
    std::span<const std::uint8_t, 32> key(b.data(), 32);
    EXPECT_EQ(ed25519_is_valid_point(key), c.valid) << c.hex;
    EXPECT_EQ(ed25519_is_usable_public_key(key), c.usable) << c.hex;
  }
  // A key that is not a point verifies nothing.
  Bytes bad = unhex(cases[3].hex);
  // Index 3 is the y = 2 row, so inserting or reordering rows above changes the key tested here.
  EXPECT_FALSE(ed25519_verify(std::span<const std::uint8_t, 32>(bad.data(), 32), {}, Bytes(64, 0)));
}

// Keys with a small coordinate once aborted the process inside libgcrypt;
// they must simply fail to verify.
TEST(Ed25519, SmallCoordinateKeysFailWithoutCrashing) {
  Bytes sig(64, 0);
  // This makes S, read little-endian, equal to 1, which is in range, so the signature is not
  // refused for its scalar.
  sig[32] = 1;
  for (const char* hex : {
           "0100000000000000000000000000000000000000000000000000000000000000",  // identity
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // (0, -1)
           "0000000000000000000000000000000000000000000000000000000000000000",  // order 4 (y = 0)
           "0300000000000000000000000000000000000000000000000000000000000000",  // y = 3
           "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a",  // x = 2
       }) {
    Bytes pk = unhex(hex);
    EXPECT_FALSE(ed25519_verify(std::span<const std::uint8_t, 32>(pk.data(), 32), bytes_of("m"), sig)) << hex;
  }
  // Random points decode the same way libgcrypt's key check sees them.
  for (int i = 0; i < 32; ++i) {
    Ed25519Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    auto pair = Ed25519KeyPair::from_seed(seed);
    // The coordinate check must also let ordinary derived keys through, or good signatures would
    // be refused.
    EXPECT_TRUE(ed25519_is_usable_public_key(pair.public_key()));
    EXPECT_TRUE(ed25519_verify(pair.public_key(), {}, pair.sign({})));
  }
}

// A process's first Ed25519 uses, from many threads at once, leak nothing.
// What could leak is filled once per process, so each try is a fresh fork.
TEST(Ed25519, FirstUsesFromManyThreadsAtOnceLeakNothing) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the leak checker";
#else
  const auto first = load_vectors("ed25519_sign_vectors.json")["cases"][0];  // the empty message
  const Bytes key = unhex(first["public_key"]);
  const Bytes sig = unhex(first["signature"]);
  for (int attempt = 0; attempt < 40; ++attempt) {
    // The parent only parses vectors in this test and leaves the Ed25519 calls to the child,
    // because a child inherits whatever its parent has already set up. A race depends on timing,
    // hence the many tries.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      constexpr int kThreads = 12;
      // The barrier holds the threads until all 12 have started, so that their first calls
      // overlap.
      std::barrier start(kThreads);
      std::vector<std::thread> threads;
      // Each thread writes only its own element and the array is read after the joins, so no lock
      // is needed.
      bool ok[kThreads] = {};
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          // Even threads start with a verification and odd ones with key derivation and signing,
          // so different first calls meet.
          if (i % 2 == 0) {
            ok[i] = ed25519_verify(std::span<const std::uint8_t, 32>(key.data(), 32), {}, sig);
          } else {
            std::array<std::uint8_t, 32> seed{};
            seed[0] = static_cast<std::uint8_t>(i);
            auto pair = Ed25519KeyPair::from_seed(seed);
            ok[i] = ed25519_verify(pair.public_key(), {}, pair.sign({}));
          }
        });
      for (auto& t : threads) t.join();
      bool all = true;
      for (bool b : ok) all = all && b;
      // The status is 2 for a wrong answer, 1 for a leak and 0 for neither; a wrong answer hides a
      // leak. Using _exit skips the exit handlers and static destructors inherited from the
      // parent.
      _exit(!all ? 2 : __lsan_do_recoverable_leak_check() != 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal, as in a crash, has no exit status and fails here.
    ASSERT_TRUE(WIFEXITED(status)) << "try " << attempt;
    ASSERT_NE(WEXITSTATUS(status), 2) << "a verification failed, try " << attempt;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "leak in try " << attempt;
  }
#endif
}

}  // namespace
}  // namespace vael::crypto
