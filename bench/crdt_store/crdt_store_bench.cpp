// The container store on a note-sized document state of 1,000 containers:
// load and re-export without edits (with the load check on and off), one
// map-key read after a load, a flush after one edit, and decode throughput
// per container kind. Bytes allocated are counted by replacing the global
// allocator, so "alloc_bytes" is what a load and re-export copies and
// builds. No packaged program reads these formats, so there is no peer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include "crdt/kv_store/mem_kv_store.hpp"
#include "crdt/state/container_store/container_store.hpp"
#include "crdt/state/container_store/kv_locked.hpp"

namespace {
// Running total of bytes requested. Frees never lower it, so the difference of two readings is
// bytes allocated, not memory still held. Relaxed order is enough because the count guards no
// other data.
std::atomic<std::uint64_t> g_alloc_bytes{0};
}  // namespace

// GCC 12 pairs the replaced operator new with free, though this operator new is malloc (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new must not return null on success, so a zero-byte
  // request asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc above, so both the plain and the sized form have to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vael::crdt {
namespace {

using K = ContainerType::Kind;

struct Doc {
  SharedBytes snapshot;
  ContainerID map_id;  // a map with 20 keys
};

AppendOnlyBytes& text_buf() {
  static AppendOnlyBytes b;
  return b;
}

// Puts made-up content into a state according to its kind, in amounts that grow with scale, except
// that a counter gets one number. The draws come from the caller's generator, so a fixed seed and
// the same order of calls repeat the content.
void fill(ContainerState& s, std::mt19937_64& g, std::size_t scale) {
  switch (s.tag()) {
    case ContainerState::Tag::Map:
      for (std::size_t i = 0; i < 20 * scale; ++i)
        s.as<MapState>()->insert(InternalString("key" + std::to_string(i)),
                                 MapValue{RuvoValue::from_string("value " + std::to_string(g() % 1000)),
                                          Lamport(i + 1), g() % 3 + 1});
      break;
    case ContainerState::Tag::List:
      for (std::size_t i = 0; i < 30 * scale; ++i)
        s.as<ListState>()->insert(i, RuvoValue::from_i64(std::int64_t(g() % 100000)), IdFull{1, Lamport(i), Counter(i)});
      break;
    case ContainerState::Tag::MovableList: {
      auto* m = s.as<MovableListState>();
      for (std::size_t i = 0; i < 30 * scale; ++i) {
        IdFull place{2, Lamport(i), Counter(i)};
        // Every fifth place is pushed without an element: at scale 1, 30 places hold 24 elements.
        if (i % 5 == 4)
          m->push_decoded_item(place, std::nullopt);
        else
          m->push_decoded_item(place, MovableListState::DecodedElement{place.idlp(), RuvoValue::from_i64(1), place.idlp()});
      }
      break;
    }
    case ContainerState::Tag::Richtext: {
      auto& rs = s.as<RichtextContainerState>()->state();
      for (std::size_t i = 0; i < 8 * scale; ++i) {
        std::string word = "word" + std::to_string(g() % 1000) + " ";
        // Each word goes to the end. Ids step by 16 while a word has at most 8 characters, as in
        // "word999 ", so the id ranges of two words do not overlap.
        rs.insert_at_entity_index(rs.len(PosType::Entity), text_buf().push_str(word),
                                  IdFull{g() % 3 + 1, Lamport(i * 16), Counter(i * 16)});
      }
      break;
    }
    case ContainerState::Tag::Tree: {
      auto* t = s.as<TreeState>();
      for (std::size_t i = 0; i < 10 * scale; ++i) {
        // The first three nodes sit under the root; a later one draws its parent from nodes 0 to i
        // - 1, which were moved in before it, so no cycle can form.
        TreeParentId parent = i < 3 ? TreeParentId::root() : TreeParentId::node(TreeID{3, Counter(g() % i)});
        (void)t->move_node(TreeID{3, Counter(i)}, parent, IdFull{3, Lamport(i), Counter(i)},
                           FractionalIndex::from_vec({std::uint8_t(0x80 + i % 100), std::uint8_t(g())}), true);
      }
      break;
    }
    case ContainerState::Tag::Counter: s.as<CounterState>()->value = double(g() % 100); break;
    case ContainerState::Tag::Unknown: break;
  }
}

// 1,000 root containers, kinds in turn.
const Doc& doc() {
  // Built on the first call and shared by later ones; the benchmarks call it before their loops,
  // which keeps the building out of the timing.
  static const Doc d = [] {
    std::mt19937_64 g(1);
    SharedArena arena;
    ContainerStore s(arena);
    const K kinds[] = {K::Map, K::Text, K::List, K::MovableList, K::Tree, K::Counter};
    Doc out;
    for (int i = 0; i < 1000; ++i) {
      // Kinds repeat every six containers, so container 0 is a map and supplies map_id. Of the
      // 1,000, the first four kinds get 167 each and the last two 166.
      ContainerID id = ContainerID::root(InternalString("c" + std::to_string(i)), kinds[i % 6]);
      if (i == 0) out.map_id = id;
      fill(s.get_or_create_state_mut(s.get_or_create_wrapper(id)), g, 1);
    }
    // The flush has to come before the export, which reads the key-value store and not the live
    // states.
    s.flush_and_encode();
    out.snapshot = export_locked(s.kv());
    return out;
  }();
  return d;
}

void BM_LoadAndReexport(benchmark::State& state) {
  const LoadCheck check = state.range(0) ? LoadCheck::On : LoadCheck::Off;
  const Doc& d = doc();
  std::uint64_t allocated = 0;
  std::size_t out_bytes = 0;
  bool identical = true;
  for (auto _ : state) {
    // Read before the arena and store are built, so their allocations count too; the difference is
    // taken before the comparison stores below exist.
    const std::uint64_t before = g_alloc_bytes.load(std::memory_order_relaxed);
    SharedArena arena;
    ContainerStore s(arena);
    if (!s.decode_state_store(d.snapshot, check)) state.SkipWithError("load failed");
    s.flush_and_encode();
    SharedBytes out = export_locked(s.kv());
    allocated += g_alloc_bytes.load(std::memory_order_relaxed) - before;
    out_bytes = out.size();
    benchmark::DoNotOptimize(out);
    if (state.iterations() == 0) {
      SharedArena a2, a3;
      ContainerStore in(a2), back(a3);
      (void)in.decode_state_store(d.snapshot, LoadCheck::Off);
      (void)back.decode_state_store(out, LoadCheck::Off);
      identical = scan_locked(in.kv()) == scan_locked(back.kv());
    }
  }
  state.counters["snapshot_bytes"] = double(d.snapshot.size());
  state.counters["export_bytes"] = double(out_bytes);
  state.counters["alloc_bytes"] = benchmark::Counter(double(allocated), benchmark::Counter::kAvgIterations);
  state.counters["identical"] = identical ? 1 : 0;
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(d.snapshot.size()));
}
BENCHMARK(BM_LoadAndReexport)->Arg(1)->Arg(0)->ArgName("check")->Unit(benchmark::kMicrosecond);

