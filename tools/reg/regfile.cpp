/*
 * Reads and writes the .reg text format. FormatSection turns one key's values into a "[path]"
 * section, using FormatData for each value. ParseRegFile turns a whole file into RegEntry records
 * in file order. It first decodes the file to UTF-8, joins backslash-continued lines, and requires
 * the header before any key or value line; each value line then belongs to the latest section that
 * does not delete its key. ParseData reads quoted, dword: and hex value data, and text types move
 * between UTF-16LE bytes and UTF-8 through the two converters at the end.
 */
#include "tools/reg/regfile.h"

#include <cctype>
#include <cstdint>

#include "common/format.h"
#include "common/utf8.h"

namespace mirlot::tools {

namespace reg = platform::registry;
using reg::ValueType;

namespace {

// ASCII case-insensitive comparison that requires equal lengths, so "HKCU" does not match "HKCU2".
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Lowercase two-digit bytes joined by commas with no trailing comma: bytes 01 AB give "01,ab", and
// empty input gives an empty string.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += Format("%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  return out;
}

// Escapes only backslash and double quote, which ParseQuoted undoes by taking any character after
// a backslash literally.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value's text after "=".
std::string FormatData(const reg::Value& v) {
  // Kept for the generic form at the end, which prints the numeric type in hex; type 11 would give
  // "hex(b):".
  const auto type = static_cast<uint32_t>(v.type);
  switch (v.type) {
    case ValueType::Sz:
      // A string containing CR or LF cannot be one quoted line, so it is written as hex(1): its
      // UTF-16LE bytes plus a two-byte NUL terminator.
      if (v.data.find_first_of("\r\n") == std::string::npos) return Quoted(v.data);
      return "hex(1):" + Hex(Utf8ToUtf16le(v.data).value + std::string(2, '\0'));
    case ValueType::ExpandSz:
      return "hex(2):" + Hex(Utf8ToUtf16le(v.data).value + std::string(2, '\0'));
    case ValueType::MultiSz:
      return "hex(7):" + Hex(Utf8ToUtf16le(v.data).value + std::string(2, '\0'));
    case ValueType::Dword:
      // Only a 4-byte payload prints as dword, read little-endian, so 2a 00 00 00 gives
      // "dword:0000002a"; any other size falls through to the generic hex form.
      if (v.data.size() == 4) {
        uint32_t d = 0;
        for (int i = 0; i < 4; ++i) d |= uint32_t(static_cast<unsigned char>(v.data[i])) << (8 * i);
        return Format("dword:%08x", d);
      }
      break;
    case ValueType::Binary:
      return "hex:" + Hex(v.data);
    default:
      break;
  }
  return Format("hex(%x):", type) + Hex(v.data);
}

// Accepts two-digit hex bytes separated by commas, with spaces or tabs around them, so "01, ab,ff"
// gives three bytes; a single digit or any other separator fails. Empty input gives zero bytes,
// and the result may not exceed reg::kMaxDataSize.
Result<std::string> ParseHexBytes(std::string_view text) {
  std::string out;
  size_t i = 0;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i + 2 > text.size()) return Error("bad hex data");
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("bad hex data");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size()) {
      if (text[i] != ',') return Error("bad hex data");
      ++i;
    }
  }
  if (out.size() > reg::kMaxDataSize) return Error("value too large");
  return out;
}

// Reads a "..." string at the start of `text`; `rest` receives what follows it.
Result<std::string> ParseQuoted(std::string_view text, std::string_view* rest) {
  if (text.empty() || text[0] != '"') return Error("expected a quoted string");
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    // A backslash escapes whatever character follows it; a backslash that is the last character is
    // kept as it is, and the string is then reported as unterminated.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '"') {
      *rest = text.substr(i + 1);
      return out;
    } else {
      out += text[i];
    }
  }
  return Error("unterminated string");
}

