#pragma once
// Where the recorded editing trace lives and how it is read: the build
// names the copy kept in bench/data/, VAEL_PAPER_TRACE names another file,
// and a benchmark that cannot read it says so and skips.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

// The trace at `path` (gzip-compressed JSON: endContent, and txns of
// patches [position, deleted, inserted]), or nothing with why it failed.
inline std::optional<PaperTrace> load_paper_trace(const std::string& path, std::string& why) {
  std::optional<std::string> raw = read_gzip_file(path);
  if (!raw) {
    why = "cannot read " + path;
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.contains("txns") || !j.contains("endContent")) {
    why = path + " is not an editing trace";
    return std::nullopt;
  }
  PaperTrace t;
  try {
    t.end_content = j["endContent"].get<std::string>();
    for (const auto& txn : j["txns"]) {
      std::vector<PaperPatch>& out = t.txns.emplace_back();
      for (const auto& p : txn["patches"])
        out.push_back(PaperPatch{p[0].get<std::uint64_t>(), p[1].get<std::uint64_t>(), p[2].get<std::string>()});
      t.patches += out.size();
    }
  } catch (const nlohmann::json::exception& e) {
    why = path + ": " + e.what();
    return std::nullopt;
  }
  return t;
}

}  // namespace vael::bench
