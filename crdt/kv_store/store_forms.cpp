/*
 * Writes the store, its tables and their block metas as nested debug structures. The store's form
 * includes the form of each table, and that one includes the form of each meta entry, so a change
 * to an inner form shows in the outer ones.
 */
#include "crdt/kv_store/store_forms.hpp"

#include "crdt/common/debug_fmt.hpp"

namespace vael::crdt {
namespace {

// Captures by reference, so the SharedBytes must still exist when the formatter runs the closure.
auto bytes_of(const SharedBytes& b) {
  return [&b](Formatter& g) { return debug_fmt_bytes(g, b.span()); };
}

}  // namespace

bool debug_fmt(Formatter& f, CompressionType t) { return f.write(t == CompressionType::LZ4 ? "LZ4" : "None"); }

bool debug_fmt(Formatter& f, const BlockMeta& m) {
  auto last_key = [&](Formatter& g) {
    if (!m.last_key) return g.write("None");
    return DebugTuple(g, "Some").field(bytes_of(*m.last_key)).finish();
  };
  return DebugStruct(f, "BlockMeta")
      .field("offset", m.offset)
      .field("is_large", m.is_large)
      .field("compression_type", m.compression_type)
      .field("first_key", bytes_of(m.first_key))
      .field("last_key", last_key)
      .finish();
}

bool debug_fmt(Formatter& f, const SsTable& t) {
  return DebugStruct(f, "SsTable")
      .field("data", bytes_of(t.data()))
      .field("first_key", bytes_of(t.first_key()))
      .field("last_key", bytes_of(t.last_key()))
      .field("meta", t.meta())
      .field("meta_offset", t.meta_offset())
      .field("block_cache", [](Formatter& g) { return DebugStruct(g, "Cache").finish_non_exhaustive(); })
      .finish();
}

bool debug_fmt(Formatter& f, const MemKvStore& s) {
  // The map is written by a closure so that it goes into the formatter passed for the mem_table
  // field, not straight into f ahead of the struct.
  auto mem = [&](Formatter& g) {
    auto m = debug_map(g);
    for (const auto& [k, v] : s.mem_table()) m.pair(bytes_of(k), bytes_of(v));
    return m.finish();
  };
  return DebugStruct(f, "MemKvStore")
      .field("mem_table", mem)
      .field("ss_table", s.tables())
      .field("block_size", s.block_size())
      .field("compression_type", s.compression_type())
      .field("should_encode_none", s.should_encode_none())
      .finish();
}

}  // namespace vael::crdt
