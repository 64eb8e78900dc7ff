#include "crdt/common/internal_string.hpp"

#include "crdt/common/internal_string_probe.hpp"

#include <bit>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace vael::crdt {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    EngineHasher h;
    h.write_str(s);
    return std::size_t(h.finish());
  }
  std::size_t operator()(const detail::InternEntry* e) const { return (*this)(std::string_view(e->text)); }
};

struct TextEq {
  using is_transparent = void;
  static std::string_view view(std::string_view s) { return s; }
  static std::string_view view(const detail::InternEntry* e) { return e->text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return view(a) == view(b); }
};

class Interner {
 public:
  detail::InternEntry* intern(std::string_view text) {
    std::lock_guard lock(mu_);
    if (auto it = set_.find(text); it != set_.end()) {
      (*it)->refs.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
    auto* e = new detail::InternEntry{{2}, std::string(text)};  // the set's and the caller's
    set_.insert(e);
    if (set_.bucket_count() >= threshold_) sweep();
    return e;
  }

  // Takes `e` out of the set, but only when the set lists this very entry:
  // an equal text interned later by someone else stays.
  void remove(detail::InternEntry* e) {
    std::lock_guard lock(mu_);
    auto it = set_.find(std::string_view(e->text));
    if (it == set_.end() || *it != e) return;
    set_.erase(it);
    drop(e);
    std::size_t slots = set_.bucket_count();
    if (set_.size() < slots / 2 && slots > 128) set_.rehash(0);
  }

  bool contains(std::string_view text) {
    std::lock_guard lock(mu_);
    return set_.find(text) != set_.end();
  }
  std::size_t capacity() {
    std::lock_guard lock(mu_);
    return set_.bucket_count();
  }

  static void drop(detail::InternEntry* e) {
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
  }

 private:
  void sweep() {
    std::size_t removed = 0;
    for (auto it = set_.begin(); it != set_.end();) {
      // Under the lock nobody can take a new reference from the set, so an
      // entry held by the set alone stays unused.
      if ((*it)->refs.load(std::memory_order_acquire) == 1) {
        drop(*it);
        it = set_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed > set_.size() / 2) set_.rehash(0);
    threshold_ *= 2;
  }

  std::mutex mu_;
  std::unordered_set<detail::InternEntry*, TextHash, TextEq> set_;
  std::size_t threshold_ = 65536;
};

Interner& interner() {
  static Interner* instance = new Interner();  // never destroyed: handles may outlive statics
  return *instance;
}

}  // namespace

InternalString InternalString::intern(std::string_view text) {
  InternalString s;
  if (text.size() <= 7) {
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
  const char* p = reinterpret_cast<const char*>(&word_) + 1;
  return {p, std::size_t((word_ >> 4) & 0xF)};
}

void InternalString::release() {
  if (is_inline()) return;
  auto* e = entry();
  word_ = 1;
  if (e->refs.load(std::memory_order_acquire) == 2) {
    e->refs.fetch_add(1, std::memory_order_relaxed);  // keeps e alive while we lock
    interner().remove(e);
    Interner::drop(e);
  }
  Interner::drop(e);
}

std::uint32_t InternalStringProbe::ref_count(const InternalString& s) {
  return s.is_inline() ? 0 : s.entry()->refs.load();
}

void InternalStringProbe::evict(const InternalString& s) {
  if (!s.is_inline()) interner().remove(s.entry());
}

void InternalStringProbe::abandon_to_set(InternalString& s) {
  if (s.is_inline()) return;
  auto* e = s.entry();
  s.word_ = 1;
  Interner::drop(e);
}

bool InternalStringProbe::interner_contains(std::string_view text) { return interner().contains(text); }
std::size_t InternalStringProbe::interner_capacity() { return interner().capacity(); }

bool debug_fmt(Formatter& f, const InternalString& s) {
  return f.write("InternalString(") && debug_fmt(f, s.as_str()) && f.write(")");
}

std::string to_string(const InternalString& s) { return std::string(s.as_str()); }

std::uint32_t KeyRegister::register_key(const InternalString& key) {
  auto [it, fresh] = index_.try_emplace(key, std::uint32_t(keys_.size()));
  if (fresh) keys_.push_back(key);
  return it->second;
}

}  // namespace vael::crdt
