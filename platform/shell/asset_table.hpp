#pragma once

// The embedded asset table: every page file, Brotli-compressed, in static
// read-only data generated at build time (see tools/asset_gen.cpp).
//
//   entries  sorted by key, bytewise:  { key "/index.html", body index, raw size }
//   bodies   one per distinct content: { compressed bytes, compressed size }
//   hashes   one per script, in the order the build walked the folder:
//            { kind, "'sha256-<base64 of SHA-256 over text with CRLF -> LF>'" }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace vael::shell {

struct AssetBody {
  const std::uint8_t* data;  // Brotli stream, static storage
  std::size_t size;
};

struct AssetEntry {
  std::string_view key;   // "/" + path under the page folder
  std::uint32_t body;     // index into the bodies
  std::size_t raw_size;   // decompressed size
};

struct ScriptHash {
  enum class Kind { script, style };
  Kind kind;
  std::string_view hash;  // 53 characters, quotes included
};

// A view over static tables; copying is cheap and the spans must outlive it
// (the generated tables are static, so they do).
class AssetTable {
 public:
  AssetTable() = default;
  // Requires: `entries` sorted by key with unique keys; every body index valid.
  AssetTable(std::span<const AssetEntry> entries, std::span<const AssetBody> bodies,
             std::span<const ScriptHash> hashes)
      : entries_(entries), bodies_(bodies), hashes_(hashes) {}

  // Does nothing: the tables are ready as data.
  void setup() const {}
  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes, decompressed anew on every call; nothing when absent
  // (or, which the build prevents, when the stored body is corrupt).
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  const AssetBody& body_of(const AssetEntry& e) const { return bodies_[e.body]; }
  std::span<const AssetEntry> entries() const { return entries_; }
  std::span<const AssetBody> bodies() const { return bodies_; }
  // The same list for every page: no page has inline hashes of its own.
  std::span<const ScriptHash> script_hashes(std::string_view page_key) const {
    (void)page_key;
    return hashes_;
  }

 private:
  std::span<const AssetEntry> entries_;
  std::span<const AssetBody> bodies_;
  std::span<const ScriptHash> hashes_;
};

// What the custom scheme answers for one request path.
struct ServedAsset {
  std::string key;                  // the entry that answered
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (none today)
};

// Looks `path` up, then path + ".html", path + "/index.html", then falls back
// to "/index.html"; fails with "asset not found: <path>" when even that is absent.
[[nodiscard]] Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// Content type: sniffed from the leading bytes (not for ".svg"), else by extension.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body);

}  // namespace vael::shell
