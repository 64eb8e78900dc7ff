// Random and mutated table bytes into the reader, the block decoder, the
// iterators and the store's imports: an error or a value, never a crash.

#include <gtest/gtest.h>

#include <random>

#include "crdt/kv_store/mem_kv_store.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// No result is checked here: an input passes when each call returns. Imports that fail and
// iterators that stop early are both fine.
void exercise(const Bytes& in) {
  // With check off, bytes that the check would refuse can still get as far as the iterators and
  // the store.
  for (bool check : {true, false}) {
    auto t = SsTable::import_all(SharedBytes(in), check);
    if (!t) continue;
    auto it = SsTableIter::new_scan(*t, Bound::unbounded(), Bound::unbounded());
    // The cap of 2000 steps ends the walk even if damaged bytes make an iterator go round without
    // end.
    for (int i = 0; i < 2000 && it.next(); ++i) {
    }
    // For the sample tables these bounds take in the "key…" entries and leave out "zlarge", so the
    // backward walk has to begin before the last entry.
    auto back = SsTableIter::new_scan(*t, Bound::excluded(SharedBytes::from_text("b")),
                                      Bound::included(SharedBytes::from_text("x")));
    for (int i = 0; i < 2000 && back.next_back(); ++i) {
    }
    (void)t->get(SharedBytes::from_text("key0010").span());
    (void)t->contains_key(SharedBytes::from_text("a").span());
    // The store folds the damaged table into a new one without crashing.
    auto store = MemKvStore::with_defaults();
    // The sample tables hold key0005 too, so the import meets a key that the store already has.
    store->set(SharedBytes::from_text("key0005").span(), SharedBytes::from_text("m"));
    (void)store->import_all(SharedBytes(in));
    (void)store->export_all();
  }
  (void)decode_block(SharedBytes(in), false, CompressionType::None, SharedBytes::from_text("k"));
  (void)decode_block(SharedBytes(in), false, CompressionType::LZ4, SharedBytes::from_text("k"));
  (void)decode_block(SharedBytes(in), true, CompressionType::LZ4, SharedBytes::from_text("k"));
}

// Forty entries with values of 20 to 26 bytes cannot fit one block of 256, so the seed table has
// several blocks. The zero-padded numbers keep byte order equal to number order.
Bytes sample_table(CompressionType c, int n) {
  auto s = std::make_unique<MemKvStore>(256, c, false);
  for (int i = 0; i < n; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "key%04d", i);
    s->set(SharedBytes::from_text(k).span(), SharedBytes(Bytes(20 + i % 7, std::uint8_t(i % 3))));
  }
  // The value is longer than the block size, and the key sorts after the "key…" ones.
  s->set(SharedBytes::from_text("zlarge").span(), SharedBytes(Bytes(700, 1)));
  auto b = s->export_all().value();
  return Bytes(b.span().begin(), b.span().end());
}

TEST(TableFuzz, RandomBytes) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    Bytes in(rng() % 80);
    for (auto& b : in) b = std::uint8_t(rng());
    // About half of the inputs that are long enough get the five leading bytes of a real table, to
    // get past a test of the header.
    if (in.size() >= 5 && rng() % 2) {
      in[0] = 'R', in[1] = 'U', in[2] = 'V', in[3] = 'O', in[4] = 0;
    }
    exercise(in);
  }
}

TEST(TableFuzz, MutatedTables) {
  std::mt19937_64 rng(7);
  for (auto c : {CompressionType::None, CompressionType::LZ4}) {
    Bytes seed = sample_table(c, 40);
    for (int i = 0; i < 400; ++i) {
      Bytes in = seed;
      int edits = 1 + int(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // The remainder is defined because the buffer never becomes empty: a cut at 0 still leaves
        // one byte. Later edits work on the already shortened bytes.
        std::size_t at = rng() % in.size();
        switch (rng() % 3) {
          case 0: in[at] ^= std::uint8_t(1u << (rng() % 8)); break;
          case 1: in[at] = std::uint8_t(rng()); break;
          case 2: in.resize(std::max<std::size_t>(at, 1)); break;
        }
      }
      exercise(in);
    }
  }
}

}  // namespace
}  // namespace vael::crdt
