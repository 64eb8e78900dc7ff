// Column codec throughput, block-store lookups over 1 to 4 tables, and
// incremental export cost against the number of changed keys.

#include <benchmark/benchmark.h>

#include <random>

#include "crdt/columnar/column_set.hpp"
#include "crdt/columnar/delta_of_delta.hpp"
#include "crdt/kv_store/mem_kv_store.hpp"

namespace vael::crdt {
namespace {

// Elements in each codec benchmark's input; the decoders that take a count are given this same
// number.
constexpr std::size_t kValues = 1 << 16;

// Builds runs of equal values for the run-length codecs. Each element has a 1 in 8 chance of
// redrawing cur from 0 to 15, so runs average a little over 8. The fixed seed makes the encode and
// decode benchmarks see the same input.
std::vector<std::uint32_t> small_codes() {
  std::mt19937 rng(1);
  std::vector<std::uint32_t> v(kValues);
  std::uint32_t cur = 0;
  for (auto& x : v) {
    if (rng() % 8 == 0) cur = rng() % 16;
    x = cur;
  }
  return v;
}

// Strictly increasing values: the step is 1, except that about one element in 16 adds a further 0
// to 99. The differences are therefore mostly runs of 1, broken by odd jumps.
std::vector<std::uint64_t> counters() {
  std::mt19937 rng(2);
  std::vector<std::uint64_t> v(kValues);
  std::uint64_t c = 1000;
  for (auto& x : v) x = (c += 1 + (rng() % 16 == 0 ? rng() % 100 : 0));
  return v;
}

// Steps of 1 to 3 keep the values increasing, while the change between neighbouring steps stays
// within -2 to 2.
std::vector<std::int64_t> timestamps() {
  std::mt19937 rng(3);
  std::vector<std::int64_t> v(kValues);
  std::int64_t t = 1700000000;
  for (auto& x : v) x = (t += 1 + std::int64_t(rng() % 3));
  return v;
}

// Throughput is counted over the decoded values' memory size.
void BM_RleEncode(benchmark::State& s) {
  auto v = small_codes();
  for (auto _ : s) benchmark::DoNotOptimize(encode_rle<std::uint32_t>(v));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * sizeof(v[0])));
}
void BM_RleDecode(benchmark::State& s) {
  auto v = small_codes();
  auto b = encode_rle<std::uint32_t>(v);
  for (auto _ : s) benchmark::DoNotOptimize(decode_rle_values<std::uint32_t>(b, kValues));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * sizeof(v[0])));
}
void BM_BoolRleEncode(benchmark::State& s) {
  auto codes = small_codes();
  // A plain bool array, because std::vector<bool> packs its bits and has no contiguous bools to
  // pass as a span.
  std::unique_ptr<bool[]> v(new bool[kValues]);
  // The low bit flips on only about half of the redraws, so these runs average about 16, twice
  // those of the codes.
  for (std::size_t i = 0; i < kValues; ++i) v[i] = codes[i] & 1;
  for (auto _ : s) benchmark::DoNotOptimize(encode_bool_rle({v.get(), kValues}));
  s.SetBytesProcessed(std::int64_t(s.iterations() * kValues));
}
void BM_BoolRleDecode(benchmark::State& s) {
  auto codes = small_codes();
  std::unique_ptr<bool[]> v(new bool[kValues]);
  for (std::size_t i = 0; i < kValues; ++i) v[i] = codes[i] & 1;
  auto b = encode_bool_rle({v.get(), kValues});
  for (auto _ : s) benchmark::DoNotOptimize(decode_bool_rle_values(b, kValues));
  s.SetBytesProcessed(std::int64_t(s.iterations() * kValues));
}
void BM_DeltaRleEncode(benchmark::State& s) {
  auto v = counters();
  for (auto _ : s) benchmark::DoNotOptimize(encode_delta_rle<std::uint64_t>(v));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * 8));
}
void BM_DeltaRleDecode(benchmark::State& s) {
  auto v = counters();
  auto b = encode_delta_rle<std::uint64_t>(v);
  for (auto _ : s) benchmark::DoNotOptimize(decode_delta_rle_values<std::uint64_t>(b, kValues));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * 8));
}
void BM_DeltaOfDeltaEncode(benchmark::State& s) {
  auto v = timestamps();
  for (auto _ : s) benchmark::DoNotOptimize(encode_delta_of_delta(v));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * 8));
}
void BM_DeltaOfDeltaDecode(benchmark::State& s) {
  auto v = timestamps();
  // Encoded and unwrapped before the loop, so only decoding is timed.
  auto b = encode_delta_of_delta(v).value();
  for (auto _ : s) benchmark::DoNotOptimize(decode_delta_of_delta_column<std::int64_t>(b, v.size()));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * 8));
}
void BM_PlainU64Encode(benchmark::State& s) {
  // The same input as the delta-RLE benchmarks, so their rates compare directly.
  auto v = counters();
  for (auto _ : s) benchmark::DoNotOptimize(encode_plain_u64_values(v));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * 8));
}
void BM_PlainU64Decode(benchmark::State& s) {
  auto v = counters();
  auto b = encode_plain_u64_values(v);
  for (auto _ : s) benchmark::DoNotOptimize(decode_plain_u64_values(b));
  s.SetBytesProcessed(std::int64_t(s.iterations() * v.size() * 8));
}
BENCHMARK(BM_RleEncode);
BENCHMARK(BM_RleDecode);
BENCHMARK(BM_BoolRleEncode);
BENCHMARK(BM_BoolRleDecode);
BENCHMARK(BM_DeltaRleEncode);
BENCHMARK(BM_DeltaRleDecode);
BENCHMARK(BM_DeltaOfDeltaEncode);
BENCHMARK(BM_DeltaOfDeltaDecode);
BENCHMARK(BM_PlainU64Encode);
BENCHMARK(BM_PlainU64Decode);

