// KvStore semantics, merged scans, export and import.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "crdt/kv_store/mem_kv_store.hpp"

namespace vael::crdt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks a key-value store that lays a mutable memory table over imported tables, mostly by
// comparing its visible content with a literal list or a std::map. Test data enters in two ways:
// direct writes land in memory, while table_of runs pairs through a throwaway store and returns
// its exported bytes for import_all. Reads take memory first, then the newest table, and an empty
// value acts as a deletion. An export that has something to write folds the layers into one table
// and empties memory, so anything needed from the old table must be read before that call.
SharedBytes sb(std::string_view s) { return SharedBytes::from_text(s); }
// The span points into b, so b must outlive its use, as the named key in the swap test does.
std::span<const std::uint8_t> k(const SharedBytes& b) { return b.span(); }
std::string str(const SharedBytes& b) { return std::string(b.view()); }

// Starts from an empty default store: 4096-byte blocks, LZ4, and no markers written on export, the
// settings that the debug test spells out.
struct Store {
  std::unique_ptr<MemKvStore> s = MemKvStore::with_defaults();
  void set(std::string_view key, std::string_view v) { s->set(sb(key).span(), sb(v)); }
  // Absence becomes nullopt and a hit becomes a copied string, so an expectation can name either
  // one directly.
  std::optional<std::string> get(std::string_view key) {
    auto v = s->get(sb(key).span());
    return v ? std::optional(str(*v)) : std::nullopt;
  }
  // Moves the present content into a table (export, then import into a fresh store).
  void push_table() {
    auto bytes = s->export_all().value();
    auto fresh = MemKvStore::with_defaults();
    s = std::move(fresh);
    if (!bytes.empty()) {
      ASSERT_TRUE(s->import_all(bytes).has_value());
    }
  }
};

// The pairs pass through a default store before they are encoded, so a repeated key keeps its last
// value and a pair with an empty value leaves nothing in the table. An empty list gives empty
// bytes, which import_all accepts without adding a table.
SharedBytes table_of(const std::vector<std::pair<std::string, std::string>>& kvs) {
  auto s = MemKvStore::with_defaults();
  for (const auto& [key, v] : kvs) s->set(sb(key).span(), sb(v));
  return s->export_all().value();
}

// Drains one iterator from one end. With back set the pairs come out in descending key order, so a
// caller that compares with an ascending list has to reverse them.
std::vector<std::pair<std::string, std::string>> scan_all(const KvStore& s, const Bound& a = Bound::unbounded(),
                                                          const Bound& b = Bound::unbounded(), bool back = false) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = s.scan(a, b);
  while (auto kv = back ? it->next_back() : it->next()) out.emplace_back(str(kv->first), str(kv->second));
  return out;
}

TEST(KvStore, PointOperations) {
  Store st;
  st.set("k", "v");
  EXPECT_EQ(st.get("k"), "v");
  st.set("k", "w");
  EXPECT_EQ(st.get("k"), "w");

  // Empty key: nothing stored, nothing counted.
  auto size = st.s->size();
  // The size taken above must not move: an empty key is refused by set, contains_key and remove
  // alike, and remove leaves no marker for it, unlike the absent key "nope" further down.
  st.set("", "x");
  EXPECT_EQ(st.s->size(), size);
  EXPECT_FALSE(st.s->contains_key({}));
  EXPECT_EQ(st.s->remove({}), std::nullopt);
  EXPECT_EQ(st.s->size(), size);
  EXPECT_EQ(st.s->len(), 1u);

  // Removing an absent key still records a marker.
  EXPECT_EQ(st.s->remove(sb("nope").span()), std::nullopt);
  EXPECT_EQ(st.s->size(), size + 4);
  // remove hands back the value it displaced. transform converts inside the optional, so a missing
  // value would still compare as nullopt instead of failing in the conversion.
  EXPECT_EQ(st.s->remove(sb("k").span()).transform(str), "w");
  EXPECT_TRUE(st.s->is_empty());
  // Both keys are now markers and still count their own bytes, 1 for "k" and 4 for "nope", while
  // no value bytes are left.
  EXPECT_EQ(st.s->size(), 1u + 4u);
}