void BM_MapKeyReadAfterLoad(benchmark::State& state) {
  const Doc& d = doc();
  for (auto _ : state) {
    state.PauseTiming();
    SharedArena arena;
    // Held by pointer so that reset can destroy it while timing is paused; a plain local would be
    // destroyed at the end of the body, with the timer running again.
    auto s = std::make_unique<ContainerStore>(arena);
    (void)s->decode_state_store(d.snapshot, LoadCheck::Off);
    const auto idx = arena.register_container(d.map_id);
    state.ResumeTiming();
    benchmark::DoNotOptimize(s->with_map_state(idx, "key7"));
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MapKeyReadAfterLoad)->Unit(benchmark::kMicrosecond);

void BM_FlushAfterOneEdit(benchmark::State& state) {
  const Doc& d = doc();
  std::size_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SharedArena arena;
    auto s = std::make_unique<ContainerStore>(arena);
    (void)s->decode_state_store(d.snapshot, LoadCheck::Off);
    // Done while timing is paused, so that the timed part is the edit and the flush, not the load.
    s->load_all_from_kv();
    const auto idx = arena.register_container(d.map_id);
    state.ResumeTiming();
    // Lamport 999 is above the 8 that fill gave key7, so the edit is newer than the loaded value.
    s->get_or_create_state_mut(idx).as<MapState>()->insert("key7", MapValue{RuvoValue::from_i64(1), 999, 1});
    s->flush_and_encode();
    state.PauseTiming();
    written = get_locked(s->kv(), d.map_id.encode())->size();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["entry_bytes_written"] = double(written);
}
BENCHMARK(BM_FlushAfterOneEdit)->Unit(benchmark::kMicrosecond);

// One larger container of each kind, decoded from its entry.
void BM_DecodeKind(benchmark::State& state) {
  // The benchmark argument is an index into this table, so its five entries must match
  // DenseRange(0, 4) below.
  const K kinds[] = {K::Map, K::List, K::MovableList, K::Text, K::Tree};
  const K kind = kinds[state.range(0)];
  std::mt19937_64 g(2);
  SharedArena arena;
  const auto idx = arena.register_container(ContainerID::root("big", kind));
  ContainerState st = ContainerState::new_empty(idx);
  // Scale 100 gives 2,000 map keys, 3,000 list items or movable-list places, 800 words or 1,000
  // tree nodes.
  fill(st, g, 100);
  SharedBytes entry = ContainerWrapper::new_live(std::move(st), arena).encode();
  for (auto _ : state) {
    auto w = ContainerWrapper::new_from_bytes(entry);
    // Each pass makes a new wrapper from the same entry, so no pass can reuse the state decoded by
    // an earlier one.
    if (!w || !w->decode_state(idx)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(w);
  }
  state.SetLabel(ContainerType(kind).name());
  state.counters["entry_bytes"] = double(entry.size());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(entry.size()));
}
BENCHMARK(BM_DecodeKind)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
