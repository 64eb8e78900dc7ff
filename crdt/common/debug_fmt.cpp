#include "crdt/common/debug_fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/base/utf8.hpp"

namespace vael::crdt {

bool Formatter::write(std::string_view piece) {
  if (depth_ == 0) {
    // Nothing is padded at the top level, but the flag is still kept current so a nested write
    // that follows knows whether it begins a line. An empty piece leaves it alone.
    if (!piece.empty()) on_newline_ = piece.back() == '\n';
    return sink_->write(piece);
  }
  // Pad every line that starts inside a nested member.
  static constexpr std::string_view kPad = "                                                                ";
  while (!piece.empty()) {
    if (on_newline_) {
      // Four spaces per level, sent in chunks of kPad so that any depth works.
      std::size_t n = std::size_t(depth_) * 4;
      while (n > 0) {
        std::size_t k = n < kPad.size() ? n : kPad.size();
        if (!sink_->write(kPad.substr(0, k))) return false;
        n -= k;
      }
    }
    // Each line keeps its newline, and the flag outlives the call. Writing "a\nb" at the start of
    // a line pads both lines; a later "c" continues the second one without padding.
    std::size_t nl = piece.find('\n');
    std::string_view line = nl == std::string_view::npos ? piece : piece.substr(0, nl + 1);
    on_newline_ = nl != std::string_view::npos;
    if (!sink_->write(line)) return false;
    piece.remove_prefix(line.size());
  }
  return true;
}

bool debug_fmt(Formatter& f, bool v) { return f.write(v ? "true" : "false"); }

std::string float64_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  double mag = std::fabs(v);
  char buf[64];
  // Very large and very small magnitudes use an exponent. Zero is excluded because it is below
  // 1e-4 and would otherwise print as 0e0 instead of 0.0.
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    // to_chars gives the exponent a sign and at least two digits. Parsing and reprinting it turns
    // 1e+16 into 1e16 and 1.5e-07 into 1.5e-7.
    int exp = std::stoi(s.substr(e + 1));
    return mant + "e" + std::to_string(exp);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // The shortest fixed form of 3.0 is "3"; the suffix keeps it recognizable as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool debug_fmt(Formatter& f, double v) { return f.write(float64_text(v)); }

namespace {

bool is_unprintable(char32_t c) {
  // Control characters, the soft hyphen, zero-width and directional marks, line separators, the
  // byte order mark and surrogates: characters that would be invisible or disturb the layout if
  // printed as they are.
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Moves i past the character just read, so start to i spans its original bytes.
    char32_t c = next_scalar(text, i, BadUtf8::PerByte);  // a bad byte shows as one U+FFFD
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else if (c == 0xFFFD) {
          // Written out instead of copied from the input, since a bad byte copied through would
          // make the output invalid UTF-8.
          out += "\xEF\xBF\xBD";  // also what a bad byte shows as
        } else {
          out += text.substr(start, i - start);
        }
    }
  }
}

bool debug_fmt(Formatter& f, std::string_view text) {
  std::string out = "\"";
  append_escaped_text(out, text);
  out += '"';
  return f.write(out);
}

bool debug_fmt(Formatter& f, const std::string& text) { return debug_fmt(f, std::string_view(text)); }
bool debug_fmt(Formatter& f, const char* text) { return debug_fmt(f, std::string_view(text)); }

bool debug_fmt_struct(Formatter& f, std::string_view name, std::initializer_list<NamedMember> members) {
  DebugStruct s(f, name);
  // The value is an untyped pointer, so each member must carry the writer that matches its real
  // type.
  for (const NamedMember& m : members) s.field(m.name, [&m](Formatter& g) { return m.write(g, m.value); });
  return s.finish();
}

bool debug_fmt_unit(Formatter& f) { return f.write("()"); }

std::string detail::to_debug_with(const void* value, FormWriter write, FmtOptions options) {
  std::string out;
  StringSink sink(out);
  Formatter f(sink, options);
  // The result is dropped, so the caller gets whatever text was collected. The writer must match
  // the type behind value.
  write(f, value);
  return out;
}

bool debug_fmt_unsigned(Formatter& f, std::uint64_t v, int width_bits) {
  char buf[32];
  int base = f.options().hex == HexMode::None ? 10 : 16;
  // Cuts off sign-extension bits: an 8-bit -1 arrives as 64 ones and prints as ff in hex. Width 64
  // skips the mask because shifting by 64 is undefined.
  if (width_bits < 64) v &= (std::uint64_t{1} << width_bits) - 1;
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (f.options().hex == HexMode::Upper)
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return f.write(s);
}

bool debug_fmt_signed(Formatter& f, std::int64_t v, int width_bits) {
  // Hex shows the two's complement bits at the value's own width, with no minus sign; decimal
  // keeps the sign.
  if (f.options().hex != HexMode::None) return debug_fmt_unsigned(f, std::uint64_t(v), width_bits);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return f.write(std::string_view(buf, std::size_t(r.ptr - buf)));
}

bool debug_fmt_bytes(Formatter& f, std::span<const std::uint8_t> bytes) {
  std::string out = "b\"";
  for (std::uint8_t b : bytes) {
    switch (b) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Bytes are judged singly, not as UTF-8, so C3 A9 prints as \xc3\xa9.
        if (b >= 32 && b <= 126) {
          out.push_back(char(b));
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(b));
          out += buf;
        }
    }
  }
  out += '"';
  return f.write(out);
}

bool debug_fmt_byte_list(Formatter& f, std::span<const std::uint8_t> bytes) {
  // Layout is left to the list builder, unlike debug_fmt_bytes, which writes one literal.
  auto l = debug_list(f);
  for (std::uint8_t b : bytes) l.entry(b);
  return l.finish();
}

}  // namespace vael::crdt
