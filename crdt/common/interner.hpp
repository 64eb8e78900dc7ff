#pragma once

// The interner behind InternalString: one process-wide set of shared text
// entries. Only internal_string.cpp and the tests' probe use it.

#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "crdt/common/internal_string.hpp"

namespace vael::crdt::detail {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    EngineHasher h;
    h.write_str(s);
    return std::size_t(h.finish());
  }
  std::size_t operator()(const InternEntry* e) const { return (*this)(std::string_view(e->text)); }
};

struct TextEq {
  using is_transparent = void;
  static std::string_view view(std::string_view s) { return s; }
  static std::string_view view(const InternEntry* e) { return e->text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return view(a) == view(b); }
};

class Interner {
 public:
  InternEntry* intern(std::string_view text) {
    std::lock_guard lock(mu_);
    if (auto it = set_.find(text); it != set_.end()) {
      (*it)->refs.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
    auto* e = new InternEntry{{2}, std::string(text)};  // the set's and the caller's
    set_.insert(e);
    if (set_.bucket_count() >= threshold_) sweep();
    return e;
  }

  // Takes `e` out of the set, but only when the set lists this very entry:
  // an equal text interned later by someone else stays.
  void remove(InternEntry* e) {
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

  static void drop(InternEntry* e) {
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
  std::unordered_set<InternEntry*, TextHash, TextEq> set_;
  std::size_t threshold_ = 65536;
};

// The one interner of the process.
Interner& interner();

}  // namespace vael::crdt::detail
