// Saving and loading one note's snapshot through the note store (per-note
// lock, generation check, envelope, one durable write transaction; read
// transaction, copy out, open), with and without a storage key, beside a bare
// database commit and read of a value of the same size on the same kind of
// file in the same run. Commits sync, so rates are of wall time. The ratios
// are printed last.
//
// The snapshot is opaque bytes here: the sizes stand for short, long and very
// long edit histories of one note.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench/rate_reporter.hpp"
#include "core/src/store/mod/note_store.hpp"
#include "db/db.hpp"
#include "platform/log/log.hpp"

namespace {

using vael::core::Bytes;
using vael::core::ByteView;
using vael::core::NoteId;

constexpr std::size_t kSizes[] = {std::size_t{16} << 10, std::size_t{256} << 10, std::size_t{4} << 20};

Bytes snapshot_bytes(std::size_t len) {
  static const Bytes data = [] {
    Bytes b(kSizes[2]);
    std::mt19937_64 rng(11);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    b[0] = 'V';  // a document blob never begins with the envelope marker
    return b;
  }();
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
}

// A document whose generation is already set, so a save goes straight to the write.
class BenchNote final : public vael::core::StoredNote {
 public:
  BenchNote(NoteId id, Bytes snapshot) : id_(id), snapshot_(std::move(snapshot)) {}
  NoteId note_id() const override { return id_; }
  std::int64_t generation() const override { return 1; }
  void assign_generation(std::int64_t) override {}
  vael::Result<Bytes> export_snapshot() override { return snapshot_; }

 private:
  NoteId id_;
  Bytes snapshot_;
};

struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    char tmpl[] = "/tmp/vael_bench_store_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

NoteId bench_id() {
  NoteId id;
  id.bytes.fill(0x42);
  return id;
}

vael::core::NoteStore open_store(const BenchDir& dir, bool keyed) {
  vael::core::CipherCell cell;
  if (keyed) {
    vael::core::StorageKey key;
    key.bytes.fill(9);
    cell.set(vael::core::StoreCipher(key));
  }
  return vael::core::NoteStore::open(dir.path, cell).value();
}

void BM_SaveNote(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  auto store = open_store(dir, state.range(1) != 0);
  BenchNote note(bench_id(), snapshot_bytes(len));
  for (auto _ : state) {
    auto guard = store.lock_note(note.note_id());
    if (!store.save_note(note, guard)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_SaveNote)->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2]}, {0, 1}})->ArgNames({"bytes", "key"})->UseRealTime();

void BM_LoadNote(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  auto store = open_store(dir, state.range(1) != 0);
  BenchNote note(bench_id(), snapshot_bytes(len));
  {
    auto guard = store.lock_note(note.note_id());
    if (!store.save_note(note, guard)) state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    auto snapshot = store.load_snapshot(note.note_id());
    if (!snapshot || !*snapshot) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_LoadNote)->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2]}, {0, 1}})->ArgNames({"bytes", "key"})->UseRealTime();

// The peer: the database alone, one commit of the same bytes under the same key.
const vael::db::TableSpec kTable{"notes", vael::db::TableSpec::Key::Bytes};

void BM_BareCommit(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  auto database = vael::db::Database::create((dir.path / "bare.nesk").string()).value();
  const Bytes value = snapshot_bytes(len);
  const auto id = bench_id();
  for (auto _ : state) {
    auto txn = database->begin_write();
    if (!txn) state.SkipWithError("begin failed");
    {
      auto table = (*txn)->open_table(kTable);
      if (!table || !table->insert(id.bytes, value)) state.SkipWithError("insert failed");
    }
    if (!(*txn)->commit()) state.SkipWithError("commit failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_BareCommit)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->ArgNames({"bytes"})->UseRealTime();

void BM_BareRead(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  auto database = vael::db::Database::create((dir.path / "bare.nesk").string()).value();
  const auto id = bench_id();
  {
    auto txn = database->begin_write().value();
    {
      auto table = txn->open_table(kTable).value();
      if (!table.insert(id.bytes, snapshot_bytes(len))) state.SkipWithError("insert failed");
    }
    if (!txn->commit()) state.SkipWithError("commit failed");
  }
  for (auto _ : state) {
    auto txn = database->begin_read();
    if (!txn) state.SkipWithError("begin failed");
    auto table = txn->open_table(kTable);
    if (!table) state.SkipWithError("open failed");
    auto found = table->get(id.bytes);
    if (!found || !*found) state.SkipWithError("get failed");
    auto v = (*found)->value();
    Bytes copy(v.begin(), v.end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_BareRead)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->ArgNames({"bytes"})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vael::log::install(vael::log::Filter::parse("warn").value_or(vael::log::Filter::default_filter()), false);
  auto rates = vael::bench::run_benchmarks(argc, argv);
  if (!rates) return 1;

  std::printf("\n");
  for (auto [op, peer] : {std::pair{"SaveNote", "BareCommit"}, std::pair{"LoadNote", "BareRead"}}) {
    for (std::size_t len : kSizes) {
      auto bare = rates->find(std::string("BM_") + peer + "/bytes:" + std::to_string(len) + "/real_time");
      for (int key : {0, 1}) {
        auto ours = rates->find(std::string("BM_") + op + "/bytes:" + std::to_string(len) + "/key:" +
                                        std::to_string(key) + "/real_time");
        if (ours == rates->end() || bare == rates->end() || ours->second <= 0) continue;
        std::printf("%s %zu KiB %s: store %.1f MiB/s, bare database %.1f MiB/s, time ratio store/bare %.2f\n", op,
                    len >> 10, key ? "with key" : "without key", ours->second / (1 << 20), bare->second / (1 << 20),
                    bare->second / ours->second);
      }
    }
  }
  return 0;
}
