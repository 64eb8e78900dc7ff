#pragma once
// Where the recorded editing trace lives and how it is read: the build
// names the copy kept in bench/data/, VAEL_PAPER_TRACE names another file,
// and a benchmark that cannot read it says so and skips.

#include <zlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vael::bench {

inline std::string paper_trace_path() {
  const char* env = std::getenv("VAEL_PAPER_TRACE");
  return env && *env ? env : VAEL_PAPER_TRACE_DEFAULT;
}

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

}  // namespace vael::bench
