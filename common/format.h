// printf-style formatting with the verbs the system's messages use:
// %s text, %d integer, %v any value in its natural form, %q a double-quoted
// literal with backslash escapes, plus %x %X %f %g %c and %%. Flags, width and
// precision work as in printf ("INSTANCE#%4.4d" gives "INSTANCE#0001").
// A missing argument prints "%!d(MISSING)", a surplus one "%!(EXTRA value)".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace mirlot {

/// One formatting argument; built implicitly from the usual value types.
struct FormatArg {
  enum class Kind { Text, Signed, Unsigned, Float, Bool, Pointer };
  Kind kind;
  std::string_view text;
  union {
    long long i;
    unsigned long long u;
    double f;
    bool b;
    const void* p;
  };

  FormatArg(std::string_view s) : kind(Kind::Text), text(s), i(0) {}
  FormatArg(const std::string& s) : kind(Kind::Text), text(s), i(0) {}
  FormatArg(const char* s) : kind(Kind::Text), text(s ? s : "<nil>"), i(0) {}
  FormatArg(const Error& e) : kind(Kind::Text), text(e.Ok() ? std::string_view("<nil>") : std::string_view(e.Text())), i(0) {}
  FormatArg(bool v) : kind(Kind::Bool), b(v) {}
  FormatArg(char c) : kind(Kind::Signed), i(c) {}
  FormatArg(const void* v) : kind(Kind::Pointer), p(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FormatArg(T v) : kind(Kind::Signed), i(static_cast<long long>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : kind(Kind::Unsigned), u(static_cast<unsigned long long>(v)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  FormatArg(T v) : kind(Kind::Float), f(static_cast<double>(v)) {}
  template <class T>
    requires std::is_enum_v<T>
  FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
};

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatArgs(format, list);
  }
}

/// The text as a double-quoted literal with backslash escapes (the %q form).
std::string Quote(std::string_view text);

}  // namespace mirlot
