// mirlot-reg: the registry tool, with the syntax of reg.exe.
//   mirlot-reg query KEY [/v NAME | /ve] [/s]
//   mirlot-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   mirlot-reg delete KEY [/v NAME | /ve | /va] [/f]
//   mirlot-reg export KEY FILE [/y]
//   mirlot-reg import FILE
// Exit code 0 on success, 1 with one "ERROR: ..." line on standard error otherwise.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/format.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tools/reg/regfile.h"

namespace reg = mirlot::platform::registry;
using mirlot::Error;
using mirlot::Format;
using mirlot::Result;
using reg::ValueType;

namespace {

// Printed by main in place of the text of any not-found error.
constexpr std::string_view kMissing = "The system was unable to find the specified registry key or value.";

// The parsed command line. positional holds the key path and, for export and import, the file.
struct Args {
  std::string op;
  std::vector<std::string> positional;
  std::optional<std::string> value;  // /v NAME, or "" for /ve
  bool all_values = false;           // /va
  bool recurse = false;              // /s
  bool force = false;                // /f, /y
  std::optional<std::string> type;   // /t
  std::optional<std::string> data;   // /d
};

// Each character is cast to unsigned char so tolower stays defined for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// argv[1] is the operation, matched case-insensitively. Options start with '-' or '/', and their
// names are case-insensitive. For example, "/V Name" sets value to "Name", while "/etc/file" has
// an unknown name and stays positional. An argument starting with '-' and an unknown name is a
// syntax error.
Result<Args> Parse(int argc, char** argv) {
  const Error syntax("Invalid syntax.");
  if (argc < 2) return syntax;
  Args a;
  a.op = Lower(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    static const std::vector<std::string> kOptions = {"v", "ve", "va", "s", "f", "y", "t", "d"};
    const std::string opt = arg.size() > 1 ? Lower(arg.substr(1)) : std::string();
    const bool known = std::find(kOptions.begin(), kOptions.end(), opt) != kOptions.end();
    // "/" also starts every absolute path: only the option names are options.
    if (arg.size() < 2 || (arg[0] != '-' && (arg[0] != '/' || !known))) {
      a.positional.push_back(arg);
      continue;
    }
    // Consumes the following argument by advancing i, so that argument is never parsed as an
    // option. It returns nullopt when no argument is left.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (opt == "v") {
      // A second /v, /v after /ve, or /v as the last argument is a syntax error.
      if (a.value || !(a.value = next())) return syntax;
    } else if (opt == "ve") {
      if (a.value) return syntax;
      a.value = "";
    } else if (opt == "va") {
      a.all_values = true;
    } else if (opt == "s") {
      a.recurse = true;
    } else if (opt == "f" || opt == "y") {
      a.force = true;
    } else if (opt == "t") {
      if (!(a.type = next())) return syntax;
    } else if (opt == "d") {
      if (!(a.data = next())) return syntax;
    } else {
      return syntax;
    }
  }
  return a;
}

const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::None: return "REG_NONE";
    case ValueType::Sz: return "REG_SZ";
    case ValueType::ExpandSz: return "REG_EXPAND_SZ";
    case ValueType::Binary: return "REG_BINARY";
    case ValueType::Dword: return "REG_DWORD";
    case ValueType::MultiSz: return "REG_MULTI_SZ";
    case ValueType::Qword: return "REG_QWORD";
  }
  // Reached only for a type value outside the listed enumerators.
  return "REG_NONE";
}

