/*
 * Implements the Format verbs. FormatArgs scans the format text, parses each spec's flags, width,
 * precision and verb into a Spec, and hands it with the next argument to FormatOne. FormatOne
 * picks a rendering by the argument's kind. Text, booleans and quoted forms are padded by Pad,
 * while numbers are rebuilt as a printf spec and printed through snprintf by Printf. A verb that a
 * kind does not accept prints a BADTYPE marker.
 */
#include "common/format.h"

#include <cstdio>

namespace mirlot {
namespace {

struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Spec& spec) {
  const bool left = spec.flags.find('-') != std::string::npos;
  // Padding is spaces only, on the left unless the '-' flag is given, and a body at or over the
  // width is not cut: "%5s" of "ab" gives "   ab".
  const size_t fill = spec.width > 0 && static_cast<size_t>(spec.width) > body.size()
                          ? static_cast<size_t>(spec.width) - body.size() : 0;
  if (!left) out.append(fill, ' ');
  out.append(body);
  if (left) out.append(fill, ' ');
}

// Numbers go through snprintf with the caller's flags, width and precision.
template <class V>
void Printf(std::string& out, const Spec& spec, const char* length, char verb, V value) {
  // The spec is rebuilt for snprintf: "%4.4d" on 1 becomes "%4.4lld" and prints "0001".
  std::string f = "%" + spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  f += length;
  f += verb;
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
  // snprintf returns the full length it wanted, so longer output is cut to the 127 characters that
  // fit; an error or empty result appends nothing.
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void FormatOne(std::string& out, const Spec& spec, const FormatArg& a) {
  using K = FormatArg::Kind;
  char verb = spec.verb;
  switch (a.kind) {
    case K::Text:
      if (verb == 'q') return Pad(out, Quote(a.text), spec);
      if (verb == 's' || verb == 'v') {
        std::string_view t = a.text;
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < t.size()) t = t.substr(0, spec.precision);
        return Pad(out, t, spec);
      }
      break;
    case K::Bool:
      if (verb == 'v' || verb == 't' || verb == 's') return Pad(out, a.b ? "true" : "false", spec);
      break;
    case K::Signed:
      // Signed values take %v and %s as %d, and the c and q verbs treat the value as one
      // character.
      if (verb == 'v' || verb == 's') verb = 'd';
      if (verb == 'c') return Printf(out, spec, "", 'c', static_cast<int>(a.i));
      if (verb == 'd') return Printf(out, spec, "ll", 'd', a.i);
      if (verb == 'x' || verb == 'X' || verb == 'o') {
        if (a.i < 0) {  // a negative number keeps its sign in hexadecimal
          // For example, -255 with %x prints "-ff"; the sign comes before any width padding.
          out += '-';
          return Printf(out, spec, "ll", verb, static_cast<unsigned long long>(-a.i));
        }
        return Printf(out, spec, "ll", verb, static_cast<unsigned long long>(a.i));
      }
      if (verb == 'q') return Pad(out, Quote(std::string(1, static_cast<char>(a.i))), spec);
      if (verb == 'f' || verb == 'g' || verb == 'e') return Printf(out, spec, "", verb, static_cast<double>(a.i));
      break;
    case K::Unsigned:
      if (verb == 'v' || verb == 's') verb = 'u';
      // Unsigned values are printed with u even for %d, so snprintf gets a verb matching its
      // unsigned long long argument.
      if (verb == 'd') verb = 'u';
      if (verb == 'u' || verb == 'x' || verb == 'X' || verb == 'o') return Printf(out, spec, "ll", verb, a.u);
      if (verb == 'f' || verb == 'g' || verb == 'e') return Printf(out, spec, "", verb, static_cast<double>(a.u));
      break;
    case K::Float:
      if (verb == 'v' || verb == 's') verb = 'g';
      if (verb == 'f' || verb == 'g' || verb == 'e' || verb == 'F' || verb == 'G' || verb == 'E')
        return Printf(out, spec, "", verb, a.f);
      // The cast truncates toward zero: 2.9 with %d prints 2.
      if (verb == 'd') return Printf(out, spec, "ll", 'd', static_cast<long long>(a.f));
      break;
    case K::Pointer:
      if (verb == 'v' || verb == 'p' || verb == 's') return Printf(out, spec, "", 'p', a.p);
      break;
  }
  // Reached when the verb does not suit the kind; for example, %d on text gives "%!d(BADTYPE)".
  out += "%!";
  out += spec.verb;
  out += "(BADTYPE)";
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes and DEL become \x with two hex digits; for example, byte 0x01
        // becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);  // UTF-8 sequences pass through unchanged
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec spec;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
      spec.flags += format[j++];
    if (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      spec.width = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec.width = spec.width * 10 + (format[j++] - '0');
    }
    if (j < format.size() && format[j] == '.') {
      // A dot without digits sets precision 0, so "%.s" prints no text.
      ++j;
      spec.precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9')
        spec.precision = spec.precision * 10 + (format[j++] - '0');
    }
    // A format ending inside a spec prints the marker and stops, leaving the remaining arguments
    // to the EXTRA list.
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    i = j;
    // Arguments are used in order; a verb with none left prints the MISSING marker, and scanning
    // goes on with the rest of the format.
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, spec, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      // Surplus arguments are each written in the %v form, separated by commas.
      FormatOne(out, Spec{"", -1, -1, 'v'}, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace mirlot