// Data that starts with a quote must be a REG_SZ string and nothing else; any text after the
// closing quote is an error.
Result<reg::Value> ParseData(std::string_view text) {
  if (!text.empty() && text[0] == '"') {
    std::string_view rest;
    auto s = ParseQuoted(text, &rest);
    if (!s) return s.error;
    if (!rest.empty()) return Error("text after the string");
    return reg::Value{ValueType::Sz, std::move(s.value)};
  }
  if (text.starts_with("dword:")) {
    const std::string_view digits = text.substr(6);
    // At most eight hex digits fit in 32 bits without overflow; the value is stored as four
    // little-endian bytes, so "dword:2a" gives 2a 00 00 00.
    if (digits.empty() || digits.size() > 8) return Error("bad dword");
    uint32_t d = 0;
    for (char c : digits) {
      const int v = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
      if (v < 0) return Error("bad dword");
      d = d * 16 + static_cast<uint32_t>(v);
    }
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((d >> (8 * i)) & 0xFF);
    return reg::Value{ValueType::Dword, bytes};
  }
  // Plain "hex:" data gets type 3, while "hex(N):" takes its type from N.
  uint32_t type = 3;
  std::string_view hex;
  if (text.starts_with("hex:")) {
    hex = text.substr(4);
  } else if (text.starts_with("hex(")) {
    const size_t close = text.find("):");
    // A value of 4 for close means an empty "hex():"; a value above 12 means more than eight type
    // digits, which would overflow the 32-bit type.
    if (close == std::string_view::npos || close == 4 || close > 12) return Error("bad value type");
    type = 0;
    for (char c : text.substr(4, close - 4)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return Error("bad value type");
      type = type * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    hex = text.substr(close + 2);
  } else {
    return Error("unknown value format");
  }
  auto bytes = ParseHexBytes(hex);
  if (!bytes) return bytes.error;
  reg::Value v{static_cast<ValueType>(type), std::move(bytes.value)};
  switch (v.type) {
    case ValueType::Sz:
    case ValueType::ExpandSz:
    case ValueType::MultiSz: {
      // Text types arrive as UTF-16LE bytes and are stored as UTF-8; an odd byte count or a broken
      // surrogate fails here.
      auto utf8 = Utf16leToUtf8(v.data);
      if (!utf8) return utf8.error;
      std::string s = std::move(utf8.value);
      // UTF-16 "a\0b\0\0" becomes "a\0b\0", and "a\0b" without terminators also becomes "a\0b\0";
      // empty data stays empty.
      if (v.type == ValueType::MultiSz) {
        // Each string ends with NUL and the list with one more; empty strings stay.
        if (!s.empty() && s.back() == '\0') s.pop_back();
        if (!s.empty() && s.back() != '\0') s.push_back('\0');
      } else {
        while (!s.empty() && s.back() == '\0') s.pop_back();  // the terminator
        // The trailing NULs are already gone, so any NUL left here sits inside the text.
        if (s.find('\0') != std::string::npos) return Error("NUL inside a string");
      }
      v.data = std::move(s);
      break;
    }
    case ValueType::Dword:
      // Hex-encoded dword and qword data must be exactly 4 and 8 bytes long.
      if (v.data.size() != 4) return Error("bad dword");
      break;
    case ValueType::Qword:
      if (v.data.size() != 8) return Error("bad qword");
      break;
    default:
      break;
  }
  return v;
}

}  // namespace

Result<std::pair<reg::Hive, std::string>> SplitRootPath(std::string_view full) {
  // The text up to the first backslash names the hive and is matched case-insensitively against
  // short and long names. "hklm\Software\X" gives LocalMachine and "Software\X", and a bare "HKCU"
  // gives an empty path.
  const size_t sep = full.find('\\');
  const std::string_view root = full.substr(0, sep);
  std::string rest = sep == std::string_view::npos ? std::string() : std::string(full.substr(sep + 1));
  static constexpr std::pair<std::string_view, reg::Hive> kRoots[] = {
      {"HKCU", reg::Hive::CurrentUser}, {"HKEY_CURRENT_USER", reg::Hive::CurrentUser},
      {"HKLM", reg::Hive::LocalMachine}, {"HKEY_LOCAL_MACHINE", reg::Hive::LocalMachine},
      {"HKCR", reg::Hive::ClassesRoot}, {"HKEY_CLASSES_ROOT", reg::Hive::ClassesRoot},
  };
  for (const auto& [name, hive] : kRoots) {
    if (IEquals(root, name)) return std::pair{hive, std::move(rest)};
  }
  return Error("Invalid key name.");
}

std::string FormatSection(std::string_view path, const std::vector<std::pair<std::string, reg::Value>>& values) {
  std::string out = "[" + std::string(path) + "]\n";
  // An empty value name is written as "@", the default value, which is how ParseRegFile reads it
  // back.
  for (const auto& [name, v] : values) out += (name.empty() ? "@" : Quoted(name)) + "=" + FormatData(v) + "\n";
  return out;
}

