#pragma once

// The block store: a memory table of recent writes over a list of immutable
// sorted tables (oldest first). Reads consult the memory table, then the
// tables from the newest. Not synchronised: callers hold the handle's lock.

#include <map>
#include <vector>

#include "crdt/kv_store/kv_store.hpp"
#include "crdt/kv_store/sstable.hpp"
#include "crdt/kv_store/table_builder.hpp"

namespace vael::crdt {

struct KeyLess {
  using is_transparent = void;
  static std::span<const std::uint8_t> s(const SharedBytes& b) { return b.span(); }
  static std::span<const std::uint8_t> s(std::span<const std::uint8_t> b) { return b; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return SharedBytes::compare_bytes(s(a), s(b)) < 0;
  }
};

using MemTable = std::map<SharedBytes, SharedBytes, KeyLess>;

class MemKvStore final : public KvStore {
 public:
  MemKvStore(std::size_t block_size, CompressionType compression_type, bool should_encode_none)
      : block_size_(block_size), compression_type_(compression_type), should_encode_none_(should_encode_none) {}
  // The settings every store of the program uses: 4096, LZ4, false.
  static std::unique_ptr<MemKvStore> with_defaults() {
    return std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false);
  }
  static SharedKvStore new_shared(std::unique_ptr<KvStore> store);

  std::optional<SharedBytes> get(std::span<const std::uint8_t> key) const override;
  void set(std::span<const std::uint8_t> key, SharedBytes value) override;
  bool compare_and_swap(std::span<const std::uint8_t> key, std::optional<SharedBytes> expected,
                        SharedBytes value) override;
  std::optional<SharedBytes> remove(std::span<const std::uint8_t> key) override;
  bool contains_key(std::span<const std::uint8_t> key) const override;
  std::unique_ptr<KvIterator> scan(const Bound& start, const Bound& end) const override;
  std::size_t len() const override;
  bool is_empty() const override { return len() == 0; }
  std::size_t size() const override;
  [[nodiscard]] std::expected<SharedBytes, std::string> export_all() override;
  std::expected<void, std::string> import_all(SharedBytes bytes) override;
  [[nodiscard]] std::expected<void, std::string> import_all_unchecked(SharedBytes bytes) override;
  SharedKvStore clone_store() const override;
  std::string debug() const override;

  const std::vector<SsTable>& tables() const { return ss_table_; }
  const MemTable& mem_table() const { return mem_table_; }
  std::size_t block_size() const { return block_size_; }
  CompressionType compression_type() const { return compression_type_; }
  bool should_encode_none() const { return should_encode_none_; }

 private:
  std::unique_ptr<KvIterator> merged(const Bound& start, const Bound& end, bool filter_empty) const;
  [[nodiscard]] std::expected<SharedBytes, std::string> export_with_encoded_block();
  std::expected<void, std::string> import_table(SharedBytes bytes);

  MemTable mem_table_;              // every write since creation or the last export
  std::vector<SsTable> ss_table_;   // oldest first
  std::size_t block_size_;
  CompressionType compression_type_;
  bool should_encode_none_;         // exports keep deletion markers
};

}  // namespace vael::crdt
