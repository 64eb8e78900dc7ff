#pragma once

// Unsigned integers as little-endian bytes, the order of every stored and
// wire format of ours that is not a sort key. The same bytes on any host;
// on ours each is one plain load or store.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vael {

namespace detail {

template <class T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <class T>
void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
template <class T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t bytes[sizeof v];
  store_le(bytes, v);
  out.insert(out.end(), bytes, bytes + sizeof v);
}
#pragma GCC diagnostic pop

}  // namespace detail

// The value of the 2, 4 or 8 bytes at `p`. REQUIRES: they are readable.
inline std::uint16_t load_le16(const std::uint8_t* p) { return detail::load_le<std::uint16_t>(p); }
inline std::uint32_t load_le32(const std::uint8_t* p) { return detail::load_le<std::uint32_t>(p); }
inline std::uint64_t load_le64(const std::uint8_t* p) { return detail::load_le<std::uint64_t>(p); }

// Writes `v` over the 2, 4 or 8 bytes at `p`. REQUIRES: they are writable.
inline void store_le16(std::uint8_t* p, std::uint16_t v) { detail::store_le(p, v); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) { detail::store_le(p, v); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) { detail::store_le(p, v); }

// Appends the 2, 4 or 8 bytes of `v` to `out`.
inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) { detail::append_le(out, v); }
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) { detail::append_le(out, v); }
inline void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) { detail::append_le(out, v); }

}  // namespace vael