TEST(KvStore, DeletionOverTablesAndNewestWins) {
  Store st;
  // Import order decides age: the second table is the newer one, so its "t2" hides "t1". The
  // distinct visible keys are a, k and z, which gives a length of 3 although the two tables hold
  // four entries.
  ASSERT_TRUE(st.s->import_all(table_of({{"a", "old"}, {"k", "t1"}, {"z", "zz"}})).has_value());
  ASSERT_TRUE(st.s->import_all(table_of({{"k", "t2"}})).has_value());
  EXPECT_EQ(st.get("k"), "t2");
  EXPECT_EQ(st.get("a"), "old");
  EXPECT_EQ(st.s->len(), 3u);
  st.set("k", "mem");
  EXPECT_EQ(st.get("k"), "mem");
  auto size = st.s->size();
  // Setting an empty value is a deletion. The table still holds "a" with "old", so memory has to
  // keep a marker for it; simply dropping the key from memory would bring "old" back.
  st.set("a", "");
  EXPECT_EQ(st.get("a"), std::nullopt);
  EXPECT_FALSE(st.s->contains_key(sb("a").span()));
  EXPECT_EQ(st.s->len(), 2u);
  EXPECT_EQ(st.s->size(), size + 1);  // the marker costs its key
}

TEST(KvStore, EmptyValueInTableHidesOlderData) {
  // The third argument keeps markers on export. A default store would write nothing for a store
  // that holds just a marker, and there would be no table to test.
  auto keep = std::make_unique<MemKvStore>(4096, CompressionType::LZ4, true);
  keep->set(sb("k").span(), SharedBytes());
  auto marker_table = keep->export_all().value();
  ASSERT_FALSE(marker_table.empty());
  Store st;
  // The data goes in first and the marker second, so the marker is the newer entry and must stop
  // the lookup instead of letting it fall through to "data".
  ASSERT_TRUE(st.s->import_all(table_of({{"k", "data"}})).has_value());
  ASSERT_TRUE(st.s->import_all(marker_table).has_value());
  EXPECT_EQ(st.get("k"), std::nullopt);
  EXPECT_FALSE(st.s->contains_key(sb("k").span()));
  EXPECT_TRUE(st.s->is_empty());
}

TEST(KvStore, CompareAndSwap) {
  Store st;
  auto key = sb("k");
  // An expected value of nullopt means that the key must be absent, while an empty expected value
  // is a value to match. The key is absent here, so the empty one fails and nullopt succeeds on
  // the next line.
  EXPECT_FALSE(st.s->compare_and_swap(k(key), sb(""), sb("v")));
  EXPECT_TRUE(st.s->compare_and_swap(k(key), std::nullopt, sb("v")));
  EXPECT_FALSE(st.s->compare_and_swap(k(key), std::nullopt, sb("w")));
  EXPECT_FALSE(st.s->compare_and_swap(k(key), sb("x"), sb("w")));
  // The stored value is "v", so this guards against comparing just a common prefix: "vv" begins
  // with "v" but differs in length.
  EXPECT_FALSE(st.s->compare_and_swap(k(key), sb("vv"), sb("w")));
  EXPECT_TRUE(st.s->compare_and_swap(k(key), sb("v"), sb("w")));
  EXPECT_EQ(st.get("k"), "w");
  EXPECT_TRUE(st.s->compare_and_swap(k(key), sb("w"), SharedBytes()));  // a swap to empty deletes
  EXPECT_EQ(st.get("k"), std::nullopt);
  // The key is now a marker, which is held as an empty value, yet it must count as absent: an
  // expected empty value fails here and nullopt succeeds below.
  EXPECT_FALSE(st.s->compare_and_swap(k(key), sb(""), sb("v")));
  EXPECT_TRUE(st.s->compare_and_swap(k(key), std::nullopt, sb("v")));
  auto size = st.s->size();
  EXPECT_FALSE(st.s->compare_and_swap({}, std::nullopt, sb("v")));
  EXPECT_EQ(st.s->size(), size);
}

TEST(KvStore, OnlyMarkersIsEmptyButHasSize) {
  Store st;
  st.s->remove(sb("abc").span());
  st.s->remove(sb("de").span());
  EXPECT_TRUE(st.s->is_empty());
  // Markers cost their key bytes, 3 for "abc" and 2 for "de", even though the store reports itself
  // empty.
  EXPECT_EQ(st.s->size(), 5u);
  EXPECT_TRUE(scan_all(*st.s).empty());
  EXPECT_TRUE(scan_all(*st.s, Bound::unbounded(), Bound::unbounded(), true).empty());
  // Exporting only markers writes nothing and keeps them.
  EXPECT_TRUE(st.s->export_all().value().empty());
  EXPECT_EQ(st.s->mem_table().size(), 2u);
}

