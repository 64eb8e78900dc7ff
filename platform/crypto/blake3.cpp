#include "platform/crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

#include "platform/base/little_endian.hpp"

namespace vael::crypto {
namespace {

using Cv = std::array<std::uint32_t, 8>;

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

// Message word order of each of the seven rounds (the round permutation applied
// 0..6 times), so rounds index the block directly instead of permuting it.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

constexpr std::size_t kChunkLen = Blake3Hasher::kChunkLen;
constexpr std::size_t kBlockLen = Blake3Hasher::kBlockLen;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The compression function; leaves all 16 output words in `v`.
void compress_full(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                   std::uint8_t block_len, std::uint64_t counter, std::uint32_t flags,
                   std::uint32_t v[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = std::uint32_t(counter);
  v[13] = std::uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    v[i] ^= v[i + 8];
    v[i + 8] ^= cv[i];
  }
}

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint32_t flags) {
  std::uint32_t v[16];
  compress_full(cv, block, block_len, counter, flags, v);
  std::memcpy(cv, v, 8 * sizeof(std::uint32_t));
}

// What a node needs to give either its chaining value or, at the root, output.
struct Output {
  Cv input_cv;
  std::array<std::uint8_t, kBlockLen> block;
  std::uint64_t counter;
  std::uint8_t block_len;
  std::uint32_t flags;

  Cv chaining_value() const {
    Cv cv = input_cv;
    compress_in_place(cv.data(), block.data(), block_len, counter, flags);
    return cv;
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t output_block = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::uint32_t v[16];
      compress_full(input_cv.data(), block.data(), block_len, output_block, flags | kRoot, v);
      std::uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, v[i]);
      std::size_t take = std::min<std::size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, bytes, take);
      pos += take;
      ++output_block;
    }
  }
};

Output parent_output(const Cv& left, const Cv& right) {
  Output out{};
  out.input_cv = {kIv[0], kIv[1], kIv[2], kIv[3], kIv[4], kIv[5], kIv[6], kIv[7]};
  for (int i = 0; i < 8; ++i) {
    store_le32(out.block.data() + 4 * i, left[i]);
    store_le32(out.block.data() + 32 + 4 * i, right[i]);
  }
  out.counter = 0;
  out.block_len = kBlockLen;
  out.flags = kParent;
  return out;
}

// --- Several whole chunks at once -------------------------------------------
// Each lane of a vector carries one chunk; the compiler maps the vectors onto
// whatever SIMD unit the target has (or plain registers).

constexpr std::size_t kLanes = 8;
using Lanes = std::uint32_t __attribute__((vector_size(4 * kLanes)));

// Written as a macro: vector arguments by value would change the ABI between
// the clones of hash_chunks.
#define VAEL_ROTR_LANES(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define VAEL_G_LANES(v, a, b, c, d, x, y)     \
  do {                                        \
    v[a] = v[a] + v[b] + (x);                 \
    v[d] = VAEL_ROTR_LANES(v[d] ^ v[a], 16);  \
    v[c] = v[c] + v[d];                       \
    v[b] = VAEL_ROTR_LANES(v[b] ^ v[c], 12);  \
    v[a] = v[a] + v[b] + (y);                 \
    v[d] = VAEL_ROTR_LANES(v[d] ^ v[a], 8);   \
    v[c] = v[c] + v[d];                       \
    v[b] = VAEL_ROTR_LANES(v[b] ^ v[c], 7);   \
  } while (0)

