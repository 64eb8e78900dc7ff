/*
 * Compares the embedded asset table with the page folder on disk and checks how a request path
 * turns into a served body. The table tests look at raw bytes, shared bodies and script hashes;
 * the serving tests add the fallback to the index page and the content type. Expected bodies and
 * hashes are computed from the source files when the tests run, so the table must have been built
 * from those same files.
 */
#include "platform/shell/asset_table.hpp"

#include <gcrypt.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace vael::shell {
const AssetTable& test_assets();
namespace {

std::string file_text(const std::string& rel) {
  std::ifstream in(std::string(VAEL_SOURCE_DIR) + "/platform/shell/tests/page/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(AssetTable, ServesFilesByteExact) {
  const auto& t = test_assets();
  // The list includes a file with CRLF line ends, which must come back unreduced, and an empty
  // file, which must be found and not be taken for a missing one.
  for (const char* rel : {"index.html", "app.js", "style.css", "lib/crlf.js", "empty.txt"}) {
    auto body = t.get(std::string("/") + rel);
    ASSERT_TRUE(body) << rel;
    EXPECT_EQ(as_text(*body), file_text(rel)) << rel;
  }
  EXPECT_FALSE(t.get("/missing.js"));
  EXPECT_FALSE(t.get("index.html")) << "keys carry the leading slash";
}

TEST(AssetTable, KeysSortedAndIdenticalFilesShareOneBody) {
  const auto& t = test_assets();
  auto entries = t.entries();
  // Strictly less, so a duplicate key fails here as well as a wrong order.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
  const AssetEntry* a = t.find("/fonts/Face-400.woff2");
  const AssetEntry* b = t.find("/fonts/Face-700.woff2");
  const AssetEntry* c = t.find("/fonts/Other-400.woff2");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->body, b->body);
  EXPECT_NE(a->body, c->body);
  // Exactly one body is saved, by the two Face fonts. Another pair of identical files in the page
  // folder would break this count.
  EXPECT_EQ(t.bodies().size(), entries.size() - 1);
  // The shell's own page modules are part of the table.
  EXPECT_TRUE(t.find("/vendor/vael-shell/core.js"));
  EXPECT_TRUE(t.find("/vendor/vael-shell/support.js"));
  EXPECT_TRUE(t.find("/vendor/barcode-scanner.js"));
}

// Builds the expected record on its own: the SHA-256 digest in Base64, with the prefix and single
// quotes of a Content-Security-Policy hash source.
std::string sha256_record(const std::string& text) {
  unsigned char d[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, d, text.data(), text.size());
  gchar* b64 = g_base64_encode(d, 32);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

TEST(AssetTable, ScriptHashesCoverScriptsWithCrlfReduced) {
  const auto& t = test_assets();
  std::set<std::string> hashes;
  size_t scripts = 0;
  for (const auto& h : t.script_hashes("/index.html")) {
    EXPECT_EQ(h.kind, ScriptHash::Kind::script);
    // 8 characters for the opening quote and sha256-, 44 for 32 bytes in Base64, and 1 for the
    // closing quote make 53.
    EXPECT_EQ(h.hash.size(), 53u);
    hashes.insert(std::string(h.hash));
  }
  for (const auto& e : t.entries())
    if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) ++scripts;
  EXPECT_EQ(t.script_hashes("/index.html").size(), scripts);
  // The walk visits a folder's files before its subfolders: "/app.js" first.
  EXPECT_EQ(std::string(t.script_hashes("/").front().hash), sha256_record(file_text("app.js")));
  std::string crlf = file_text("lib/crlf.js");
  // Without a CRLF in the file the two hashes below would be equal and the test would show
  // nothing.
  ASSERT_NE(crlf.find("\r\n"), std::string::npos);
  std::string lf;
  // Drops a CR only when an LF follows directly, so a lone CR stays part of the hashed text.
  for (size_t i = 0; i < crlf.size(); ++i)
    if (!(crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n')) lf += crlf[i];
  EXPECT_TRUE(hashes.contains(sha256_record(lf)));
  EXPECT_FALSE(hashes.contains(sha256_record(crlf)));
}

// A path that matches no file, a folder such as /lib included, gets the index page and its type.
// The reported key is that of the file served, not the path asked for.
TEST(ServeAsset, FallsBackToIndexAndTypesContent) {
  const auto& t = test_assets();
  struct Case {
    std::string path, key, type;
  } cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/nope", "/index.html", "text/html"},
      {"/lib", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/lib/mod.mjs", "/lib/mod.mjs", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/fonts/Face-400.woff2", "/fonts/Face-400.woff2", "font/woff2"},
      {"/empty.txt", "/empty.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    auto s = serve_asset(t, c.path);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->key, c.key) << c.path;
    EXPECT_EQ(s->content_type, c.type) << c.path;
    // The comparison ignores case, as header names do; no served asset may bring a policy header
    // of its own.
    for (const auto& [name, value] : s->headers) EXPECT_NE(g_ascii_strcasecmp(name.c_str(), "content-security-policy"), 0);
  }
  EXPECT_EQ(as_text(serve_asset(t, "/nope")->body), file_text("index.html"));
  EXPECT_EQ(serve_asset(t, "/fonts/Face-400.woff2")->body, serve_asset(t, "/fonts/Face-700.woff2")->body);
}

// With an empty table there is no index page to fall back to, so the error names the path that was
// asked for.
TEST(ServeAsset, NoIndexMeansNotFound) {
  AssetTable empty;
  auto s = serve_asset(empty, "/x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "asset not found: /x");
}

// A PNG signature overrides the .css name, but a .svg name keeps its type whatever the bytes are.
// Plain text takes its type from the extension, or text/plain without one.
TEST(ContentType, SniffsBinaryButNotSvg) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(content_type_for("/a.css", bytes("\x89PNG\r\n\x1a\nxxxx")), "image/png");
  EXPECT_EQ(content_type_for("/a.svg", bytes("\x89PNG\r\n\x1a\nxxxx")), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.js", bytes("let x = 1;")), "text/javascript");
  EXPECT_EQ(content_type_for("/noext", bytes("plain")), "text/plain");
}

}  // namespace
}  // namespace vael::shell