TEST(KvStore, CloneIsIndependent) {
  Store st;
  ASSERT_TRUE(st.s->import_all(table_of({{"a", "1"}})).has_value());
  st.set("b", "2");
  auto copy = st.s->clone_store();
  // The clone comes with its own mutex, held here for as long as the test touches the store inside
  // it.
  std::lock_guard lock(copy->mutex);
  copy->store->set(sb("c").span(), sb("3"));
  st.set("d", "4");
  EXPECT_FALSE(st.s->contains_key(sb("c").span()));
  EXPECT_FALSE(copy->store->contains_key(sb("d").span()));
  EXPECT_EQ(copy->store->get(sb("a").span()).transform(str), "1");
  // The clone took over both layers: "a" came from the imported table and "b" from memory, and "c"
  // was written to the clone alone. "d" went to the original after the copy, so it is not counted.
  EXPECT_EQ(copy->store->len(), 3u);
}

// A model of the visible content against a store with a memory table and
// two tables, scanned with every bound kind from both ends and alternately.
TEST(KvStoreScan, MergedScansMatchModel) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  auto key_of = [](int i) {
    char b[16];
    // Zero padding makes byte order agree with numeric order, so k0009 sorts before k0010 as the
    // model expects.
    std::snprintf(b, sizeof b, "k%04d", i);
    return std::string(b);
  };
  std::map<std::string, std::string> model;
  std::vector<SharedBytes> tables;
  for (int t = 0; t < 2; ++t) {
    std::vector<std::pair<std::string, std::string>> kvs;
    for (int i = 0; i < 400; ++i)
      if (rng() % 3 == 0) kvs.emplace_back(key_of(i), "t" + std::to_string(t) + "-" + std::to_string(i));
    // The model takes the tables in the order in which they are imported below, so table 1
    // overwrites table 0 for a shared key. The values carry the table number, so a read from the
    // wrong layer shows up as "t0-17" in place of "t1-17".
    for (auto& [key, v] : kvs) model[key] = v;
    tables.push_back(table_of(kvs));
  }
  Store st;
  for (auto& t : tables) ASSERT_TRUE(st.s->import_all(t).has_value());
  for (int i = 0; i < 400; ++i) {
    // About one key in six is overwritten in memory and one in six deleted; the others stay as the
    // tables left them. A deletion may hit a key that neither table holds, which erase on the
    // model tolerates too.
    int r = rng() % 6;
    if (r == 0) {
      st.set(key_of(i), "m" + std::to_string(i));
      model[key_of(i)] = "m" + std::to_string(i);
    } else if (r == 1) {
      st.s->remove(sb(key_of(i)).span());
      model.erase(key_of(i));
    }
  }
  EXPECT_EQ(st.s->len(), model.size());
  // "a" and "z" lie outside the key range, and "k01005" sorts between k0100 and k0101 without ever
  // being stored, so bounds are tried on, between and beyond the keys.
  std::vector<std::string> probes{"a", "k0000", "k0001", "k0100", "k01005", "k0250", "k0399", "z"};
  for (const auto& a : probes)
    for (const auto& b : probes) {
      if (a > b) continue;
      for (auto ak : {Bound::Kind::Included, Bound::Kind::Excluded, Bound::Kind::Unbounded})
        for (auto bk : {Bound::Kind::Included, Bound::Kind::Excluded, Bound::Kind::Unbounded}) {
          // Equal keys with an excluded side are left out of the comparison, as are reversed
          // ranges above.
          if (a == b && (ak == Bound::Kind::Excluded || bk == Bound::Kind::Excluded)) continue;
          Bound s{ak, ak == Bound::Kind::Unbounded ? SharedBytes() : sb(a)};
          Bound e{bk, bk == Bound::Kind::Unbounded ? SharedBytes() : sb(b)};
          std::vector<std::pair<std::string, std::string>> want;
          // The expected range comes from a plain filter over the model, so it shares no bound
          // logic with the scan it judges.
          for (auto& [key, v] : model) {
            if (ak == Bound::Kind::Included && key < a) continue;
            if (ak == Bound::Kind::Excluded && key <= a) continue;
            if (bk == Bound::Kind::Included && key > b) continue;
            if (bk == Bound::Kind::Excluded && key >= b) continue;
            want.emplace_back(key, v);
          }
          ASSERT_EQ(scan_all(*st.s, s, e), want);
          auto rev = scan_all(*st.s, s, e, true);
          ASSERT_EQ(decltype(want)(rev.rbegin(), rev.rend()), want);
          auto it = st.s->scan(s, e);
          decltype(want) front, back;
          // The end is drawn at random for each step. When that end is dry the other one is tried,
          // and the loop stops only when both return nothing, so entries reachable from just one
          // end are still collected.
          for (unsigned step = 0;; ++step) {
            bool f = rng() % 2;
            auto kv = f ? it->next() : it->next_back();
            if (!kv) {
              f = !f;
              kv = f ? it->next() : it->next_back();
              if (!kv) break;
            }
            (f ? front : back).emplace_back(str(kv->first), str(kv->second));
          }
          // Pairs taken from the back arrive in descending order and are appended reversed: front
          // 1, 2 and back 4, 3 give 1, 2, 3, 4. A pair returned by both ends, or skipped where
          // they meet, breaks the equality.
          front.insert(front.end(), back.rbegin(), back.rend());
          ASSERT_EQ(front, want);
          EXPECT_FALSE(it->next());
          EXPECT_FALSE(it->next_back());
        }
    }
}

