#pragma once

// A value kept as the material it is built from until first use: opening a
// document decodes a text's chunks but builds its tree only when the text
// is first changed or walked.

#include <utility>
#include <variant>

#include "platform/base/error.hpp"

namespace vael::crdt {

template <class Source, class T>
class LazyState {
 public:
  explicit LazyState(Source s) : v_(std::in_place_index<0>, std::move(s)) {}
  static LazyState built(T value) {
    LazyState l{Source{}};
    l.v_.template emplace<1>(std::move(value));
    return l;
  }

  bool is_built() const { return v_.index() == 1; }
  Source* source() { return std::get_if<0>(&v_); }
  const Source* source() const { return std::get_if<0>(&v_); }
  T* value() { return std::get_if<1>(&v_); }
  const T* value() const { return std::get_if<1>(&v_); }
  void set(T value) { v_.template emplace<1>(std::move(value)); }

  // The value, built from the source by build(Source&&) on the first call.
  template <class Build>
  T& force(Build&& build) {
    if (Source* s = source()) {
      Source taken = std::move(*s);
      T value = std::forward<Build>(build)(std::move(taken));
      v_.template emplace<1>(std::move(value));
    }
    T* v = value();
    if (!v) vael::fatal("internal error: entered unreachable code");
    return *v;
  }

 private:
  std::variant<Source, T> v_;
};

}  // namespace vael::crdt
