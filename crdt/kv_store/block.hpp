#pragma once

// Blocks of a sorted table.
//
// Stored block:  payload | u32 XXH32(payload)       payload = body (code 0)
//                                                   or one LZ4 frame of it (code 1)
// Normal body:   data section (D <= 65,535 bytes) | u16 offset x c | u16 c
//   entry 0      value only (its key is the meta first key)
//   entry i > 0  u8 shared-prefix p | u16 suffix len s | suffix | value
//                key = first_key[0..p] + suffix; values run to the next entry
// Large body:    the bare value of the block's single entry
//
// Little-endian throughout; XXH32 seeded with "RUVO" read as a u32 LE.

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/kv_store/shared_bytes.hpp"
#include "crdt/kv_store/table_error.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt {

enum class CompressionType : std::uint8_t { None = 0, LZ4 = 1 };

inline constexpr std::uint32_t kTableSeed = 0x4F565552;  // "RUVO" as u32 LE
inline constexpr std::size_t kMaxBlockData = 65535;
// The largest body a writer produces: a normal block's full data section,
// offsets and count, and for a large block a value that fits u32 offsets.
inline constexpr std::size_t kMaxNormalBody = kMaxBlockData + 2 * 65535 + 2;
inline constexpr std::size_t kMaxLargeBody = 0xFFFFFFFFu;

std::uint32_t table_checksum(std::span<const std::uint8_t> bytes);


// The block's bytes exactly as a table holds them: payload plus checksum.
struct StoredForm {
  SharedBytes extent;
  CompressionType code = CompressionType::None;
};

class Block {
 public:
  struct Normal {
    std::vector<std::uint16_t> offsets;  // entry starts in `data`
    SharedBytes data;                    // the data section
    SharedBytes first_key;
  };
  struct Large {
    SharedBytes value;
    SharedBytes key;
  };

  Block(Normal n, std::optional<StoredForm> stored = {})  // NOLINT
      : v_(std::make_shared<const Normal>(std::move(n))), stored_(std::move(stored)) {
    summarise();
  }
  Block(Large l, std::optional<StoredForm> stored = {})  // NOLINT
      : v_(std::make_shared<const Large>(std::move(l))), stored_(std::move(stored)) {
    summarise();
  }

  bool is_large() const { return v_.index() == 1; }
  const Normal* as_normal() const {
    auto* p = std::get_if<0>(&v_);
    return p ? p->get() : nullptr;
  }
  const Large* as_large() const {
    auto* p = std::get_if<1>(&v_);
    return p ? p->get() : nullptr;
  }
  const std::optional<StoredForm>& stored() const { return stored_; }

  std::size_t entry_count() const { return is_large() ? 1 : as_normal()->offsets.size(); }
  // The value length of a large block, the data section length otherwise.
  std::size_t data_len() const { return is_large() ? as_large()->value.size() : as_normal()->data.size(); }
  const SharedBytes& first_key() const { return is_large() ? as_large()->key : as_normal()->first_key; }
  const SharedBytes& last_key() const { return last_key_; }

  // Entry i's key (a new buffer for i > 0) and value range in data/value.
  // REQUIRES: i < entry_count().
  SharedBytes key_at(std::size_t i) const;
  // Entry i's key ordered against `key`, without building it.
  // REQUIRES: i < entry_count().
  std::strong_ordering compare_key_at(std::size_t i, std::span<const std::uint8_t> key) const;
  // Calls f(key, value) for every entry in order, the key built in one
  // reused buffer: the views last only for the call.
  template <class F>
  void for_each_entry(F&& f) const {
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < entry_count(); ++i) {
      key_into(i, key);
      auto [a, b] = value_range(i);
      const auto& buf = is_large() ? as_large()->value : as_normal()->data;
      f(std::span<const std::uint8_t>(key), buf.span().subspan(a, b - a));
    }
  }
  // Entry i's key into `out` (replacing its content). REQUIRES: i < entry_count().
  void key_into(std::size_t i, std::vector<std::uint8_t>& out) const;
  // True when some entry holds an empty value (a deletion marker).
  bool has_empty_value() const { return has_empty_value_; }
  std::pair<std::size_t, std::size_t> value_range(std::size_t i) const;
  // A slice of the block's buffer.
  SharedBytes value_slice(std::pair<std::size_t, std::size_t> range) const {
    return (is_large() ? as_large()->value : as_normal()->data).slice(range.first, range.second);
  }

  // Appends the stored block (payload and checksum) under `requested` and
  // returns the code used: a matching stored form is copied unchanged; LZ4
  // is kept only when the frame is not longer than the body.
  CompressionType encode(std::vector<std::uint8_t>& out, CompressionType requested) const;
  // The same block with its stored form set (the extent it has in a table).
  Block with_stored(StoredForm stored) const {
    Block b = *this;
    b.stored_ = std::move(stored);
    return b;
  }
  void drop_stored() { stored_.reset(); }
  // The uncompressed body.
  std::vector<std::uint8_t> body() const;

 private:
  void summarise();

  // Shared, so that a copy with another stored form copies no entries.
  std::variant<std::shared_ptr<const Normal>, std::shared_ptr<const Large>> v_;
  std::optional<StoredForm> stored_;  // absent for a freshly built block
  // Found once when the block is made: exports ask them of every block.
  bool has_empty_value_ = false;
  SharedBytes last_key_;
};

// Appends `body` as one LZ4 frame (code 1) or unchanged (code 0).
void compress_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body, CompressionType code);
// Decodes one LZ4 frame into at most `max_out` bytes; frames that are
// malformed or produce more are refused. Memory grows only with the output.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TableError> decompress_frame(std::span<const std::uint8_t> frame,
                                                                      std::size_t max_out);

// Checks a normal block's entries before anything of it is handed out.
[[nodiscard]] std::expected<void, TableError> validate_block_entries(std::span<const std::uint8_t> data,
                                                       std::span<const std::uint16_t> offsets,
                                                       std::span<const std::uint8_t> first_key);

// Decodes a stored extent (payload plus checksum; the checksum is not checked).
[[nodiscard]] std::expected<Block, TableError> decode_block(const SharedBytes& extent, bool is_large, CompressionType code,
                                              const SharedBytes& first_key);

}  // namespace vael::crdt
