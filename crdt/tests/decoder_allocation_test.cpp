// Decoders of outside bytes reserve no more than the bytes they were given
// can fill: a count that a few bytes claim costs nothing before it is
// refused. The allocator's hook (AddressSanitizer's, which the tests run
// under) reports the largest single allocation a decode makes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/common/value.hpp"
#include "crdt/oplog/change_block/block_tables.hpp"
#include "crdt/version/frontiers.hpp"
#include "crdt/version/version_vector.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace vael::crdt {
namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

[[maybe_unused]] void on_malloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
[[maybe_unused]] void on_free(const volatile void*) {}

// The largest single allocation `decode` makes.
[[maybe_unused]] std::size_t largest_allocation(const std::function<void()>& decode) {
  largest = 0;
  watching = true;
  decode();
  watching = false;
  return largest;
}

TEST(DecoderAllocation, ClaimedCountsReserveOnlyWhatTheBytesCanHold) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the sanitizer's allocation hook";
#else
  static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  ASSERT_NE(installed, 0);
  using Bytes = std::vector<std::uint8_t>;
  // ff ff 03 is the varint 65535; 80 80 40 is 1,048,576.
  struct Case {
    const char* what;
    Bytes bytes;
    std::function<bool(const Bytes&)> decode;  // whether it was refused
  };
  const Case cases[] = {
      {"version vector", {0xff, 0xff, 0x03}, [](const Bytes& b) { return !VersionVector::decode(b); }},
      {"frontiers", {0xff, 0xff, 0x03}, [](const Bytes& b) { return !Frontiers::decode(b); }},
      {"block container ids", {0xff, 0xff, 0x03, 0x04, 0x00},
       [](const Bytes& b) { return !decode_block_cids(b, {}, {}); }},
      {"byte string", {0x80, 0x80, 0x40, 0x01},
       [](const Bytes& b) {
         ColumnCursor c(b);
         return !decode_byte_vec(c);
       }},
      {"value list", {0x05, 0xff, 0xff, 0x03, 0x00}, [](const Bytes& b) { return !RuvoValue::deserialize(b); }},
      {"value map", {0x06, 0xff, 0xff, 0x03, 0x00}, [](const Bytes& b) { return !RuvoValue::deserialize(b); }},
  };
  for (const Case& c : cases) {
    bool refused = false;
    const std::size_t most = largest_allocation([&] { refused = c.decode(c.bytes); });
    EXPECT_TRUE(refused) << c.what;
    EXPECT_LE(most, 1024u) << c.what << ": " << c.bytes.size() << " bytes cost a " << most << "-byte allocation";
  }
#endif
}

}  // namespace
}  // namespace vael::crdt
