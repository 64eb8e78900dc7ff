#pragma once

// What a header needs to declare a type's diagnostic form, and what a caller
// needs to ask for one: the formatter named but not defined, the layout
// options, the scalar forms and to_debug. The formatter, the builders and the
// forms of standard containers are in debug_fmt.hpp, for the files that write
// forms.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vael::crdt {

class Formatter;

enum class HexMode : std::uint8_t { None, Lower, Upper };

struct FmtOptions {
  bool alternate = false;       // multi-line layout
  HexMode hex = HexMode::None;  // integers in hexadecimal digits
};

// ---- scalar forms ---------------------------------------------------------

bool debug_fmt(Formatter& f, bool v);
bool debug_fmt(Formatter& f, double v);
bool debug_fmt(Formatter& f, std::string_view text);  // quoted text form
bool debug_fmt(Formatter& f, const std::string& text);
bool debug_fmt(Formatter& f, const char* text);
bool debug_fmt_unsigned(Formatter& f, std::uint64_t v, int width_bits);
bool debug_fmt_signed(Formatter& f, std::int64_t v, int width_bits);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
bool debug_fmt(Formatter& f, T v) {
  if constexpr (std::is_signed_v<T>)
    return debug_fmt_signed(f, static_cast<std::int64_t>(v), int(sizeof(T) * 8));
  else
    return debug_fmt_unsigned(f, static_cast<std::uint64_t>(v), int(sizeof(T) * 8));
}

// The byte-string form b"..".
bool debug_fmt_bytes(Formatter& f, std::span<const std::uint8_t> bytes);

namespace detail {
// A member is a value with a debug_fmt overload, or a callable that writes
// its own form.
template <class T>
bool fmt_member(Formatter& f, const T& v) {
  if constexpr (std::is_invocable_r_v<bool, const T&, Formatter&>)
    return v(f);
  else
    return debug_fmt(f, v);
}

using FormWriter = bool (*)(Formatter& f, const void* value);
// Runs `write` on `value` into a string under `options`.
std::string to_debug_with(const void* value, FormWriter write, FmtOptions options);
}  // namespace detail

// A member of debug_fmt_struct: its name and a value with a form (or a
// callable that writes one). Borrows the value for the full expression.
struct NamedMember {
  template <class T>
  NamedMember(std::string_view member_name, const T& v)
      : name(member_name),
        value(&v),
        write([](Formatter& f, const void* p) { return detail::fmt_member(f, *static_cast<const T*>(p)); }) {}
  std::string_view name;
  const void* value;
  detail::FormWriter write;
};

// The structure form "Name { a: .., b: .. }", for a header that writes a
// form inline without the builders of debug_fmt.hpp.
bool debug_fmt_struct(Formatter& f, std::string_view name, std::initializer_list<NamedMember> members);

// The unit value "()".
bool debug_fmt_unit(Formatter& f);

// The diagnostic form of any value with a debug_fmt overload.
template <class T>
std::string to_debug(const T& v, FmtOptions options = {}) {
  return detail::to_debug_with(
      &v, [](Formatter& f, const void* p) { return detail::fmt_member(f, *static_cast<const T*>(p)); }, options);
}

}  // namespace vael::crdt
