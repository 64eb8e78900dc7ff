// Saving and loading one note through the note store (per-note lock,
// generation check, snapshot export, envelope, one durable write
// transaction; read transaction, copy out, open, document import), with and
// without a storage key, for notes with 1,000, 10,000 and 100,000 operations
// of history, beside a bare database commit and read of a value as long as
// that note's snapshot, on the same kind of file in the same run. Commits
// sync, so rates are of wall time. The ratios are printed last.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "bench/rate_reporter.hpp"
#include "core/note/note_doc.hpp"
#include "core/store/notes/note_store.hpp"
#include "db/db.hpp"
#include "platform/log/log.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using vael::core::Bytes;
using vael::core::NoteDoc;
using vael::core::NoteId;

constexpr std::int64_t kOps[] = {1000, 10000, 100000};

NoteId bench_id() {
  NoteId id;
  id.bytes.fill(0x42);
  return id;
}

// A note typed the way people type: runs of characters at a moving caret,
// some backspaces, a commit every few dozen operations. Its generation is
// set, so a save goes straight to the export and the write.
Bytes history_snapshot(std::int64_t ops) {
  static std::map<std::int64_t, Bytes> made;
  if (auto it = made.find(ops); it != made.end()) return it->second;
  auto doc = NoteDoc::new_note(bench_id(), "bench").value();
  doc.set_device_peer(7);
  doc.assign_generation(1);
  auto body = doc.doc().get_text("body");
  std::mt19937_64 rng(5);
  std::uint64_t caret = 0;
  std::int64_t done = 0;
  while (done < ops) {
    const std::uint64_t len = body.len_unicode();
    if (rng() % 8 == 0) caret = len ? rng() % (len + 1) : 0;
    if (caret > 0 && rng() % 6 == 0) {
      (void)body.remove(caret - 1, 1, vael::crdt::PosType::Unicode);
      --caret;
    } else {
      static constexpr char kLetters[] = "etaoin shrdlu";
      (void)body.insert(caret, std::string(1, kLetters[rng() % 13]), vael::crdt::PosType::Unicode);
      ++caret;
    }
    if (++done % 40 == 0) doc.doc().commit();
  }
  return made[ops] = doc.export_snapshot().value();
}

struct BenchDir : vael::testing::TempDir {
  BenchDir() : TempDir("vael_bench_store") {}
};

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
  const Bytes snapshot = history_snapshot(state.range(0));
  BenchDir dir;
  auto store = open_store(dir, state.range(1) != 0);
  auto note = NoteDoc::from_snapshot(bench_id(), snapshot).value();
  for (auto _ : state) {
    auto guard = store.lock_note(note.id());
    if (!store.save_note(note, guard)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
}
BENCHMARK(BM_SaveNote)->ArgsProduct({{kOps[0], kOps[1], kOps[2]}, {0, 1}})->ArgNames({"ops", "key"})->UseRealTime();

void BM_LoadNote(benchmark::State& state) {
  const Bytes snapshot = history_snapshot(state.range(0));
  BenchDir dir;
  auto store = open_store(dir, state.range(1) != 0);
  {
    auto note = NoteDoc::from_snapshot(bench_id(), snapshot).value();
    auto guard = store.lock_note(note.id());
    if (!store.save_note(note, guard)) state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    auto note = store.load_note(bench_id());
    if (!note || !*note) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(note);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
}
BENCHMARK(BM_LoadNote)->ArgsProduct({{kOps[0], kOps[1], kOps[2]}, {0, 1}})->ArgNames({"ops", "key"})->UseRealTime();

// The peer: the database alone, one commit of the same bytes under the same key.
const vael::db::TableSpec kTable{"notes", vael::db::TableSpec::Key::Bytes};

void BM_BareCommit(benchmark::State& state) {
  const Bytes value = history_snapshot(state.range(0));
  const auto len = value.size();
  BenchDir dir;
  auto database = vael::db::Database::create((dir.path / "bare.nesk").string()).value();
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
BENCHMARK(BM_BareCommit)->Arg(kOps[0])->Arg(kOps[1])->Arg(kOps[2])->ArgNames({"ops"})->UseRealTime();

void BM_BareRead(benchmark::State& state) {
  const Bytes value = history_snapshot(state.range(0));
  const auto len = value.size();
  BenchDir dir;
  auto database = vael::db::Database::create((dir.path / "bare.nesk").string()).value();
  const auto id = bench_id();
  {
    auto txn = database->begin_write().value();
    {
      auto table = txn->open_table(kTable).value();
      if (!table.insert(id.bytes, value)) state.SkipWithError("insert failed");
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
BENCHMARK(BM_BareRead)->Arg(kOps[0])->Arg(kOps[1])->Arg(kOps[2])->ArgNames({"ops"})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vael::log::install(vael::log::Filter::parse("warn").value_or(vael::log::Filter::default_filter()), false);
  auto rates = vael::bench::run_benchmarks(argc, argv);
  if (!rates) return 1;

  std::printf("\n");
  for (auto [op, peer] : {std::pair{"SaveNote", "BareCommit"}, std::pair{"LoadNote", "BareRead"}}) {
    for (std::int64_t ops : kOps) {
      const auto len = history_snapshot(ops).size();
      auto bare = rates->find(std::string("BM_") + peer + "/ops:" + std::to_string(ops) + "/real_time");
      for (int key : {0, 1}) {
        auto ours = rates->find(std::string("BM_") + op + "/ops:" + std::to_string(ops) + "/key:" +
                                std::to_string(key) + "/real_time");
        if (ours == rates->end() || bare == rates->end() || ours->second <= 0) continue;
        const double ours_us = 1e6 * double(len) / ours->second, bare_us = 1e6 * double(len) / bare->second;
        std::printf("%s %lld ops (snapshot %zu bytes) %s: store %.0f us, bare database %.0f us, time ratio store/bare %.2f\n",
                    op, static_cast<long long>(ops), len, key ? "with key" : "without key", ours_us, bare_us,
                    ours_us / bare_us);
      }
    }
  }
  return 0;
}
