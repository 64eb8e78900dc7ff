/*
 * Reads and writes table blocks, whose later keys borrow a prefix of the first key. decode_block()
 * unpacks a stored payload, validates its entries and builds a Block; encode() goes the other way
 * through body() and compress_block(). The key and value accessors do no range checks of their
 * own, so entries from stored bytes have to pass validate_block_entries() first. A decoded block
 * keeps its stored bytes, and encoding it under the same code copies them unchanged.
 */
#include "crdt/kv_store/block.hpp"

#include <lz4frame.h>
#include <lz4hc.h>
#include <xxhash.h>

#include "platform/base/error.hpp"

namespace vael::crdt {

std::uint32_t table_checksum(std::span<const std::uint8_t> bytes) {
  return XXH32(bytes.data(), bytes.size(), kTableSeed);
}

SharedBytes Block::key_at(std::size_t i) const {
  if (is_large() || i == 0) return first_key();
  const Normal& n = *as_normal();
  const std::uint8_t* d = n.data.data();
  std::size_t o = n.offsets[i];
  // With first key note/a, the values p = 5, s = 1 and suffix b give note/b. The suffix begins 3
  // bytes in, after the one-byte p and the two-byte s. Entry 0 has no such header and must not get
  // here.
  std::size_t p = d[o];
  std::size_t s = load_le16(d + o + 1);
  std::vector<std::uint8_t> key;
  key.reserve(p + s);
  key.insert(key.end(), n.first_key.data(), n.first_key.data() + p);
  key.insert(key.end(), d + o + 3, d + o + 3 + s);
  return SharedBytes(std::move(key));
}

void Block::key_into(std::size_t i, std::vector<std::uint8_t>& out) const {
  auto first = first_key().span();
  if (is_large() || i == 0) {
    out.assign(first.begin(), first.end());
    return;
  }
  const Normal& n = *as_normal();
  const std::uint8_t* d = n.data.data();
  std::size_t o = n.offsets[i];
  std::size_t p = d[o];
  std::size_t s = load_le16(d + o + 1);
  out.assign(first.begin(), first.begin() + std::ptrdiff_t(p));
  out.insert(out.end(), d + o + 3, d + o + 3 + s);
}

std::strong_ordering Block::compare_key_at(std::size_t i, std::span<const std::uint8_t> key) const {
  if (is_large() || i == 0) return SharedBytes::compare_bytes(first_key().span(), key);
  const Normal& n = *as_normal();
  const std::uint8_t* d = n.data.data();
  std::size_t o = n.offsets[i];
  std::size_t p = d[o];
  std::size_t s = load_le16(d + o + 1);
  // The key is first_key[0..p] followed by the suffix: compare in two parts.
  auto head = n.first_key.span().first(p);
  // A key shorter than the shared part cannot equal it, so this comparison decides: shared abc
  // against ab is greater. Otherwise the first p bytes are compared, and the suffix matters only
  // if they tie.
  if (key.size() < p) {
    auto c = SharedBytes::compare_bytes(head, key);
    return c;
  }
  if (auto c = SharedBytes::compare_bytes(head, key.first(p)); c != 0) return c;
  return SharedBytes::compare_bytes({d + o + 3, s}, key.subspan(p));
}

void Block::summarise() {
  const std::size_t n = entry_count();
  for (std::size_t i = 0; i < n && !has_empty_value_; ++i) {
    auto r = value_range(i);
    has_empty_value_ = r.first == r.second;
  }
  // Without entries n - 1 would wrap, so the last key is then left unset.
  if (n > 0) last_key_ = key_at(n - 1);
}

std::pair<std::size_t, std::size_t> Block::value_range(std::size_t i) const {
  if (is_large()) return {0, as_large()->value.size()};
  const Normal& n = *as_normal();
  // A value runs to the next entry's start, or to the end of the data for the last entry. With
  // offsets 0 and 10, 16 data bytes and s = 2, entry 1's value is [15, 16). Equal ends mean an
  // empty value.
  std::size_t end = i + 1 < n.offsets.size() ? n.offsets[i + 1] : n.data.size();
  if (i == 0) return {0, end};
  std::size_t o = n.offsets[i];
  std::size_t s = load_le16(n.data.data() + o + 1);
  return {o + 3 + s, end};
}

std::vector<std::uint8_t> Block::body() const {
  if (is_large()) {
    auto s = as_large()->value.span();
    return {s.begin(), s.end()};
  }
  const Normal& n = *as_normal();
  std::vector<std::uint8_t> body;
  body.reserve(n.data.size() + 2 * n.offsets.size() + 2);
  body.insert(body.end(), n.data.span().begin(), n.data.span().end());
  for (auto o : n.offsets) append_le16(body, o);
  // The count comes last so that decode_block() can read it from the end and work back to the
  // offsets. 16 data bytes and 2 entries make 16 + 4 + 2 = 22 bytes.
  append_le16(body, std::uint16_t(n.offsets.size()));
  return body;
}

CompressionType Block::encode(std::vector<std::uint8_t>& out, CompressionType requested) const {
  // The stored extent already ends with its checksum, so nothing is appended. A block that fell
  // back to None does not match a request for LZ4 and is compressed again.
  if (stored_ && stored_->code == requested) {
    auto s = stored_->extent.span();
    out.insert(out.end(), s.begin(), s.end());
    return requested;
  }
  std::vector<std::uint8_t> b = body();
  std::size_t start = out.size();
  compress_block(out, b, requested);
  CompressionType used = requested;
  // A tie keeps the frame. The returned code, not the requested one, tells how to read the
  // payload.
  if (requested == CompressionType::LZ4 && out.size() - start > b.size()) {
    out.resize(start);
    out.insert(out.end(), b.begin(), b.end());
    used = CompressionType::None;
  }
  // Taken after a possible fallback, so that it covers the final payload, and from start, since
  // out may already hold earlier bytes.
  append_le32(out, table_checksum(std::span(out).subspan(start)));
  return used;
}

namespace {
// Bodies above this take LZ4's fast compressor instead of its tighter one.
constexpr std::size_t kFastCompressionFrom = 64 * 1024;
}  // namespace

void compress_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> body, CompressionType code) {
  if (code == CompressionType::None) {
    out.insert(out.end(), body.begin(), body.end());
    return;
  }
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID =
      body.size() <= 65536 ? LZ4F_max64KB : body.size() <= 262144 ? LZ4F_max256KB : LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  // The stored block carries its own checksum, so the frame's are off. A content size of 0 means
  // unknown, so a reader learns the length only by decoding.
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  // Small blocks take the slower, tighter compressor: a block is compressed
  // once and then carried from export to export. A large block is mostly a
  // long text's state, written anew on every save of that note, where the
  // tighter pass costs a hundred milliseconds a save; it takes the fast one.
  // Either way the frame has the same format and reads with the same decoder.
  prefs.compressionLevel = body.size() > kFastCompressionFrom ? 0 : LZ4HC_CLEVEL_DEFAULT;
  std::size_t bound = LZ4F_compressFrameBound(body.size(), &prefs);
  std::size_t start = out.size();
  out.resize(start + bound);
  std::size_t n = LZ4F_compressFrame(out.data() + start, bound, body.data(), body.size(), &prefs);
  if (LZ4F_isError(n)) vael::fatal(std::string("called `Result::unwrap()` on an `Err` value: ") + LZ4F_getErrorName(n));
  out.resize(start + n);
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, TableError> decompress_frame(std::span<const std::uint8_t> frame,
                                                                      std::size_t max_out) {
  LZ4F_dctx* dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
    return std::unexpected(TableError::decode("Invalid bytes"));
  std::vector<std::uint8_t> out;
  std::size_t in_pos = 0;
  std::size_t hint = 1;
  bool done = false;
  while (!done) {
    if (out.size() == out.capacity() || out.capacity() - out.size() < 65536) {
      std::size_t want = std::max<std::size_t>(out.capacity() * 2, out.size() + 65536);
      // One byte beyond the limit is allowed so that excess shows: with max_out 100, a longer
      // output fills 101 bytes and is refused, while exactly 100 passes.
      if (want > max_out + 1) want = max_out + 1;
      if (want <= out.size()) break;
      out.reserve(want);
    }
    std::size_t old = out.size();
    std::size_t dst = out.capacity() - old;
    // The vector is widened so that LZ4 can write into its spare room, then cut to what was
    // written. dst and src go in as available sizes and come back as bytes written and consumed.
    out.resize(out.capacity());
    std::size_t src = frame.size() - in_pos;
    hint = LZ4F_decompress(dctx, out.data() + old, &dst, frame.data() + in_pos, &src, nullptr);
    out.resize(old + dst);
    in_pos += src;
    if (LZ4F_isError(hint)) break;
    if (hint == 0) done = true;
    else if (src == 0 && dst == 0) break;  // no progress: the frame is cut short
    if (out.size() > max_out) break;
  }
  LZ4F_freeDecompressionContext(dctx);
  // A frame must end exactly where the payload ends and stay within the bound.
  if (!done || out.size() > max_out || in_pos != frame.size()) return std::unexpected(TableError::decode("Invalid bytes"));
  return out;
}

[[nodiscard]] std::expected<void, TableError> validate_block_entries(std::span<const std::uint8_t> data,
                                                       std::span<const std::uint16_t> offsets,
                                                       std::span<const std::uint8_t> first_key) {
  const auto bad = std::unexpected(TableError::decode("Invalid bytes"));
  std::size_t D = data.size();
  // Entry 0 has no header, so it only has to begin at 0 and end within the data.
  if (offsets.empty() || offsets[0] != 0) return bad;
  if (offsets.size() >= 2 && offsets[1] > D) return bad;
  std::vector<std::uint8_t> prev(first_key.begin(), first_key.end());
  std::vector<std::uint8_t> key;
  std::size_t prev_start = 0;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    std::size_t start = offsets[i];
    std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : D;
    // end < start is tested before the subtraction, which would wrap. Three bytes is the size of
    // the header read next.
    if (start < prev_start || end < start || end > D || end - start < 3) return bad;
    std::size_t p = data[start];
    if (p > first_key.size()) return bad;
    std::size_t s = load_le16(data.data() + start + 1);
    if (3 + s > end - start) return bad;
    key.assign(first_key.begin(), first_key.begin() + p);
    key.insert(key.end(), data.begin() + start + 3, data.begin() + start + 3 + s);
    // Keys must rise strictly, starting from the first key. With first key ab, p = 1 and suffix c
    // give ac and pass; p = 2 with no suffix repeats ab and is refused.
    if (key.empty() || SharedBytes::compare_bytes(key, prev) != std::strong_ordering::greater) return bad;
    prev.swap(key);
    prev_start = start;
  }
  return {};
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
[[nodiscard]] std::expected<Block, TableError> decode_block(const SharedBytes& extent, bool is_large, CompressionType code,
                                              const SharedBytes& first_key) {
  const auto bad = std::unexpected(TableError::decode("Invalid bytes"));
  if (first_key.empty() || extent.size() < 4) return bad;
  auto payload = extent.span().first(extent.size() - 4);
  std::vector<std::uint8_t> body;
  if (code == CompressionType::LZ4) {
    auto d = decompress_frame(payload, is_large ? kMaxLargeBody : kMaxNormalBody);
    if (!d) return std::unexpected(d.error());
    body = std::move(*d);
  } else if (code == CompressionType::None) {
    body.assign(payload.begin(), payload.end());
  } else {
    return bad;
  }
  StoredForm stored{extent, code};
  if (is_large) return Block(Block::Large{SharedBytes(std::move(body)), first_key}, std::move(stored));
  if (body.size() < 2) return bad;
  std::size_t n = load_le16(body.data() + body.size() - 2);
  // Ensures that D below cannot wrap. For 22 bytes with n = 2, D is 22 - 4 - 2 = 16.
  if (n == 0 || 2 * n + 2 > body.size()) return bad;
  std::size_t D = body.size() - 2 * n - 2;
  if (D > kMaxBlockData) return bad;
  std::vector<std::uint16_t> offsets(n);
  for (std::size_t i = 0; i < n; ++i) offsets[i] = load_le16(body.data() + D + 2 * i);
  if (auto v = validate_block_entries(std::span(body).first(D), offsets, first_key.span()); !v)
    return std::unexpected(v.error());
  // Only now may the body be cut to its data section: the offsets behind it have been copied out.
  body.resize(D);
  body.shrink_to_fit();
  return Block(Block::Normal{std::move(offsets), SharedBytes(std::move(body)), first_key}, std::move(stored));
}
#pragma GCC diagnostic pop

}  // namespace vael::crdt
