// Diagnostic forms of the block store.

#include <gtest/gtest.h>

#include "crdt/common/tests/form_checks.hpp"
#include "crdt/kv_store/store_forms.hpp"

namespace vael::crdt {
namespace {

SharedBytes sb(std::string_view s) { return SharedBytes::from_text(s); }

TEST(StoreForms, BlockMetaLastKey) {
  struct Case {
    BlockMeta meta;
    const char* form;
  };
  const Case cases[] = {
      {{5, true, CompressionType::None, sb("k"), std::nullopt},
       "BlockMeta { offset: 5, is_large: true, compression_type: None, first_key: b\"k\", last_key: None }"},
      {{9, false, CompressionType::LZ4, sb("a"), sb(std::string_view("z\x01\"", 3))},
       "BlockMeta { offset: 9, is_large: false, compression_type: LZ4, first_key: b\"a\", "
       "last_key: Some(b\"z\\x01\\\"\") }"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_debug(c.meta), c.form);
}

TEST(StoreForms, MemoryTableInKeyOrderAndTablesWithHiddenCache) {
  // Two tiny entries against a block size of 4096 end up in one block, so the table form below
  // lists a single BlockMeta.
  MemKvStore store(4096, CompressionType::None, true);
  // Keys go in as b, then a, and the expected form shows a first. The explicit length 1 matters: a
  // plain "\0" literal would be read as an empty string.
  store.set(sb("b").span(), sb(std::string_view("\0", 1)));
  store.set(sb("a").span(), sb("x"));
  EXPECT_EQ(to_debug(store),
            "MemKvStore { mem_table: {b\"a\": b\"x\", b\"b\": b\"\\0\"}, ss_table: [], block_size: 4096, "
            "compression_type: None, should_encode_none: true }");

  // The export moves the entries out of mem_table into one table, which the checks below read
  // through tables().
  ASSERT_TRUE(store.export_all().has_value());
  ASSERT_EQ(store.tables().size(), 1u);
  const SsTable& t = store.tables()[0];
  const std::string form = to_debug(t);
  // The rfind from position 0 matches only at the very start. The block bytes in the middle are
  // not compared, only the head and the tail.
  EXPECT_EQ(form.rfind("SsTable { data: b\"RUVO\\0", 0), 0u) << form;
  const std::string tail =
      ", first_key: b\"a\", last_key: b\"b\", meta: [BlockMeta { offset: 5, is_large: false, compression_type: "
      "None, first_key: b\"a\", last_key: Some(b\"b\") }], meta_offset: " +
      std::to_string(t.meta_offset()) + ", block_cache: Cache { .. } }";
  // Without this stop a shorter form would make the subtraction below wrap around, and substr
  // would throw instead of reporting a failed check.
  ASSERT_GE(form.size(), tail.size());
  EXPECT_EQ(form.substr(form.size() - tail.size()), tail);
  EXPECT_NE(to_debug(store).find("ss_table: [SsTable { data: b\"RUVO"), std::string::npos);

  // The cache stays hidden in the multi-line layout too.
  const std::string alt = to_debug(t, FmtOptions{true});
  EXPECT_NE(alt.find("\n    block_cache: Cache { .. },\n}"), std::string::npos) << alt;
}

TEST(StoreForms, SinkFailureStopsTheForm) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  store.set(sb("a").span(), sb("1"));
  store.set(sb("b").span(), sb("2"));
  // Nothing was exported, so both entries are still in mem_table and the form includes a nested
  // map. The second call covers the multi-line layout.
  testing::expect_stops_at_every_failing_write(store);
  testing::expect_stops_at_every_failing_write(store, FmtOptions{true});
}

}  // namespace
}  // namespace vael::crdt