// Reads at most the first 8 bytes, first byte lowest. For example, bytes 01 02 give 0x0201.
uint64_t LittleEndian(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

// Strings are printed raw and integers in hex. For a multi-string, the final terminator is dropped
// and each remaining NUL is shown as "\0", so a NUL b NUL prints as "a\0b". Any other type is
// printed as two uppercase hex digits per byte.
std::string DataText(const reg::Value& v) {
  switch (v.type) {
    case ValueType::Sz:
    case ValueType::ExpandSz:
      return v.data;
    case ValueType::Dword:
    case ValueType::Qword:
      return Format("0x%x", LittleEndian(v.data));
    case ValueType::MultiSz: {
      std::string s = v.data;
      if (!s.empty()) s.pop_back();
      std::string out;
      for (char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    default: {
      std::string out;
      for (char c : v.data) out += Format("%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      return out;
    }
  }
}

// An empty value name is shown as (Default).
std::string ValueLine(const std::string& name, const reg::Value& v) {
  return "    " + (name.empty() ? std::string("(Default)") : name) + "    " + TypeName(v.type) + "    " + DataText(v) + "\n";
}

// Splits "ROOT\path" into a hive and a subpath; a root SplitRootPath cannot split returns its
// error.
Result<reg::Key> Open(const std::string& full, reg::Access access) {
  auto split = mirlot::tools::SplitRootPath(full);
  if (!split) return split.error;
  return reg::OpenKey(split.value.first, split.value.second, access);
}

/// A clean full path for output: the hive's long name, then the path as given.
std::string FullName(const std::string& full) {
  auto split = mirlot::tools::SplitRootPath(full);
  std::string out(reg::HiveName(split.value.first));
  std::string rest = split.value.second;
  // A trailing backslash is dropped, so a path with and without it prints the same; an empty rest
  // prints only the hive name.
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();
  return rest.empty() ? out : out + "\\" + rest;
}

// With /v or /ve only that one value is printed, and /s has no effect. Otherwise the key is listed
// by the recursive show below.
Error Query(const Args& a) {
  if (a.positional.size() != 1) return Error("Invalid syntax.");
  const std::string path = FullName(a.positional[0]);
  auto key = Open(a.positional[0], reg::kKeyRead);
  if (!key) return key.error;
  if (a.value) {
    auto v = key.value.GetValue(*a.value);
    if (!v) return v.error;
    std::cout << "\n" << path << "\n" << ValueLine(*a.value, v.value) << "\n";
    return {};
  }
  // Values of a key, then its subkeys: listed by name, or each in full with /s.
  std::function<Error(const reg::Key&, const std::string&)> show = [&](const reg::Key& k, const std::string& p) -> Error {
    auto names = k.ValueNames();
    if (!names) return names.error;
    std::cout << "\n" << p << "\n";
    for (const auto& n : names.value) {
      auto v = k.GetValue(n);
      if (!v) return v.error;
      std::cout << ValueLine(n, v.value);
    }
    auto subs = k.SubKeyNames();
    if (!subs) return subs.error;
    if (!a.recurse) {
      // A blank line separates values from the subkey list, but only when there are subkeys.
      if (!subs.value.empty()) std::cout << "\n";
      for (const auto& s : subs.value) std::cout << p << "\\" << s << "\n";
      return {};
    }
    // With /s the walk goes depth-first, and the first error stops it.
    for (const auto& s : subs.value) {
      auto sub = reg::OpenKey(k, s, reg::kKeyRead);
      if (!sub) return sub.error;
      if (Error e = show(sub.value, p + "\\" + s)) return e;
    }
    return {};
  };
  return show(key.value, path);
}

// Accepts decimal, or hex after "0x", with no sign or spaces. The check keeps v * base + d within
// max. With max 0xFF, v = 0xF and d = 0xF give (255 - 15) / 16 = 15, which is not above 15, so the
// result 255 is allowed. A bare "0x" is read as decimal and fails on the 'x'.
Result<uint64_t> ParseNumber(const std::string& s, uint64_t max) {
  if (s.empty()) return Error("Invalid syntax.");
  size_t pos = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  uint64_t v = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    int d;
    if (std::isdigit(static_cast<unsigned char>(c))) d = c - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) d = std::tolower(c) - 'a' + 10;
    else return Error("Invalid syntax.");
    if (v > (max - d) / base) return Error("Invalid syntax.");
    v = v * base + d;
  }
  return v;
}

// The type defaults to REG_SZ and the data to empty. For a multi-string, each "\0" in the data
// becomes a NUL, and a final NUL is added when anything was written, so "a\0b" gives a NUL b NUL.
// For integers, empty data means 0, written little-endian in 4 or 8 bytes.
Result<reg::Value> MakeValue(const Args& a) {
  const std::string type = a.type ? *a.type : "REG_SZ";
  const std::string data = a.data.value_or("");
  const std::string t = Lower(type);
  if (t == "reg_sz") return reg::Value{ValueType::Sz, data};
  if (t == "reg_expand_sz") return reg::Value{ValueType::ExpandSz, data};
  if (t == "reg_multi_sz") {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\\' && i + 1 < data.size() && data[i + 1] == '0') {
        out.push_back('\0');
        ++i;
      } else {
        out.push_back(data[i]);
      }
    }
    if (!out.empty()) out.push_back('\0');
    return reg::Value{ValueType::MultiSz, out};
  }
  if (t == "reg_dword" || t == "reg_qword") {
    const bool dword = t == "reg_dword";
    // The limit follows the type: a Dword accepts at most 0xFFFFFFFF, so "0x100000000" fails as
    // invalid syntax.
    auto n = ParseNumber(data.empty() ? "0" : data, dword ? 0xFFFFFFFFull : ~0ull);
    if (!n) return n.error;
    std::string bytes(dword ? 4 : 8, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((n.value >> (8 * i)) & 0xFF);
    return reg::Value{dword ? ValueType::Dword : ValueType::Qword, bytes};
  }
  if (t == "reg_binary" || t == "reg_none") {
    // Binary data is read two hex digits per byte, so an odd length is refused. "0aFF" gives bytes
    // 0x0A and 0xFF.
    if (data.size() % 2) return Error("Invalid syntax.");
    std::string bytes;
    for (size_t i = 0; i < data.size(); i += 2) {
      auto b = ParseNumber("0x" + data.substr(i, 2), 0xFF);
      if (!b) return b.error;
      bytes.push_back(static_cast<char>(b.value));
    }
    return reg::Value{t == "reg_binary" ? ValueType::Binary : ValueType::None, bytes};
  }
  return Error("Invalid syntax.");
}

// End of input counts as No. Only "y" or "yes", in any case, count as yes.
bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = Lower(answer);
  return answer == "y" || answer == "yes";
}

