// BLAKE3 throughput on 1 KiB, 64 KiB and 32 MiB, with b3sum (single thread)
// hashing the same 32 MiB as a file in the same run; the ratio is printed last.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

#include "bench/rate_reporter.hpp"
#include "platform/crypto/blake3.hpp"

namespace {

using vael::crypto::Bytes;

constexpr std::size_t k32MiB = std::size_t{32} << 20;

const Bytes& input() {
  static const Bytes data = [] {
    Bytes b(k32MiB);
    std::mt19937_64 rng(1);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return data;
}

const std::filesystem::path& input_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("vael_bench_blake3_" + std::to_string(getpid()));
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input().data()), static_cast<std::streamsize>(input().size()));
    return p;
  }();
  return path;
}

void BM_Blake3(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  vael::crypto::ByteView view(input().data(), len);
  for (auto _ : state) benchmark::DoNotOptimize(vael::crypto::blake3(view));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_Blake3)->Arg(1 << 10)->Arg(64 << 10)->Arg(k32MiB);

// The peer: one b3sum process per iteration over the 32 MiB file (kept in the
// page cache by the first run); process start is about a millisecond of it.
void BM_B3sumSingleThread(benchmark::State& state) {
  std::string cmd = "b3sum --num-threads 1 --no-names '" + input_file().string() + "'";
  for (auto _ : state) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot run b3sum");
      return;
    }
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
    }
    if (pclose(pipe) != 0) {
      state.SkipWithError("b3sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k32MiB));
}
BENCHMARK(BM_B3sumSingleThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vael::bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(input_file(), ec);

  auto ours = reporter.rates.find("BM_Blake3/" + std::to_string(k32MiB));
  auto peer = reporter.rates.find("BM_B3sumSingleThread/real_time");
  if (ours != reporter.rates.end() && peer != reporter.rates.end() && peer->second > 0) {
    std::printf("\nBLAKE3 32 MiB: vael %.0f MiB/s, b3sum --num-threads 1 %.0f MiB/s, ratio vael/b3sum %.2f\n",
                ours->second / (1 << 20), peer->second / (1 << 20), ours->second / peer->second);
  }
  return 0;
}