TEST(KvStoreScan, MemoryOnlySkipsMarkersFromBothEnds) {
  Store st;
  st.set("a", "1");
  st.s->remove(sb("b").span());
  st.set("c", "3");
  // "d" is the last key, so the backward scan has to step over a marker before its first result,
  // while "b" puts one between two live keys.
  st.s->remove(sb("d").span());
  EXPECT_EQ(scan_all(*st.s), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(scan_all(*st.s, Bound::unbounded(), Bound::unbounded(), true),
            (std::vector<std::pair<std::string, std::string>>{{"c", "3"}, {"a", "1"}}));
  EXPECT_EQ(scan_all(*st.s, Bound::included(sb("c")), Bound::included(sb("c")), true).size(), 1u);
  // A start after the end: empty, no crash.
  EXPECT_TRUE(scan_all(*st.s, Bound::included(sb("c")), Bound::included(sb("a"))).empty());
}

TEST(KvStoreExport, EmptyAndUnchangedStores) {
  Store st;
  EXPECT_TRUE(st.s->export_all().value().empty());
  EXPECT_TRUE(st.s->import_all(SharedBytes()).has_value());
  EXPECT_TRUE(st.s->tables().empty());

  auto t = table_of({{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(st.s->import_all_unchecked(t).has_value());
  auto again = st.s->export_all().value();
  // Compares pointers, not content: with one table and an empty memory table, export returns the
  // buffer that was imported.
  EXPECT_EQ(again.data(), t.data());  // the very same bytes, not rebuilt
}

TEST(KvStoreExport, ImportFailuresLeaveStoreUnchanged) {
  Store st;
  st.set("x", "1");
  // Eight bytes are too short to be a table, so the size is refused before the content matters.
  auto r = st.s->import_all(SharedBytes(Bytes(8, 0xAB)));
  EXPECT_EQ(r.error(), "Decode error: (Invalid sstable bytes)");
  auto t = table_of({{"a", "1"}, {"b", "2"}});
  Bytes flipped(t.span().begin(), t.span().end());
  // The header takes 5 bytes, so index 7 is the third byte of the first block. The stored checksum
  // is left alone, hence the mismatch.
  flipped[7] ^= 0x01;  // inside the block body
  EXPECT_EQ(st.s->import_all(SharedBytes(flipped)).error(), "Decode error: Checksum mismatch. The data is corrupted.");
  // Imported bytes come from outside: the snapshot path verifies blocks too.
  EXPECT_EQ(st.s->import_all_unchecked(SharedBytes(flipped)).error(),
            "Decode error: Checksum mismatch. The data is corrupted.");
  EXPECT_TRUE(st.s->tables().empty());
  EXPECT_EQ(st.s->len(), 1u);
}

TEST(KvStoreExport, TwoTablesAndMemoryFoldIntoOne) {
  Store st;
  ASSERT_TRUE(st.s->import_all(table_of({{"a", "A"}, {"k", "K1"}})).has_value());
  ASSERT_TRUE(st.s->import_all(table_of({{"k", "K2"}, {"m", "M"}})).has_value());
  // This marker hides "A" from the first table. Once the three layers are merged, "a" drops out,
  // "k" takes "K2" from the newer table, and "z" comes from memory.
  st.set("a", "");
  st.set("z", "Z");
  auto bytes = st.s->export_all().value();
  EXPECT_EQ(st.s->tables().size(), 1u);
  EXPECT_TRUE(st.s->mem_table().empty());
  auto fresh = MemKvStore::with_defaults();
  ASSERT_TRUE(fresh->import_all(bytes).has_value());
  EXPECT_EQ(scan_all(*fresh), (std::vector<std::pair<std::string, std::string>>{{"k", "K2"}, {"m", "M"}, {"z", "Z"}}));
  // No marker was written.
  EXPECT_FALSE(fresh->tables()[0].contains_key(sb("a").span()));
}

std::vector<std::pair<std::string, std::string>> many(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  // The output depends on n alone, so two calls give the same pairs. The incremental test relies
  // on that to fill its model and its table separately.
  for (int i = 0; i < n; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, "key%06d", i);
    // Varied values so blocks stay large enough to be copied.
    out.emplace_back(b, std::string(60, char('a' + (i * 7) % 26)) + std::to_string(i * 7919));
  }
  return out;
}

// Block extents of a table, as byte strings.
std::vector<Bytes> extents(const SsTable& t) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < t.block_count(); ++i) {
    // A block ends where the next one starts, and the last ends where the meta section begins, so
    // each extent includes the checksum that follows the block.
    std::size_t a = t.meta()[i].offset, b = i + 1 < t.block_count() ? t.meta()[i + 1].offset : t.meta_offset();
    out.emplace_back(t.data().span().begin() + a, t.data().span().begin() + b);
  }
  return out;
}

// Rounds of random writes, deletes and keys between, before and after the
// stored ones, each exported incrementally: the table always reads back as
// the model, also from a fresh store importing its bytes.
TEST(KvStoreExport, IncrementalExportsFollowAModel) {
  std::map<std::string, std::string> model;
  for (const auto& [key, v] : many(3000)) model[key] = v;
  Store st;
  ASSERT_TRUE(st.s->import_all(table_of(many(3000))).has_value());
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    // Rounds grow from 1 write to 50, so both a nearly untouched table and one with scattered
    // changes are exported.
    for (int n = 0; n < 1 + round * 7; ++n) {
      char b[24];
      int i = int(rng() % 3200);
      // "key%06d5" falls between two stored keys, as key0000125 does between key000012 and
      // key000013, and "a%06d" falls before them all. Numbers from 3000 to 3199 land after the
      // original last key.
      std::snprintf(b, sizeof b, rng() % 4 == 0 ? "key%06d5" : rng() % 8 == 0 ? "a%06d" : "key%06d", i);
      if (rng() % 5 == 0) {
        st.s->remove(sb(b).span());
        model.erase(b);
      } else {
        std::string v = std::string(40 + rng() % 40, char('a' + round)) + std::to_string(n);
        st.set(b, v);
        model[b] = v;
      }
    }
    auto bytes = st.s->export_all().value();
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    EXPECT_EQ(scan_all(*st.s), want) << round;
    // The store itself may read blocks it already had at hand; a fresh store has nothing but the
    // exported bytes, so it shows that the encoding is right as well.
    auto fresh = MemKvStore::with_defaults();
    ASSERT_TRUE(fresh->import_all(bytes).has_value());
    EXPECT_EQ(scan_all(*fresh), want) << round;
  }
}