// Without /v or /ve the key is only created, and /t or /d is then a syntax error.
Error Add(const Args& a) {
  if (a.positional.size() != 1 || a.all_values || a.recurse) return Error("Invalid syntax.");
  auto split = mirlot::tools::SplitRootPath(a.positional[0]);
  if (!split) return split.error;
  auto key = reg::CreateKey(split.value.first, split.value.second, reg::kKeyAll);
  if (!key) return key.error;
  if (!a.value) {
    if (a.type || a.data) return Error("Invalid syntax.");
    return {};
  }
  auto v = MakeValue(a);
  if (!v) return v.error;
  // Asks only when the value already exists and /f was not given.
  if (!a.force && key.value.key.GetValue(*a.value) &&
      !Confirm(Format("Value %s exists, overwrite", a.value->empty() ? "(Default)" : *a.value))) {
    return Error("The operation was canceled by the user.");
  }
  // The typed setters check what the type may hold (text without NUL, no empty list element).
  switch (v.value.type) {
    case ValueType::Sz: return key.value.key.SetString(*a.value, v.value.data);
    case ValueType::ExpandSz: return key.value.key.SetExpandString(*a.value, v.value.data);
    case ValueType::MultiSz: {
      std::vector<std::string> items;
      std::string_view rest = v.value.data;
      // Splits the data back at each NUL. This relies on MakeValue ending non-empty data with a
      // NUL, so every find reaches a terminator. Data "a\0\0b" gives the items "a", "" and "b".
      while (!rest.empty()) {
        const size_t end = rest.find('\0');
        items.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
      }
      return key.value.key.SetStrings(*a.value, items);
    }
    default: return key.value.key.SetValue(*a.value, v.value);
  }
}

