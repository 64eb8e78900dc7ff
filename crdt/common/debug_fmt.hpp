#pragma once

// Diagnostic text forms: a sink, the layout options and the builders through
// which every engine type writes its form (structure, tuple, list, map, set).
// The compact layout keeps everything on one line; the alternate layout puts
// each member on a line of its own, four spaces further in per level.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/common/debug_fmt_fwd.hpp"

namespace vael::crdt {

// Where a form is written. A failing write ends the form; nothing is written
// after it and the failure is the form's result.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(std::string_view piece) = 0;  // false on failure
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view piece) override {
    out_.append(piece);
    return true;
  }

 private:
  std::string& out_;
};

// Writes pieces to a sink, padding every line started inside a nested
// member of the alternate layout. Borrows the sink for its own lifetime.
class Formatter {
 public:
  Formatter(Sink& sink, FmtOptions options) : sink_(&sink), options_(options) {}

  bool write(std::string_view piece);
  const FmtOptions& options() const { return options_; }
  bool alternate() const { return options_.alternate; }

  // Runs `body` with options replaced (used for members formatted without
  // options inside the fixed pieces of own forms).
  template <class F>
  bool with_options(FmtOptions options, F&& body) {
    FmtOptions saved = options_;
    options_ = options;
    bool ok = body(*this);
    options_ = saved;
    return ok;
  }

  // One more level of indentation for everything written inside `body`.
  template <class F>
  bool indented(F&& body) {
    ++depth_;
    bool ok = body(*this);
    --depth_;
    return ok;
  }

 private:
  Sink* sink_;
  FmtOptions options_;
  int depth_ = 0;
  bool on_newline_ = false;
};

// Text escaping of the quoted text form, without the quotes.
void append_escaped_text(std::string& out, std::string_view text);
// The float64 form (shortest round trip, exponent outside [1e-4, 1e16)).
std::string float64_text(double v);

// ---- builders -------------------------------------------------------------

class DebugStruct {
 public:
  DebugStruct(Formatter& f, std::string_view name) : f_(f) { ok_ = f_.write(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    if (!ok_) return *this;
    if (f_.alternate()) {
      if (!has_fields_) ok_ = f_.write(" {\n");
      ok_ = ok_ && f_.indented([&](Formatter& g) {
              return g.write(name) && g.write(": ") && detail::fmt_member(g, v) && g.write(",\n");
            });
    } else {
      ok_ = f_.write(has_fields_ ? ", " : " { ") && f_.write(name) && f_.write(": ") &&
            detail::fmt_member(f_, v);
    }
    has_fields_ = true;
    return *this;
  }
  // Shows the name and " { .. }" in place of members.
  bool finish_non_exhaustive() { return ok_ && f_.write(" { .. }"); }
  bool finish() {
    if (!ok_ || !has_fields_) return ok_;
    return f_.write(f_.alternate() ? "}" : " }");
  }

 private:
  Formatter& f_;
  bool ok_ = true;
  bool has_fields_ = false;
};

class DebugTuple {
 public:
  DebugTuple(Formatter& f, std::string_view name) : f_(f) { ok_ = f_.write(name); }
  template <class T>
  DebugTuple& field(const T& v) {
    if (!ok_) return *this;
    if (f_.alternate()) {
      if (!has_fields_) ok_ = f_.write("(\n");
      ok_ = ok_ && f_.indented([&](Formatter& g) { return detail::fmt_member(g, v) && g.write(",\n"); });
    } else {
      ok_ = f_.write(has_fields_ ? ", " : "(") && detail::fmt_member(f_, v);
    }
    has_fields_ = true;
    return *this;
  }
  bool finish() {
    if (!ok_ || !has_fields_) return ok_;
    return f_.write(")");
  }

 private:
  Formatter& f_;
  bool ok_ = true;
  bool has_fields_ = false;
};

// Lists ("[..]") and sets ("{..}").
class DebugInner {
 public:
  DebugInner(Formatter& f, std::string_view open, std::string_view close)
      : f_(f), close_(close) {
    ok_ = f_.write(open);
  }
  template <class T>
  DebugInner& entry(const T& v) {
    if (!ok_) return *this;
    if (f_.alternate()) {
      if (!has_entries_) ok_ = f_.write("\n");
      ok_ = ok_ && f_.indented([&](Formatter& g) { return detail::fmt_member(g, v) && g.write(",\n"); });
    } else {
      ok_ = (!has_entries_ || f_.write(", ")) && detail::fmt_member(f_, v);
    }
    has_entries_ = true;
    return *this;
  }
  template <class K, class V>
  DebugInner& pair(const K& k, const V& v) {
    if (!ok_) return *this;
    if (f_.alternate()) {
      if (!has_entries_) ok_ = f_.write("\n");
      ok_ = ok_ && f_.indented([&](Formatter& g) {
              return detail::fmt_member(g, k) && g.write(": ") && detail::fmt_member(g, v) && g.write(",\n");
            });
    } else {
      ok_ = (!has_entries_ || f_.write(", ")) && detail::fmt_member(f_, k) && f_.write(": ") &&
            detail::fmt_member(f_, v);
    }
    has_entries_ = true;
    return *this;
  }
  bool finish() { return ok_ && f_.write(close_); }

 private:
  Formatter& f_;
  std::string_view close_;
  bool ok_ = true;
  bool has_entries_ = false;
};

inline DebugInner debug_list(Formatter& f) { return DebugInner(f, "[", "]"); }
inline DebugInner debug_map(Formatter& f) { return DebugInner(f, "{", "}"); }
inline DebugInner debug_set(Formatter& f) { return DebugInner(f, "{", "}"); }

template <class T>
bool debug_fmt(Formatter& f, const std::vector<T>& v) {
  auto l = debug_list(f);
  for (const auto& e : v) l.entry(e);
  return l.finish();
}

template <class T>
bool debug_fmt(Formatter& f, const std::optional<T>& v) {
  if (!v) return f.write("None");
  return DebugTuple(f, "Some").field(*v).finish();
}

// The range form: start, "..", end (each following the options). The
// returned member borrows both bounds: use it within the full expression.
template <class T>
auto debug_range(const T& start, const T& end) {
  return [&start, &end](Formatter& g) {
    return detail::fmt_member(g, start) && g.write("..") && detail::fmt_member(g, end);
  };
}


// A byte list printed as decimal numbers ([104, 105]).
bool debug_fmt_byte_list(Formatter& f, std::span<const std::uint8_t> bytes);

}  // namespace vael::crdt
