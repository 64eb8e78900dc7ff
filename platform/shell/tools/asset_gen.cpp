// Build step: turns page folders into the embedded asset table, a C++ file of
// static data (layout in platform/shell/asset_table.hpp).
//
//   asset_gen OUT.cpp QUALIFIED_FUNCTION DIR=PREFIX [DIR=PREFIX ...]
//
// Every file under DIR becomes the key PREFIX + its relative path ("/" + ...).
// Bodies are Brotli-compressed at the highest quality; files with identical
// bytes share one body. Scripts (".js", ".mjs") get a hash record over their
// text with CRLF reduced to LF.

#include <brotli/encode.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

// Files before folders, each sorted by name, so the walk order is stable.
void walk(const fs::path& dir, const std::string& prefix, std::vector<File>& out) {
  std::vector<fs::path> files, dirs;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // A page's tests/ folder holds its Node tests: they are not the page.
    if (name.empty() || name[0] == '.' || name == "node_modules" || name == "package.json" ||
        name == "package-lock.json" || (name == "tests" && e.is_directory()))
      continue;
    (e.is_directory() ? dirs : files).push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& f : files) out.push_back({prefix + f.filename().string(), read_file(f)});
  for (const auto& d : dirs) walk(d, prefix + d.filename().string() + "/", out);
}

std::string compress(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string base64(const unsigned char* d, size_t n) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = d[i] << 16 | (i + 1 < n ? d[i + 1] << 8 : 0) | (i + 2 < n ? d[i + 2] : 0);
    out += A[v >> 18 & 63];
    out += A[v >> 12 & 63];
    out += i + 1 < n ? A[v >> 6 & 63] : '=';
    out += i + 2 < n ? A[v & 63] : '=';
  }
  return out;
}

std::string script_hash(const std::string& text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, lf.data(), lf.size());
  return "'sha256-" + base64(digest, 32) + "'";
}

bool is_script(const std::string& key) {
  auto ends = [&](std::string_view t) { return key.size() >= t.size() && key.compare(key.size() - t.size(), t.size(), t) == 0; };
  return ends(".js") || ends(".mjs");
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7f && c != '?') out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: asset_gen OUT.cpp QUALIFIED_FUNCTION DIR=PREFIX...\n";
    return 2;
  }
  try {
    std::string out_path = argv[1], function = argv[2];
    auto sep = function.rfind("::");
    std::string ns = sep == std::string::npos ? "" : function.substr(0, sep);
    std::string fn = sep == std::string::npos ? function : function.substr(sep + 2);
    std::vector<File> files;
    for (int i = 3; i < argc; ++i) {
      std::string arg = argv[i];
      auto eq = arg.rfind('=');
      if (eq == std::string::npos) throw std::runtime_error("expected DIR=PREFIX: " + arg);
      fs::path dir = arg.substr(0, eq);
      if (fs::is_directory(dir)) walk(dir, arg.substr(eq + 1), files);
    }
    // Hash records in walk order; entries sorted by key.
    std::vector<std::string> hashes;
    for (const auto& f : files)
      if (is_script(f.key)) hashes.push_back(script_hash(f.bytes));
    std::vector<const File*> sorted;
    for (const auto& f : files) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i]->key == sorted[i - 1]->key) throw std::runtime_error("two files map to " + sorted[i]->key);

    std::map<std::string, size_t> body_index;  // raw bytes -> body
    std::vector<std::string> bodies;
    std::vector<size_t> entry_body;
    for (auto* f : sorted) {
      auto [it, fresh] = body_index.try_emplace(f->bytes, bodies.size());
      if (fresh) bodies.push_back(compress(f->bytes));
      entry_body.push_back(it->second);
    }

    std::ostringstream o;
    o << "// Generated by asset_gen from the page folders; do not edit.\n"
      << "#include \"platform/shell/asset_table.hpp\"\n\n"
      << "namespace {\n";
    for (size_t i = 0; i < bodies.size(); ++i) {
      o << "alignas(8) const unsigned char body" << i << "[] = {";
      for (size_t j = 0; j < bodies[i].size(); ++j) {
        if (j % 24 == 0) o << "\n ";
        o << static_cast<unsigned>(static_cast<unsigned char>(bodies[i][j])) << ',';
      }
      o << "};\n";
    }
    o << "const vael::shell::AssetBody bodies[] = {\n";
    for (size_t i = 0; i < bodies.size(); ++i) o << "  {body" << i << ", sizeof body" << i << "},\n";
    if (bodies.empty()) o << "  {nullptr, 0},\n";
    o << "};\nconst vael::shell::AssetEntry entries[] = {\n";
    for (size_t i = 0; i < sorted.size(); ++i)
      o << "  {" << cpp_string(sorted[i]->key) << ", " << entry_body[i] << ", " << sorted[i]->bytes.size() << "},\n";
    if (sorted.empty()) o << "  {\"\", 0, 0},\n";
    o << "};\nconst vael::shell::ScriptHash hashes[] = {\n";
    for (const auto& h : hashes) o << "  {vael::shell::ScriptHash::Kind::script, " << cpp_string(h) << "},\n";
    if (hashes.empty()) o << "  {vael::shell::ScriptHash::Kind::script, \"\"},\n";
    o << "};\n}  // namespace\n\n";
    if (!ns.empty()) o << "namespace " << ns << " {\n";
    o << "const vael::shell::AssetTable& " << fn << "() {\n"
      << "  static const vael::shell::AssetTable table(\n"
      << "      std::span<const vael::shell::AssetEntry>(entries, " << sorted.size() << "),\n"
      << "      std::span<const vael::shell::AssetBody>(bodies, " << bodies.size() << "),\n"
      << "      std::span<const vael::shell::ScriptHash>(hashes, " << hashes.size() << "));\n"
      << "  return table;\n}\n";
    if (!ns.empty()) o << "}  // namespace " << ns << "\n";

    // Only replace the output when it changed, so unchanged pages rebuild nothing.
    std::string text = o.str();
    std::string old;
    if (fs::exists(out_path)) old = read_file(out_path);
    if (old != text) {
      std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + out_path);
    }
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