// Deletes depth-first: every subkey goes before its parent, and the first error stops the walk.
Error DeleteTree(const reg::Key& parent, const std::string& name) {
  auto key = reg::OpenKey(parent, name, reg::kKeyAll);
  if (!key) return key.error;
  auto subs = key.value.SubKeyNames();
  if (!subs) return subs.error;
  for (const auto& s : subs.value) {
    if (Error e = DeleteTree(key.value, s)) return e;
  }
  // The key's own handle is closed before the key itself is deleted through its parent.
  key.value.Close();
  return reg::DeleteKey(parent, name);
}

// Three forms: one value (/v or /ve), every value (/va), or the whole key. /v together with /va is
// a syntax error.
Error Delete(const Args& a) {
  if (a.positional.size() != 1 || (a.value && a.all_values)) return Error("Invalid syntax.");
  auto split = mirlot::tools::SplitRootPath(a.positional[0]);
  if (!split) return split.error;
  const std::string path = FullName(a.positional[0]);
  if (a.value || a.all_values) {
    auto key = reg::OpenKey(split.value.first, split.value.second, reg::kKeyAll);
    if (!key) return key.error;
    if (a.value) {
      // A missing value returns not-found, which main prints as kMissing.
      if (!key.value.GetValue(*a.value)) return Error(std::string(reg::kNotFound));
      if (!a.force && !Confirm(Format("Delete the registry value %s", a.value->empty() ? "(Default)" : *a.value))) {
        return Error("The operation was canceled by the user.");
      }
      return key.value.DeleteValue(*a.value);
    }
    // /va removes only the key's own values; its subkeys stay.
    if (!a.force && !Confirm("Delete all values under the registry key " + path)) {
      return Error("The operation was canceled by the user.");
    }
    auto names = key.value.ValueNames();
    if (!names) return names.error;
    for (const auto& n : names.value) {
      if (Error e = key.value.DeleteValue(n)) return e;
    }
    return {};
  }
  // A trailing backslash is dropped, and a bare hive is refused. The path is split at its last
  // backslash: "Software\A\B" gives parent "Software\A" and leaf "B", and "Software" gives parent
  // "" (the hive) and leaf "Software".
  std::string sub = split.value.second;
  if (!sub.empty() && sub.back() == '\\') sub.pop_back();
  if (sub.empty()) return Error("Invalid key name.");
  const size_t cut = sub.rfind('\\');
  auto parent = reg::OpenKey(split.value.first, cut == std::string::npos ? "" : sub.substr(0, cut), reg::kKeyAll);
  if (!parent) return parent.error;
  const std::string leaf = cut == std::string::npos ? sub : sub.substr(cut + 1);
  // A missing key is reported as not found before any question is asked.
  if (auto probe = reg::OpenKey(parent.value, leaf, reg::kKeyRead); !probe) return probe.error;
  if (!a.force && !Confirm("Permanently delete the registry key " + path)) {
    return Error("The operation was canceled by the user.");
  }
  return DeleteTree(parent.value, leaf);
}