TEST(KvStoreExport, IncrementalExportRebuildsOnlyChangedBlocks) {
  auto base = table_of(many(2000));
  Store st;
  ASSERT_TRUE(st.s->import_all(base).has_value());
  auto before = extents(st.s->tables()[0]);
  ASSERT_GT(before.size(), 20u);

  // Delete one key in the middle: only its block is rebuilt.
  st.s->remove(sb("key001000").span());
  auto after_bytes = st.s->export_all().value();
  auto after = extents(st.s->tables()[0]);
  std::size_t same = 0;
  // Looks up each new block among the old ones byte for byte. The bound allows two old blocks to
  // be missing from the result.
  for (const auto& e : after) same += std::count(before.begin(), before.end(), e);
  EXPECT_GE(same, before.size() - 2);
  EXPECT_FALSE(st.s->get(sb("key001000").span()));
  EXPECT_EQ(st.s->len(), 1999u);
  // The new table starts with the blocks it was built from: nothing decodes.
  EXPECT_EQ(st.s->tables()[0].decode_count(), 0u);
  EXPECT_EQ(st.s->tables()[0].cached_blocks(), st.s->tables()[0].block_count());

  // A key past the end: every old block carried whole, and exporting the
  // result again returns the same bytes.
  st.set("zzz", "tail");
  auto tail_bytes = st.s->export_all().value();
  auto tail = extents(st.s->tables()[0]);
  // The last block is left out of the comparison, because the new tail key may join it.
  for (std::size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(tail[i], after[i]) << i;
  // Nothing was written since the previous export, so the same buffer comes back.
  EXPECT_EQ(st.s->export_all().value().data(), tail_bytes.data());
  EXPECT_EQ(st.s->get(sb("zzz").span()).transform(str), "tail");

  // An update and an insert inside blocks read back through a fresh store.
  st.set("key000500", "changed");
  st.set("key0005005", "inserted");
  st.set("a", "head");
  auto bytes = st.s->export_all().value();
  auto fresh = MemKvStore::with_defaults();
  ASSERT_TRUE(fresh->import_all(bytes).has_value());
  EXPECT_EQ(fresh->get(sb("key000500").span()).transform(str), "changed");
  EXPECT_EQ(fresh->get(sb("key0005005").span()).transform(str), "inserted");
  EXPECT_EQ(fresh->get(sb("a").span()).transform(str), "head");
  // 1999 keys after the deletion, plus "zzz", "key0005005" and "a"; the update of key000500 adds
  // none.
  EXPECT_EQ(fresh->len(), 2002u);
}

struct Setting {
  std::size_t block_size;
  CompressionType compression;
  bool keep_markers;
};

// The plain incremental export: every block of `t` offered to the builder
// in turn, merged with the writes (an empty value being a deletion).
Bytes plain_export(const SsTable& t, const std::map<std::string, std::string>& writes, const Setting& set) {
  SsTableBuilder b(set.block_size, set.compression, set.keep_markers);
  auto block = [&](std::size_t i) {
    // Offers the block together with its extent in t and its compression code, so the builder has
    // the stored bytes at hand.
    StoredForm stored{t.block_extent(i), t.meta()[i].compression_type};
    return std::make_shared<const Block>(t.read_block_cached(i)->with_stored(stored));
  };
  std::size_t i = 0;
  auto m = writes.begin();
  while (m != writes.end()) {
    // Places the next write against block i. For a block from "c" to "f", "b" is added on its own,
    // "g" lets the block pass whole, and "d" or "f" opens it. The test for i comes first because
    // meta has no entry at block_count.
    if (i == t.block_count() || sb(m->first) < t.meta()[i].first_key) {
      b.add(sb(m->first), sb(m->second));
      ++m;
    } else if (block(i)->last_key() < sb(m->first)) {
      b.add_existing_block(block(i++));
    } else {
      auto it = BlockIter::create(block(i++));
      while (auto kv = it.next()) {
        // Writes that sort before the current entry go out first; one with the same key replaces
        // its value and is used up. Writes beyond the block's last key stay for the outer loop.
        // Empty values are passed on, and the builder drops or keeps them by its marker setting.
        for (; m != writes.end() && sb(m->first) < kv->first; ++m) b.add(sb(m->first), sb(m->second));
        bool hit = m != writes.end() && sb(m->first) == kv->first;
        b.add(kv->first, hit ? sb((m++)->second) : kv->second);
      }
    }
  }
  for (; i < t.block_count(); ++i) b.add_existing_block(block(i));
  auto out = std::move(b).finish().value().data();
  return {out.span().begin(), out.span().end()};
}

// Exports carry runs of untouched blocks over in one piece: the table must
// still be the one the plain export writes, whether the store knows its
// blocks from the builder (it exported before) or decodes them (it just
// imported), and the cache must hold exactly the new table's blocks.
TEST(KvStoreExport, CarriedRunsWriteWhatThePlainExportWrites) {
  for (const Setting& set :
       {Setting{4096, CompressionType::LZ4, false}, Setting{512, CompressionType::LZ4, true},
        Setting{1024, CompressionType::None, false}, Setting{4096, CompressionType::None, true}}) {
    SCOPED_TRACE(set.block_size);
    MemKvStore built(set.block_size, set.compression, set.keep_markers);
    // Gives each setting its own sequence: 4096, 513, 1024 and 4097.
    std::mt19937 rng(unsigned(set.block_size) + set.keep_markers);
    for (const auto& [key, v] : many(1500)) built.set(sb(key).span(), sb(v));
    auto bytes = built.export_all().value();
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      // A new store each round, so its blocks come from the imported bytes and not from an earlier
      // export.
      MemKvStore imported(set.block_size, set.compression, set.keep_markers);
      ASSERT_TRUE(imported.import_all(bytes).has_value());
      std::map<std::string, std::string> writes;
      for (int n = 0; n < 1 + round * 3; ++n) {
        char b[24];
        std::snprintf(b, sizeof b, rng() % 3 == 0 ? "key%06d5" : "key%06d", int(rng() % 1600));
        // Deletions, short values that leave small blocks, and large values.
        std::size_t len = rng() % 4 == 0 ? 0 : rng() % 3 == 0 ? 5000 : rng() % 90;
        // A length of 0 stands for a deletion; one draw in four gives it, and rng() % 90 can give
        // it as well. 5000 exceeds the largest block size used here, so such a value cannot share
        // a block.
        writes[b] = std::string(len, char('a' + round));
      }
      for (auto* s : {&built, &imported})
        for (const auto& [key, v] : writes) v.empty() ? (void)s->remove(sb(key).span()) : s->set(sb(key).span(), sb(v));
      // Must run before the export below, which replaces built.tables()[0], the table that the
      // writes are to be merged into.
      const Bytes want = plain_export(built.tables()[0], writes, set);
      // The new bytes also become the input of the next round's import, so changes pile up over
      // the rounds.
      bytes = built.export_all().value();
      auto again = imported.export_all().value();
      ASSERT_EQ(Bytes(bytes.span().begin(), bytes.span().end()), want);
      ASSERT_EQ(Bytes(again.span().begin(), again.span().end()), want);
      const SsTable& t = built.tables()[0];
      EXPECT_EQ(t.decode_count(), 0u);
      EXPECT_EQ(t.cached_blocks(), t.block_count());
    }
  }
}

