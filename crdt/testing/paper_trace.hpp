#pragma once
// Where the recorded editing trace lives and how it is read, for the text
// benchmarks and the engine's sync tests: the build names the copy kept in
// bench/data/, VAEL_PAPER_TRACE names another file, and a benchmark that
// cannot read it says so and skips.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/utf8.hpp"

namespace vael::bench {

#ifdef VAEL_PAPER_TRACE_DEFAULT
inline std::string paper_trace_path() {
  const char* env = std::getenv("VAEL_PAPER_TRACE");
  return env && *env ? env : VAEL_PAPER_TRACE_DEFAULT;
}
#endif

// The whole decompressed file, or nothing when it is missing or damaged.
inline std::optional<std::string> read_gzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char chunk[1 << 16];
  int n;
  while ((n = gzread(f, chunk, sizeof chunk)) > 0) out.append(chunk, std::size_t(n));
  bool ok = n == 0;
  gzclose(f);
  if (!ok) return std::nullopt;
  return out;
}

// One patch: at `pos` (code points) delete `del` code points, then insert `ins`.
struct PaperPatch {
  std::uint64_t pos = 0;
  std::uint64_t del = 0;
  std::string ins;
};
struct PaperTrace {
  std::vector<std::vector<PaperPatch>> txns;  // each transaction's patches, in order
  std::string end_content;
  std::size_t patches = 0;
};

namespace detail {

// A reader of the trace's JSON that builds no document tree: the trace is
// 16 MB of text, and the test programs read it in unoptimised builds.
class TraceJson {
 public:
  explicit TraceJson(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool failed() const { return failed_; }
  bool at_end() {
    space();
    return p_ == end_;
  }
  // Consumes `c` (after white space) when it comes next.
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool expect(char c) { return take(c) || fail(); }
  // Steps through an array (after its '['): true while an element follows,
  // false at the closing `close` or on an error. `first` starts true.
  bool next_item(bool& first, char close) {
    if (take(close)) return false;
    if (!first && !expect(',')) return false;
    first = false;
    return true;
  }
  // The same through an object (after its '{'), reading each member's key.
  bool next_member(bool& first, std::string& key) {
    if (!next_item(first, '}')) return false;
    return string(key) && expect(':');
  }

  bool string(std::string& out) {
    out.clear();
    if (!expect('"')) return false;
    while (p_ != end_ && *p_ != '"') {
      if (static_cast<unsigned char>(*p_) < 0x20) return fail();
      if (*p_ != '\\') {
        out += *p_++;
        continue;
      }
      if (++p_ == end_) return fail();
      const char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return fail();
          }
          append_utf8(out, char32_t(cp));
          break;
        }
        default: return fail();
      }
    }
    return expect('"');
  }

  bool number(std::uint64_t& out) {
    space();
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail();
    out = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (out > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return fail();
      out = out * 10 + std::uint64_t(*p_++ - '0');
    }
    return true;
  }

  // Any value, read and dropped (nesting bounded).
  bool skip(int depth = 0) {
    if (depth > 64) return fail();
    space();
    if (p_ == end_) return fail();
    std::string scratch;
    bool first = true;
    switch (*p_) {
      case '"': return string(scratch);
      case '[':
        ++p_;
        while (next_item(first, ']'))
          if (!skip(depth + 1)) return false;
        return !failed_;
      case '{':
        ++p_;
        while (next_member(first, scratch))
          if (!skip(depth + 1)) return false;
        return !failed_;
      default:
        // Numbers and literals: everything up to the next delimiter.
        while (p_ != end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && !is_space(*p_)) ++p_;
        return true;
    }
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail();
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') out |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= std::uint32_t(c - 'A' + 10);
      else return fail();
    }
    return true;
  }
  const char* p_;
  const char* end_;
  bool failed_ = false;
};

// One patch: [position, deleted, inserted].
inline bool read_patch(TraceJson& j, PaperPatch& out) {
  return j.expect('[') && j.number(out.pos) && j.expect(',') && j.number(out.del) && j.expect(',') &&
         j.string(out.ins) && j.expect(']');
}

inline bool read_txn(TraceJson& j, std::vector<PaperPatch>& out) {
  if (!j.expect('{')) return false;
  bool first = true;
  std::string key;
  while (j.next_member(first, key)) {
    if (key != "patches") {
      if (!j.skip()) return false;
      continue;
    }
    if (!j.expect('[')) return false;
    bool first_patch = true;
    while (j.next_item(first_patch, ']'))
      if (!read_patch(j, out.emplace_back())) return false;
  }
  return !j.failed();
}

}  // namespace detail

// The trace at `path` (gzip-compressed JSON: endContent, and txns of
// patches [position, deleted, inserted]), or nothing with why it failed.
inline std::optional<PaperTrace> load_paper_trace(const std::string& path, std::string& why) {
  std::optional<std::string> raw = read_gzip_file(path);
  if (!raw) {
    why = "cannot read " + path;
    return std::nullopt;
  }
  detail::TraceJson j(*raw);
  PaperTrace t;
  bool has_txns = false, has_end = false;
  bool first = true;
  std::string key;
  bool ok = j.expect('{');
  while (ok && j.next_member(first, key)) {
    if (key == "endContent") {
      ok = j.string(t.end_content);
      has_end = true;
    } else if (key == "txns") {
      has_txns = true;
      ok = j.expect('[');
      bool first_txn = true;
      while (ok && j.next_item(first_txn, ']')) {
        ok = detail::read_txn(j, t.txns.emplace_back());
        t.patches += t.txns.back().size();
      }
    } else {
      ok = j.skip();
    }
  }
  if (!ok || j.failed() || !j.at_end() || !has_txns || !has_end) {
    why = path + " is not an editing trace";
    return std::nullopt;
  }
  return t;
}

}  // namespace vael::bench
