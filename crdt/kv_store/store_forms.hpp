#pragma once

// Diagnostic forms of the block store: keys and values in the byte-string
// form, the memory table in key order, a table's block cache never shown.

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/kv_store/mem_kv_store.hpp"
#include "crdt/kv_store/sstable.hpp"

namespace vael::crdt {

bool debug_fmt(Formatter& f, CompressionType t);    // None / LZ4
bool debug_fmt(Formatter& f, const BlockMeta& m);   // last_key: None for a large block
bool debug_fmt(Formatter& f, const SsTable& t);     // block_cache: Cache { .. }
bool debug_fmt(Formatter& f, const MemKvStore& s);

}  // namespace vael::crdt
