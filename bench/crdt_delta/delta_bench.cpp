// Delta ropes and the text diff: composing two long text deltas (ns per
// item of the later delta), building a delta by pushes (ns per push), and
// the text diff of a saved note body (ns per character of both texts) for
// one edit in a long body, small texts searched as a whole, and unrelated
// texts, the worst case. No packaged library computes these deltas, so
// there is no peer to run beside them.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "crdt/delta/delta_compose.hpp"
#include "crdt/delta/text_diff.hpp"

namespace vael::crdt {
namespace {

using TItem = TextDeltaKind::Elem;

// A delta of n items over a text: keeps, inserts (slices of one buffer,
// so neighbours never touch) and deletions in a fixed random mix.
TextDeltaRope make_delta(std::mt19937& rng, std::size_t n, std::int64_t text_len, AppendOnlyBytes& buf) {
  TextDeltaRope t;
  std::int64_t left = text_len;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t k = 1 + std::int64_t(rng() % 4);
    switch (i % 3) {
      case 0:
        t.push(TItem{TItem::Retain{std::min(k, std::max<std::int64_t>(left, 1)), nullptr}});
        left -= k;
        break;
      case 1: {
        buf.push_str("-");  // keeps consecutive inserts apart
        t.push(TItem{TItem::Replace{TextDeltaValue::from_slice(StringSlice::shared(buf.push_str("abc"))), nullptr, 0}});
        break;
      }
      default:
        t.push(TextDeltaKind::delete_only(k));
        left -= k;
        break;
    }
  }
  return t;
}

void BM_Compose10k(benchmark::State& state) {
  AppendOnlyBytes buf;
  std::mt19937 rng(1);
  TextDeltaRope a = make_delta(rng, 10000, 30000, buf);
  TextDeltaRope b = make_delta(rng, 10000, a.root_cache().data_len, buf);
  for (auto _ : state) {
    state.PauseTiming();
    TextDeltaRope work = clone_rope(a);
    state.ResumeTiming();
    compose(work, b);
    benchmark::DoNotOptimize(work.root_cache());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_Compose10k)->Unit(benchmark::kMicrosecond);

void BM_Push100k(benchmark::State& state) {
  AppendOnlyBytes buf;
  std::vector<BytesSlice> pieces;
  for (int i = 0; i < 50000; ++i) {
    buf.push_str("-");
    pieces.push_back(buf.push_str("xy"));
  }
  for (auto _ : state) {
    TextDeltaRope t;
    for (int i = 0; i < 100000; ++i) {
      if (i % 2) {
        t.push(TItem{TItem::Replace{TextDeltaValue::from_slice(StringSlice::shared(pieces[std::size_t(i / 2)])), nullptr, 0}});
      } else {
        t.push(TItem{TItem::Retain{3, nullptr}});
      }
    }
    benchmark::DoNotOptimize(t.root_cache());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_Push100k)->Unit(benchmark::kMillisecond);

// Takes the edits and drops them: the diff alone is measured.
class NullText : public TextEditTarget {
 public:
  void insert(std::uint64_t pos, std::string_view text) override { edits += pos + text.size(); }
  void remove(std::uint64_t pos, std::uint64_t len) override { edits += pos + len; }
  std::uint64_t edits = 0;
};

std::string random_text(std::mt19937& rng, std::size_t n, const char* alphabet) {
  std::string s;
  std::size_t k = std::char_traits<char>::length(alphabet);
  for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % k];
  return s;
}

void run_diff(benchmark::State& state, const std::string& old_text, const std::string& new_text, bool refine) {
  for (auto _ : state) {
    NullText t;
    auto r = update_text(t, old_text, new_text, UpdateOptions{std::nullopt, refine});
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(t.edits);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(old_text.size() + new_text.size()));
}

void BM_DiffBodyOneEdit(benchmark::State& state) {
  std::mt19937 rng(2);
  std::string old_text = random_text(rng, 100 * 1024, "abcdefghij klmnopqrstuvwxyz\n");
  std::string new_text = old_text;
  new_text.replace(new_text.size() / 2, 40, "a freshly typed sentence.");
  run_diff(state, old_text, new_text, true);
}
BENCHMARK(BM_DiffBodyOneEdit)->Unit(benchmark::kMicrosecond);

void BM_DiffSmallGrouped(benchmark::State& state) {
  std::mt19937 rng(3);
  std::string old_text = random_text(rng, 100, "abcdefgh ");
  std::string new_text = old_text;
  for (int k = 0; k < 8; ++k) new_text[rng() % new_text.size()] = 'Z';
  run_diff(state, old_text, new_text, true);
}
BENCHMARK(BM_DiffSmallGrouped)->Unit(benchmark::kMicrosecond);

void BM_DiffUnrelated10k(benchmark::State& state) {
  std::mt19937 rng(4);
  std::string old_text = random_text(rng, 10000, "abcdefghijklmnopqrstuvwxyz");
  std::string new_text = random_text(rng, 10000, "abcdefghijklmnopqrstuvwxyz");
  run_diff(state, old_text, new_text, true);
}
BENCHMARK(BM_DiffUnrelated10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vael::crdt

BENCHMARK_MAIN();
