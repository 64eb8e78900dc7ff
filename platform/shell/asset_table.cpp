/*
 * Answers requests for page files out of the compressed tables built into the program. A request
 * path is resolved to a table key by binary search, the body behind that key is decompressed into
 * a fresh buffer, and the content type is worked out from the key and the decompressed bytes. The
 * tables are only read and nothing is cached, so repeated requests decompress again.
 */
#include "platform/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "platform/log/log.hpp"

namespace vael::shell {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // The search gives the first key not less than the wanted one, which may be a different key:
  // with only "/app.js" stored, "/app" lands on it, and the equality test below turns that into
  // null.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  const AssetBody& b = bodies_[e->body];
  std::vector<std::uint8_t> out(e->raw_size);
  size_t out_size = out.size();
  // An empty file compresses to a stream that still needs a valid output pointer.
  std::uint8_t scratch = 0;
  // `out_size` goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // shorter than `raw_size` is refused as well as one that does not fit.
  if (BrotliDecoderDecompress(b.size, b.data, &out_size, out.empty() ? &scratch : out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != e->raw_size) {
    VAEL_ERROR("vael_shell::assets", "stored asset body does not decompress", {"key", key});
    return std::nullopt;
  }
  return out;
}

namespace {

bool starts_with(std::span<const std::uint8_t> b, std::string_view magic, size_t at = 0) {
  // The length test comes first so that memcmp stays inside the body; "WEBP" at offset 8 needs at
  // least 12 bytes.
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Binary formats recognised by their leading bytes.
std::optional<std::string> sniff(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "wOF2"sv)) return "font/woff2";
  if (starts_with(b, "wOFF"sv)) return "font/woff";
  if (starts_with(b, "OTTO"sv)) return "font/otf";
  // The sv suffix keeps the zero bytes; as a plain C string this magic would have length 0 and
  // match every body.
  if (starts_with(b, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with(b, "%PDF-"sv)) return "application/pdf";
  if (starts_with(b, "\x1f\x8b"sv)) return "application/gzip";
  if (starts_with(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts_with(b, "\x00asm"sv)) return "application/wasm";
  return std::nullopt;
}

std::string by_extension(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".svg", "image/svg+xml"},  {".json", "application/json"},
  };
  // The comparison is case-sensitive: ".HTML" ends up as text/plain.
  for (auto [ext, type] : types)
    if (ends_with(path, ext)) return std::string(type);
  return "text/plain";
}

}  // namespace

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
  if (!ends_with(path, ".svg"))
    if (auto t = sniff(body)) return *t;
  return by_extension(path);
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  std::string p(path);
  // The path is not normalised: "/help/" tries "/help/", "/help/.html" and "/help//index.html"
  // before the fallback.
  const AssetEntry* e = table.find(p);
  if (!e) e = table.find(p + ".html");
  if (!e) e = table.find(p + "/index.html");
  if (!e) {
    VAEL_DEBUG("vael_shell::assets", "asset not found, falling back to index.html", {"path", path});
    e = table.find("/index.html");
  }
  if (!e) return std::unexpected(Error(ErrorKind::NotFound, "asset not found: " + p));
  auto body = table.get(e->key);
  if (!body) return std::unexpected(Error(ErrorKind::NotFound, "asset not found: " + p));
  ServedAsset out;
  out.key = std::string(e->key);
  // Typed by the entry's key, not the request, so "/about" answered by "/about.html" can still
  // become text/html. This must precede the move of the body below.
  out.content_type = content_type_for(e->key, *body);
  out.body = std::move(*body);
  // No content security policy is configured, so the hash list is not sent.
  return out;
}

}  // namespace vael::shell
