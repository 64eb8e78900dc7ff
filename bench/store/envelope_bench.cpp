// Sealing and opening stored values (the store's envelope: random nonce,
// AES-256-GCM-SIV, marker) on 1 KiB and 32 MiB, beside libgcrypt's bare
// GCM-SIV on the same buffers in the same run; the ratios are printed last.

#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "core/crypto/cipher.hpp"
#include "bench/rate_reporter.hpp"
#include "platform/crypto/random.hpp"

namespace {

using vael::core::Bytes;
using vael::core::ByteView;

constexpr std::size_t k1KiB = 1024;
// Shifting by 20 multiplies by 1,048,576, giving 33,554,432 bytes. The shared input buffer has
// exactly this length, so a larger benchmark argument would need a larger buffer too.
constexpr std::size_t k32MiB = std::size_t{32} << 20;

// Filled once, on the first call, and then shared. Callers make their view before the timed loop,
// so the filling is not measured. The fixed seed gives the same bytes in each run, and a shorter
// case uses a prefix of them.
const Bytes& input() {
  static const Bytes data = [] {
    Bytes b(k32MiB);
    std::mt19937_64 rng(7);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return data;
}

// A fixed key, so both sides work under the same one. The cast keeps the low eight bits: the bytes
// start 3, 34, 65, and at index 9 the sum 282 wraps to 26.
vael::core::StorageKey bench_key() {
  vael::core::StorageKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i * 31 + 3);
  return k;
}

void BM_EnvelopeSeal(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  vael::core::StoreCipher cipher(bench_key());
  ByteView view(input().data(), len);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(view));
  // Counts plaintext bytes, not the longer sealed form, as the peer's benchmarks do; otherwise the
  // ratios would compare different amounts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
// Each argument becomes a suffix of the reported name, as in "BM_EnvelopeSeal/1024". main looks
// the rates up by that text, so a rename here must be made there as well.
BENCHMARK(BM_EnvelopeSeal)->Arg(k1KiB)->Arg(k32MiB);

void BM_EnvelopeOpen(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  vael::core::StoreCipher cipher(bench_key());
  // Sealed once ahead of the loop, so that only opening is timed.
  auto sealed = cipher.encrypt(ByteView(input().data(), len));
  for (auto _ : state) {
    auto plain = cipher.decrypt(sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_EnvelopeOpen)->Arg(k1KiB)->Arg(k32MiB);

// What a seal pays beyond the peer: its 12-byte nonce from the pooled OS
// bytes, beside one getrandom call per nonce.
void BM_NonceDraw(benchmark::State& state) {
  // Sets no byte count: the result is a time per nonce and takes no part in the closing ratios.
  for (auto _ : state) benchmark::DoNotOptimize(vael::crypto::random_nonce<12>());
}
BENCHMARK(BM_NonceDraw);

void BM_NonceSystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vael::crypto::random_array<12>());
}
BENCHMARK(BM_NonceSystemCall);

// The peer: libgcrypt's GCM-SIV straight, one handle per message (as each
// value is sealed on its own), fixed nonce, output buffer allocated per call.
bool gcrypt_seal(const std::uint8_t* key, const std::uint8_t* nonce, ByteView in, Bytes& out) {
  gcry_cipher_hd_t hd;
  if (gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0)) return false;
  // Room for the ciphertext, as long as the input, followed by the 16-byte tag: 1024 bytes become
  // 1040.
  out.resize(in.size() + 16);
  // libgcrypt returns zero for success, hence the negations. The chain stops at the first failure
  // yet still reaches the close below. Final must precede encrypt because GCM-SIV takes the
  // message in one piece, and the tag exists only after encryption.
  bool ok = !gcry_cipher_setkey(hd, key, 32) && !gcry_cipher_setiv(hd, nonce, 12) && !gcry_cipher_final(hd) &&
            !gcry_cipher_encrypt(hd, out.data(), in.size(), in.data(), in.size()) &&
            !gcry_cipher_gettag(hd, out.data() + in.size(), 16);
  gcry_cipher_close(hd);
  return ok;
}

bool gcrypt_open(const std::uint8_t* key, const std::uint8_t* nonce, ByteView sealed, Bytes& out) {
  gcry_cipher_hd_t hd;
  if (gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0)) return false;
  // The input must hold at least the 16-byte tag, as the subtraction is unsigned. For 1040 sealed
  // bytes, n is 1024, which is also the tag's offset.
  std::size_t n = sealed.size() - 16;
  out.resize(n);
  // The tag is set before decrypting because GCM-SIV derives its starting counter from it.
  bool ok = !gcry_cipher_setkey(hd, key, 32) && !gcry_cipher_setiv(hd, nonce, 12) &&
            !gcry_cipher_set_decryption_tag(hd, sealed.data() + n, 16) && !gcry_cipher_final(hd) &&
            !gcry_cipher_decrypt(hd, out.data(), n, sealed.data(), n) && !gcry_cipher_checktag(hd, sealed.data() + n, 16);
  gcry_cipher_close(hd);
  return ok;
}

// Sealing and opening must use the same nonce, or the tag check fails.
const std::uint8_t kNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void BM_GcryptGcmSivSeal(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  auto key = bench_key();
  ByteView view(input().data(), len);
  for (auto _ : state) {
    Bytes out;
    if (!gcrypt_seal(key.bytes.data(), kNonce, view, out)) state.SkipWithError("gcrypt seal failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_GcryptGcmSivSeal)->Arg(k1KiB)->Arg(k32MiB);

void BM_GcryptGcmSivOpen(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  auto key = bench_key();
  Bytes sealed;
  if (!gcrypt_seal(key.bytes.data(), kNonce, ByteView(input().data(), len), sealed)) state.SkipWithError("seal failed");
  for (auto _ : state) {
    Bytes out;
    if (!gcrypt_open(key.bytes.data(), kNonce, sealed, out)) state.SkipWithError("gcrypt open failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_GcryptGcmSivOpen)->Arg(k1KiB)->Arg(k32MiB);

}  // namespace

int main(int argc, char** argv) {
  // Initialises libgcrypt the way the product does before the peer runs.
  (void)vael::core::StoreCipher(bench_key()).encrypt({});
  auto rates = vael::bench::run_benchmarks(argc, argv);
  if (!rates) return 1;

  std::printf("\n");
  for (const char* op : {"Seal", "Open"}) {
    for (std::size_t len : {k1KiB, k32MiB}) {
      auto ours = rates->find(std::string("BM_Envelope") + op + "/" + std::to_string(len));
      auto peer = rates->find(std::string("BM_GcryptGcmSiv") + op + "/" + std::to_string(len));
      // A pair with either rate absent is passed over without a message, and a zero peer rate is
      // kept out of the division.
      if (ours == rates->end() || peer == rates->end() || peer->second <= 0) continue;
      // Above 1 the envelope is faster: 900 against 1000 MiB/s prints 0.90.
      std::printf("%s %s: envelope %.1f MiB/s, libgcrypt GCM-SIV %.1f MiB/s, ratio envelope/libgcrypt %.2f\n", op,
                  len == k1KiB ? "1 KiB" : "32 MiB", ours->second / (1 << 20), peer->second / (1 << 20),
                  ours->second / peer->second);
    }
  }
  return 0;
}