// Zero padding makes byte order follow numeric order: 42 gives "change/0000000042", 17 bytes
// without the terminator. The buffer has room for indexes of up to 16 digits.
SharedBytes key_of(std::size_t i) {
  char b[24];
  int n = std::snprintf(b, sizeof b, "change/%010zu", i);
  return SharedBytes::copy_of({reinterpret_cast<const std::uint8_t*>(b), std::size_t(n)});
}

SharedBytes value_of(std::size_t i) {
  std::vector<std::uint8_t> v(64);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = std::uint8_t((i * 31 + j * 7) % 251);
  return SharedBytes(std::move(v));
}

// Encodes n keys starting at first and step apart: (1, 3, 4) gives keys 1, 5 and 9. Values follow
// the position i, not the key's index.
SharedBytes table_bytes(std::size_t first, std::size_t n, std::size_t step) {
  auto s = MemKvStore::with_defaults();
  for (std::size_t i = 0; i < n; ++i) s->set(key_of(first + i * step).span(), value_of(i));
  return s->export_all().value();
}

// Lookups of present keys with the store's data spread over 1 to 4 tables,
// the newest table holding a quarter of the keys.
void BM_KvGet(benchmark::State& s) {
  const std::size_t tables = std::size_t(s.range(0));
  const std::size_t n = 20000;
  auto store = MemKvStore::with_defaults();
  // Table t takes keys t, t + tables, and so on, so the tables interleave over nearly the same key
  // range. The division rounds down: 3 tables get 6,666 keys each, covering 0 to 19,997.
  for (std::size_t t = 0; t < tables; ++t) (void)store->import_all(table_bytes(t, n / tables, tables));
  std::mt19937 rng(5);
  std::size_t found = 0;
  for (auto _ : s) {
    // Drawing and formatting the key is part of the measured time.
    auto v = store->get(key_of(rng() % n).span());
    found += v.has_value();
    benchmark::DoNotOptimize(v);
  }
  s.counters["found"] = double(found) / double(s.iterations());
}
BENCHMARK(BM_KvGet)->DenseRange(1, 4);

// Export of a one-table store after `changed` writes: the cost follows the
// blocks those writes fall into, not the store's size.
void BM_KvExportChanged(benchmark::State& s) {
  const std::size_t n = std::size_t(s.range(0));
  const std::size_t changed = std::size_t(s.range(1));
  auto store = MemKvStore::with_defaults();
  (void)store->import_all(table_bytes(0, n, 1));
  (void)store->export_all();
  std::mt19937 rng(9);
  // Read once before the writes, to set the number of changed keys against the table's size in
  // blocks.
  std::size_t blocks = store->tables()[0].block_count();
  for (auto _ : s) {
    s.PauseTiming();
    // Indexes stay below n, so writes replace existing keys and the store gains none. Draws may
    // repeat, so changed is an upper limit on distinct keys. The store carries over between
    // iterations.
    for (std::size_t i = 0; i < changed; ++i) store->set(key_of(rng() % n).span(), value_of(rng()));
    s.ResumeTiming();
    benchmark::DoNotOptimize(store->export_all());
  }
  s.counters["blocks"] = double(blocks);
}
BENCHMARK(BM_KvExportChanged)
    ->ArgsProduct({{10000, 100000}, {1, 10, 100}})
    ->Unit(benchmark::kMicrosecond);

// The same stores re-encoded whole, for comparison (two tables force the
// full merge).
void BM_KvExportFull(benchmark::State& s) {
  const std::size_t n = std::size_t(s.range(0));
  auto bytes = table_bytes(0, n, 1);
  // One key at index n, just past the last key of the main table.
  auto extra = table_bytes(n, 1, 1);
  for (auto _ : s) {
    s.PauseTiming();
    // Rebuilt untimed for each iteration, so every export starts from two imported tables. Its
    // destructor runs after timing resumes and is counted.
    auto store = MemKvStore::with_defaults();
    (void)store->import_all(bytes);
    (void)store->import_all(extra);
    s.ResumeTiming();
    benchmark::DoNotOptimize(store->export_all());
  }
}
BENCHMARK(BM_KvExportFull)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