Error Export(const Args& a) {
  if (a.positional.size() != 2 || a.value || a.all_values || a.recurse) return Error("Invalid syntax.");
  auto key = Open(a.positional[0], reg::kKeyRead);
  if (!key) return key.error;
  std::string out = std::string(mirlot::tools::kRegHeader) + "\n";
  // Builds the whole file text in memory: each key's section, then its subkeys depth-first. The
  // first error stops the export before anything is written.
  std::function<Error(const reg::Key&, const std::string&)> add = [&](const reg::Key& k, const std::string& p) -> Error {
    auto names = k.ValueNames();
    if (!names) return names.error;
    std::vector<std::pair<std::string, reg::Value>> values;
    for (const auto& n : names.value) {
      auto v = k.GetValue(n);
      if (!v) return v.error;
      values.emplace_back(n, std::move(v.value));
    }
    out += "\n" + mirlot::tools::FormatSection(p, values);
    auto subs = k.SubKeyNames();
    if (!subs) return subs.error;
    for (const auto& s : subs.value) {
      auto sub = reg::OpenKey(k, s, reg::kKeyRead);
      if (!sub) return sub.error;
      if (Error e = add(sub.value, p + "\\" + s)) return e;
    }
    return {};
  };
  if (Error e = add(key.value, FullName(a.positional[0]))) return e;
  const std::filesystem::path file = a.positional[1];
  std::error_code ec;
  // Checked with an error_code, so a failing check counts as "does not exist" rather than
  // throwing.
  if (std::filesystem::exists(file, ec) && !a.force && !Confirm("File " + file.string() + " already exists. Overwrite")) {
    return Error("The operation was canceled by the user.");
  }
  // Never half a file, even when interrupted.
  if (mirlot::platform::ReplaceFile(file.string(), out, 0644)) return Error("Unable to write the file " + file.string());
  return {};
}

Error Import(const Args& a) {
  if (a.positional.size() != 1 || a.value || a.all_values || a.recurse) return Error("Invalid syntax.");
  // The whole file is read in binary mode and parsed at once.
  std::ifstream f(a.positional[0], std::ios::binary);
  if (!f) return Error("Error opening the file. There may be a disk or file system error.");
  std::stringstream s;
  s << f.rdbuf();
  auto entries = mirlot::tools::ParseRegFile(s.str());
  if (!entries) return Error("Error accessing the registry: " + entries.error.Text());
  // current is the key from the most recent section entry; later value entries apply to it. A key
  // deletion clears it.
  std::optional<reg::Key> current;
  for (const auto& e : entries.value) {
    auto split = mirlot::tools::SplitRootPath(e.key);
    if (e.delete_key) {
      current.reset();
      std::string sub = split.value.second;
      if (!sub.empty() && sub.back() == '\\') sub.pop_back();
      const size_t cut = sub.rfind('\\');
      auto parent = reg::OpenKey(split.value.first, cut == std::string::npos ? "" : sub.substr(0, cut), reg::kKeyAll);
      // If the parent cannot be opened, there is nothing to delete and the entry is skipped.
      if (!parent) continue;  // nothing to delete
      Error err = DeleteTree(parent.value, cut == std::string::npos ? sub : sub.substr(cut + 1));
      // Not-found from the tree delete is ignored, so deleting an absent key is no error.
      if (err && !reg::IsNotFound(err)) return err;
      continue;
    }
    if (!e.value_name) {
      auto c = reg::CreateKey(split.value.first, split.value.second, reg::kKeyAll);
      if (!c) return c.error;
      current = std::move(c.value.key);
      continue;
    }
    if (!e.value) {
      // An entry with a name but no value deletes that value; a value already missing is no error.
      Error err = current->DeleteValue(*e.value_name);
      if (err && !reg::IsNotFound(err)) return err;
      continue;
    }
    if (Error err = current->SetValue(*e.value_name, *e.value)) return err;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  mirlot::logging::SetupLogging("mirlot-reg", static_cast<int>(mirlot::logging::Severity::Info));
  auto args = Parse(argc, argv);
  // e starts as Parse's error. args.value is used only when Parse succeeded.
  Error e = args.error;
  if (!e) {
    const std::string& op = args.value.op;
    if (op == "query") e = Query(args.value);
    else if (op == "add") e = Add(args.value);
    else if (op == "delete") e = Delete(args.value);
    else if (op == "export") e = Export(args.value);
    else if (op == "import") e = Import(args.value);
    else e = Error("Invalid syntax.");
  }
  if (e) {
    // Standard output is flushed first so the error line comes after any output already printed.
    std::cout << std::flush;
    std::cerr << "ERROR: " << (reg::IsNotFound(e) ? std::string(kMissing) : e.Text()) << "\n";
    return 1;
  }
  // Query prints its listing instead of the success line.
  if (args.value.op != "query") std::cout << "The operation completed successfully.\n";
  return 0;
}
