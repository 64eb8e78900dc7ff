#pragma once

// BLAKE3, the standard unkeyed hash: 32-byte digests and, where a caller
// wants more, any length of extended output. Portable C++ with a batched
// path that hashes several 1 KiB chunks side by side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/bytes.hpp"

namespace vael::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

// An incremental hasher. Feeding the input in any pieces gives the same digest
// as feeding it at once. Copying a hasher forks its state (useful to take a
// digest of a prefix and keep going). Not thread-safe; one owner at a time.
class Blake3Hasher {
 public:
  Blake3Hasher();

  // Adds `input`; the view need not outlive the call.
  Blake3Hasher& update(ByteView input);

  // The digest of everything added so far; the hasher is unchanged and may
  // take more input afterwards.
  Blake3Digest finalize() const;
  // Fills `out` (any length, empty included) with the extended output; its
  // first 32 bytes equal finalize().
  void finalize_xof(std::span<std::uint8_t> out) const;

  // Back to the state of a new hasher.
  void reset();

  static constexpr std::size_t kChunkLen = 1024;
  static constexpr std::size_t kBlockLen = 64;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter;                    // index of this chunk in the input
    std::array<std::uint8_t, kBlockLen> block;  // pending bytes of the current block
    std::uint8_t block_len;                   // bytes held in `block`
    std::uint8_t blocks_compressed;           // full blocks already folded into `cv`
    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void start_chunk(std::uint64_t counter);
  void push_chunk_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t total_chunks);

  ChunkState chunk_;
  // Chaining values of completed subtrees, largest first; one per set bit of
  // the chunk count, so 54 suffice below 2^64 bytes (one spare).
  std::array<std::array<std::uint32_t, 8>, 55> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
};

// The digest of `input` in one call.
Blake3Digest blake3(ByteView input);

}  // namespace vael::crypto