// Chaining values of kLanes consecutive whole chunks starting at `input`,
// the first having index `counter`. None of them may be the root.
#if defined(__x86_64__)
// One build serves every x86-64: the loader picks the AVX2 copy where it runs.
#define VAEL_LANE_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define VAEL_LANE_TARGETS
#endif
VAEL_LANE_TARGETS void hash_chunks(const std::uint8_t* input,
                                                                   std::uint64_t counter,
                                                                   Cv out[kLanes]) {
  Lanes h[8];
  for (int i = 0; i < 8; ++i) h[i] = Lanes{} + kIv[i];
  Lanes counter_lo, counter_hi;
  for (std::size_t l = 0; l < kLanes; ++l) {
    counter_lo[l] = std::uint32_t(counter + l);
    counter_hi[l] = std::uint32_t((counter + l) >> 32);
  }
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    Lanes m[16];
    for (int w = 0; w < 16; ++w)
      for (std::size_t l = 0; l < kLanes; ++l)
        m[w][l] = load_le32(input + l * kChunkLen + b * kBlockLen + 4 * w);
    std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0);
    Lanes v[16] = {h[0],          h[1],          h[2],          h[3],
                   h[4],          h[5],          h[6],          h[7],
                   Lanes{} + kIv[0], Lanes{} + kIv[1], Lanes{} + kIv[2], Lanes{} + kIv[3],
                   counter_lo,    counter_hi,    Lanes{} + std::uint32_t(kBlockLen), Lanes{} + flags};
    for (const auto& s : kSchedule) {
      VAEL_G_LANES(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      VAEL_G_LANES(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      VAEL_G_LANES(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      VAEL_G_LANES(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      VAEL_G_LANES(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      VAEL_G_LANES(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      VAEL_G_LANES(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      VAEL_G_LANES(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t l = 0; l < kLanes; ++l)
    for (int i = 0; i < 8; ++i) out[l][i] = h[i][l];
}

#undef VAEL_LANE_TARGETS
#undef VAEL_G_LANES
#undef VAEL_ROTR_LANES

}  // namespace

Blake3Hasher::Blake3Hasher() { reset(); }

void Blake3Hasher::reset() {
  start_chunk(0);
  cv_stack_len_ = 0;
}

void Blake3Hasher::start_chunk(std::uint64_t counter) {
  std::copy(std::begin(kIv), std::end(kIv), chunk_.cv.begin());
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// Merges completed subtrees: after chunk number `total_chunks`, as many pairs
// close as there are trailing zero bits in that count. The newest chaining
// value is pushed last, unmerged with what may still follow.
void Blake3Hasher::push_chunk_cv(const Cv& chunk_cv, std::uint64_t total_chunks) {
  Cv cv = chunk_cv;
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    cv = parent_output(cv_stack_[cv_stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Blake3Hasher& Blake3Hasher::update(ByteView input) {
  const std::uint8_t* p = input.data();
  std::size_t left = input.size();
  while (left > 0) {
    // A full chunk is only closed once more input proves it is not the last.
    if (chunk_.len() == kChunkLen) {
      Output out{};
      out.input_cv = chunk_.cv;
      out.block = chunk_.block;
      out.counter = chunk_.counter;
      out.block_len = chunk_.block_len;
      out.flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
      push_chunk_cv(out.chaining_value(), chunk_.counter + 1);
      start_chunk(chunk_.counter + 1);
    }
    if (chunk_.len() == 0 && left > kLanes * kChunkLen) {
      Cv cvs[kLanes];
      hash_chunks(p, chunk_.counter, cvs);
      for (std::size_t l = 0; l < kLanes; ++l) push_chunk_cv(cvs[l], chunk_.counter + l + 1);
      start_chunk(chunk_.counter + kLanes);
      p += kLanes * kChunkLen;
      left -= kLanes * kChunkLen;
      continue;
    }
    // Fill the current chunk block by block; the last block of a chunk stays
    // buffered because it needs the end flag (and maybe the root flag).
    std::size_t take = std::min(left, kChunkLen - chunk_.len());
    while (take > 0) {
      if (chunk_.block_len == kBlockLen) {
        std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        compress_in_place(chunk_.cv.data(), chunk_.block.data(), kBlockLen, chunk_.counter, flags);
        ++chunk_.blocks_compressed;
        chunk_.block.fill(0);
        chunk_.block_len = 0;
      }
      std::size_t n = std::min(take, kBlockLen - chunk_.block_len);
      std::memcpy(chunk_.block.data() + chunk_.block_len, p, n);
      chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + n);
      p += n;
      left -= n;
      take -= n;
    }
  }
  return *this;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  Output node{};
  node.input_cv = chunk_.cv;
  node.block = chunk_.block;
  node.counter = chunk_.counter;
  node.block_len = chunk_.block_len;
  node.flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  for (std::size_t i = cv_stack_len_; i > 0; --i) node = parent_output(cv_stack_[i - 1], node.chaining_value());
  node.root_bytes(out);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest;
  finalize_xof(digest);
  return digest;
}

Blake3Digest blake3(ByteView input) { return Blake3Hasher().update(input).finalize(); }

}  // namespace vael::crypto
