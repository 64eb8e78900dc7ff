/*
 * Turns text into one-word handles, reads it back and gives up references. A handle to a longer
 * text owns one count on a shared entry, which release returns, unlisting the entry once no other
 * handle holds it.
 */
#include "crdt/common/internal_string.hpp"

#include "crdt/common/debug_fmt.hpp"
#include "crdt/common/interner.hpp"

#include <bit>
#include <cstring>

namespace vael::crdt {
namespace detail {

Interner& interner() {
  static Interner* instance = new Interner();  // never destroyed: handles may outlive statics
  return *instance;
}

}  // namespace detail

using detail::Interner;
using detail::interner;

InternalString InternalString::intern(std::string_view text) {
  InternalString s;
  if (text.size() <= 7) {
    // For "ab" the word becomes 0x626121: tag bit and length 2 in the low byte, then the two
    // characters.
    std::uint64_t w = 1 | (std::uint64_t(text.size()) << 4);
    for (std::size_t i = 0; i < text.size(); ++i)
      w |= std::uint64_t(static_cast<unsigned char>(text[i])) << (8 * (i + 1));
    s.word_ = std::uintptr_t(w);
    return s;
  }
  s.word_ = reinterpret_cast<std::uintptr_t>(interner().intern(text));
  return s;
}

std::string_view InternalString::as_str() const {
  if (!is_inline()) return entry()->text;
  // Little-endian word: the text starts in the second byte of the word.
  static_assert(std::endian::native == std::endian::little);
  // An inline view points into this handle itself, so it must not outlive or survive a change of
  // the handle.
  const char* p = reinterpret_cast<const char*>(&word_) + 1;
  return {p, std::size_t((word_ >> 4) & 0xF)};
}

void InternalString::release() {
  if (is_inline()) return;
  auto* e = entry();
  word_ = 1;
  // Two counts mean this handle and the interner's set. With no other user the count then goes 3,
  // 2 when unlisted, 1, and 0, which deletes the entry.
  if (e->refs.load(std::memory_order_acquire) == 2) {
    e->refs.fetch_add(1, std::memory_order_relaxed);  // keeps e alive while we lock
    interner().remove(e);
    Interner::drop(e);
  }
  Interner::drop(e);
}

bool debug_fmt(Formatter& f, const InternalString& s) {
  return f.write("InternalString(") && debug_fmt(f, s.as_str()) && f.write(")");
}

std::string to_string(const InternalString& s) { return std::string(s.as_str()); }

std::uint32_t KeyRegister::register_key(const InternalString& key) {
  // The size is read before the push, so a new key's index equals its position in keys_; a
  // repeated key keeps its first index.
  auto [it, fresh] = index_.try_emplace(key, std::uint32_t(keys_.size()));
  if (fresh) keys_.push_back(key);
  return it->second;
}

}  // namespace vael::crdt
