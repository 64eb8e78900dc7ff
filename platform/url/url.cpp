#include "platform/url/url.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vael::url {

namespace {

using Fail = std::unexpected<std::string>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

void encode_into(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set))
    out += fmt::format("%{:02X}", c);
  else
    out += ch;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

bool forbidden_host(char c) {
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool forbidden_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host(c) || u < 0x20 || c == '%' || u == 0x7F;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Saturates above 2^32: every caller refuses such values anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  if (in.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : in) {
    unsigned d;
    if (radix == 16 && is_hex(c))
      d = unsigned(hex_value(c));
    else if (radix == 10 && is_digit(c))
      d = unsigned(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7')
      d = unsigned(c - '0');
    else
      return std::nullopt;
    v = v * radix + d;
    if (v > (std::uint64_t(1) << 40)) v = std::uint64_t(1) << 40;
  }
  return v;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail("invalid IPv4 address: too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Fail("invalid IPv4 address: bad number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fail("invalid IPv4 address: part out of range");
  const std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail("invalid IPv4 address: out of range");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  const auto bad = [] { return Fail("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> addr{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (!eof()) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && !eof() && is_hex(at(p))) {
      value = value * 16 + unsigned(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (!eof() && at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return bad();
        }
        if (eof() || !is_digit(at(p))) return bad();
        while (!eof() && is_digit(at(p))) {
          const unsigned n = unsigned(at(p) - '0');
          if (!v4)
            v4 = n;
          else if (*v4 == 0)
            return bad();
          else
            v4 = *v4 * 10 + n;
          if (*v4 > 255) return bad();
          ++p;
        }
        addr[piece] = std::uint16_t(addr[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (!eof() && at(p) == ':') {
      ++p;
      if (eof()) return bad();
    } else if (!eof()) {
      return bad();
    }
    addr[piece] = std::uint16_t(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> zero_start;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (addr[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && addr[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zero_start = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && addr[i] == 0) continue;
    ignore0 = false;
    if (zero_start && *zero_start == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", addr[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return Fail("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    std::string out;
    for (char c : in) {
      if (forbidden_host(c)) return Fail("forbidden host code point");
      encode_into(out, c, EncodeSet::C0);
    }
    return out;
  }
  std::string domain = percent_decode(in);
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return Fail("host needs international domain-name processing");
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      return Fail("host needs international domain-name processing");
  for (char& c : domain) c = lower(c);
  if (domain.empty()) return Fail("empty host");
  for (char c : domain)
    if (forbidden_domain(c)) return Fail("forbidden domain code point");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

struct Url {
  std::string scheme, username, password;
  std::optional<std::string> host;  // serialised; none is the null host
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && windows_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }

  std::string serialize() const {
    std::string out = scheme + ":";
    if (host) {
      out += "//";
      if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
      }
      out += *host;
      if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
      out += *opaque_path;
    } else {
      if (!host && path.size() > 1 && path[0].empty()) out += "/.";
      for (const auto& seg : path) out += "/" + seg;
    }
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

enum class State {
  SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

std::expected<std::string, std::string> parse_and_serialize(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_seen = false, inside_brackets = false, password_seen = false;
  const std::size_t n = input.size();
  // p may step one before the start, as the standard's pointer does.
  for (std::ptrdiff_t p = 0;; ++p) {
    const bool eof = p >= std::ptrdiff_t(n);
    const char c = eof ? '\0' : input[std::size_t(p)];
    const auto remaining_starts = [&](char x) { return std::size_t(p + 1) < n && input[std::size_t(p + 1)] == x; };
    const bool special = is_special(url.scheme);
    switch (state) {
      case State::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer += lower(c);
          state = State::Scheme;
        } else {
          return Fail("relative URL without a base");
        }
        break;
      case State::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(c);
        } else if (!eof && c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (is_special(url.scheme)) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = "";
            state = State::OpaquePath;
          }
        } else {
          return Fail("relative URL without a base");
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (!eof && c == '/' && remaining_starts('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (!eof && c == '@') {
          if (at_seen) buffer = "%40" + buffer;
          at_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            encode_into(password_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_seen && buffer.empty()) return Fail("credentials without a host");
          p -= std::ptrdiff_t(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return Fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return Fail(host.error());
          url.host = *host;
          buffer.clear();
          state = State::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return Fail("empty host");
          if (buffer.empty()) {
            url.host = "";
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return Fail(host.error());
            url.host = *host;
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long port = 0;
            for (char d : buffer) {
              port = port * 10 + unsigned(d - '0');
              if (port > 65535) return Fail("invalid port number");
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = std::uint16_t(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return Fail("invalid port number");
        }
        break;
      case State::File:
        url.host = "";
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return Fail(host.error());
            url.host = *host == "localhost" ? "" : *host;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query = "";
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (special && c == '\\'));
          if (double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = "";
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, c, EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (!eof && c == '?') {
          url.query = "";
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (!eof && c == ' ') {
          *url.opaque_path += (remaining_starts('?') || remaining_starts('#')) ? "%20" : " ";
        } else if (!eof) {
          encode_into(*url.opaque_path, c, EncodeSet::C0);
        }
        break;
      case State::Query:
        if (eof || c == '#') {
          for (char b : buffer) encode_into(*url.query, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (!eof) {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        if (!eof) encode_into(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    if (eof && p >= std::ptrdiff_t(n)) break;
  }
  return url.serialize();
}

}  // namespace vael::url
