#pragma once

// The engine's string for recurring names (map keys, root names, style keys).
// Texts of up to 7 bytes live inline in one word (bit 0 set, bits 4-7 the
// length, bits 8-63 the bytes); longer texts share one entry of the
// process-wide interner, so equal texts share one allocation.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/common/debug_fmt_fwd.hpp"
#include "crdt/common/engine_hash.hpp"

namespace vael::crdt {

namespace detail {
struct InternEntry {
  std::atomic<std::uint32_t> refs;  // the interner's set holds one while it lists the entry
  std::string text;                 // immutable
};
}  // namespace detail

class InternalString {
 public:
  InternalString() : word_(1) {}  // the empty text
  static InternalString intern(std::string_view text);
  InternalString(std::string_view text) : InternalString(intern(text)) {}  // NOLINT: implicit by design
  InternalString(const char* text) : InternalString(intern(text)) {}       // NOLINT

  InternalString(const InternalString& o) : word_(o.word_) { retain(); }
  InternalString(InternalString&& o) noexcept : word_(o.word_) { o.word_ = 1; }
  InternalString& operator=(const InternalString& o) {
    if (this != &o) {
      InternalString copy(o);
      swap(copy);
    }
    return *this;
  }
  InternalString& operator=(InternalString&& o) noexcept {
    if (this != &o) {
      release();
      word_ = o.word_;
      o.word_ = 1;
    }
    return *this;
  }
  ~InternalString() { release(); }
  void swap(InternalString& o) noexcept { std::swap(word_, o.word_); }

  // The text, borrowed for the life of this handle.
  std::string_view as_str() const;
  bool is_inline() const { return (word_ & 1) != 0; }

  friend bool operator==(const InternalString& a, const InternalString& b) {
    if (a.word_ == b.word_) return true;
    if (a.is_inline() || b.is_inline()) return false;  // the form depends on the length only
    return a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const InternalString& a, const InternalString& b) {
    return a.as_str().compare(b.as_str()) <=> 0;
  }
  void hash(EngineHasher& h) const { h.write_str(as_str()); }

 private:
  friend struct InternalStringProbe;  // tests only: tests/internal_string_probe.hpp

  void retain() const {
    if (!is_inline()) entry()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release();
  detail::InternEntry* entry() const { return reinterpret_cast<detail::InternEntry*>(word_); }

  std::uintptr_t word_;  // inline word or pointer to the entry (bit 0 clear)
};

struct InternalStringHash {
  std::size_t operator()(const InternalString& s) const {
    EngineHasher h;
    s.hash(h);
    return std::size_t(h.finish());
  }
};

bool debug_fmt(Formatter& f, const InternalString& s);  // InternalString("meta")
std::string to_string(const InternalString& s);

// Gives each distinct key a dense index in the order of first registration.
class KeyRegister {
 public:
  std::uint32_t register_key(const InternalString& key);
  const std::vector<InternalString>& keys() const { return keys_; }

 private:
  std::vector<InternalString> keys_;
  std::unordered_map<InternalString, std::uint32_t, InternalStringHash> index_;
};

// Lookup in a sorted array of (key, value) pairs by bisection.
template <class V>
const V* lookup_by_internal_string(const std::vector<std::pair<InternalString, V>>& sorted,
                                   std::string_view key) {
  std::size_t lo = 0, hi = sorted.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = sorted[mid].first.as_str().compare(key);
    if (c == 0) return &sorted[mid].second;
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

template <class V>
const V* lookup_by_internal_string(const std::map<InternalString, V>& m, std::string_view key) {
  auto it = m.find(InternalString(key));
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace vael::crdt

template <>
struct std::hash<vael::crdt::InternalString> : vael::crdt::InternalStringHash {};