TEST(KvStoreExport, DeletingEverythingWritesNothing) {
  Store st;
  ASSERT_TRUE(st.s->import_all(table_of({{"a", "1"}, {"b", "2"}})).has_value());
  st.s->remove(sb("a").span());
  st.s->remove(sb("b").span());
  EXPECT_TRUE(st.s->export_all().value().empty());
  // With no entry left to write, the old table and both markers stay. Clearing the markers while
  // the table remained would bring "a" and "b" back.
  EXPECT_EQ(st.s->tables().size(), 1u);
  EXPECT_EQ(st.s->mem_table().size(), 2u);
  EXPECT_EQ(st.s->len(), 0u);
}

TEST(KvStoreExport, OversizedKeyFailsWithoutLosingTheStore) {
  Store st;
  st.set("a", "1");
  // 70000 bytes exceed the 65535 limit. Memory accepts such a key and only the export refuses it,
  // so the export must fail before it discards the memory table.
  st.s->set(Bytes(70000, 'k'), sb("v"));
  auto r = st.s->export_all();
  EXPECT_EQ(r.error(), "key longer than 65535 bytes");
  EXPECT_EQ(st.s->len(), 2u);
  EXPECT_EQ(st.get("a"), "1");
}

TEST(KvStore, DebugForm) {
  Store st;
  st.set("a", "b");
  EXPECT_EQ(st.s->debug(),
            "MemKvStore { mem_table: {b\"a\": b\"b\"}, ss_table: [], block_size: 4096, compression_type: LZ4, "
            "should_encode_none: false }");
}

}  // namespace
}  // namespace vael::crdt