Result<std::vector<RegEntry>> ParseRegFile(std::string_view content) {
  std::string text;
  // A UTF-16LE byte-order mark means the rest is decoded from UTF-16LE; otherwise the text is
  // taken as UTF-8, with any UTF-8 byte-order mark removed.
  if (content.starts_with("\xFF\xFE")) {
    auto u = Utf16leToUtf8(content.substr(2));
    if (!u) return Error("file is not valid UTF-16");
    text = std::move(u.value);
  } else {
    text = content.starts_with("\xEF\xBB\xBF") ? std::string(content.substr(3)) : std::string(content);
  }
  // Logical lines: a trailing "\" continues a line (long hex data).
  std::vector<std::pair<int, std::string>> lines;
  int number = 0;
  bool continued = false;
  size_t pos = 0;
  // The <= makes the text after the last newline, even if empty, still count as a line. Each
  // physical line advances the number, and a joined line keeps the number of its first part.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    // Leading spaces and tabs are dropped, so the indentation of a continuation line never enters
    // the joined hex data.
    line = first == std::string::npos ? std::string() : line.substr(first);
    if (continued) {
      lines.back().second += line;
    } else {
      lines.emplace_back(number, line);
    }
    // A trailing backslash continues the line unless it is a key line, where a backslash belongs
    // to the path; the continuing backslash itself is removed.
    continued = !lines.back().second.empty() && lines.back().second.back() == '\\' && lines.back().second[0] != '[';
    if (continued) lines.back().second.pop_back();
  }
  std::vector<RegEntry> entries;
  bool header = false;
  std::string current;
  for (const auto& [n, line] : lines) {
    auto fail = [n = n](std::string_view why) { return Error(Format("line %d: %s", n, why)); };
    if (line.empty() || line[0] == ';') continue;
    if (!header) {
      // The first line that is neither blank nor a comment must be the header; REGEDIT4 is
      // accepted as well.
      if (line != kRegHeader && line != "REGEDIT4") return fail("not a registry file");
      header = true;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') return fail("bad key line");
      RegEntry e;
      std::string_view path = std::string_view(line).substr(1, line.size() - 2);
      if (!path.empty() && path[0] == '-') {
        e.delete_key = true;
        path.remove_prefix(1);
      }
      auto split = SplitRootPath(path);
      // The root is only checked here; the key keeps the path as written, hive prefix included.
      if (!split) return fail(split.error.Text());
      e.key = std::string(path);
      // After a deletion section, current is empty, so any value lines under it fail with "value
      // outside a key".
      current = e.delete_key ? std::string() : e.key;
      entries.push_back(std::move(e));
      continue;
    }
    if (current.empty()) return fail("value outside a key");
    RegEntry e;
    e.key = current;
    std::string_view rest;
    if (line[0] == '@') {
      e.value_name = "";
      rest = std::string_view(line).substr(1);
    } else {
      auto name = ParseQuoted(line, &rest);
      if (!name) return fail(name.error.Text());
      e.value_name = std::move(name.value);
    }
    if (rest.empty() || rest[0] != '=') return fail("expected \"=\"");
    rest.remove_prefix(1);
    // A value of "-" leaves e.value empty, which marks the value for deletion.
    if (rest != "-") {
      auto v = ParseData(rest);
      if (!v) return fail(v.error.Text());
      e.value = std::move(v.value);
    }
    entries.push_back(std::move(e));
  }
  // An empty or comment-only file has no header and fails here.
  if (!header) return Error("line 1: not a registry file");
  return entries;
}

Result<std::string> Utf8ToUtf16le(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    // The lead byte gives n, the count of continuation bytes, and the code point's high bits.
    if (c < 0x80) { cp = c; n = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 3; }
    else return Error("invalid UTF-8");
    // The loop needs n more bytes after i, so a lone 0xE2 at the end fails instead of reading past
    // the input.
    if (i + n >= s.size()) return Error("invalid UTF-8");
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return Error("invalid UTF-8");
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms such as a two-byte sequence below 0x80, values above U+10FFFF, and
    // surrogate code points.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Error("invalid UTF-8");
    i += n + 1;
    auto unit = [&](uint32_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    // A code point above the 16-bit range becomes a surrogate pair: U+1F600 gives 0xD83D and
    // 0xDE00, written as the bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

Result<std::string> Utf16leToUtf8(std::string_view b) {
  if (b.size() % 2) return Error("invalid UTF-16");
  std::string out;
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t cp = static_cast<unsigned char>(b[i]) | (uint32_t(static_cast<unsigned char>(b[i + 1])) << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low surrogate right after it; a lone low surrogate is rejected
      // below.
      if (i + 3 >= b.size()) return Error("invalid UTF-16");
      const uint32_t lo = static_cast<unsigned char>(b[i + 2]) | (uint32_t(static_cast<unsigned char>(b[i + 3])) << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return Error("invalid UTF-16");
      // 0xD83D and 0xDE00 combine to U+1F600; i skips the second unit here and moves past the next
      // two in the loop header.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return Error("invalid UTF-16");
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace mirlot::tools
