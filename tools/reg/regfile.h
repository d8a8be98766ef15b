// The .reg text format ("Windows Registry Editor Version 5.00"), written and read
// by mirlot-reg export and import.
//
//   [HKEY_CURRENT_USER\SOFTWARE\X]      key (created on import)
//   [-HKEY_CURRENT_USER\SOFTWARE\X]     key deleted with its subkeys on import
//   "Name"="text"   @="default value"   REG_SZ ("\\" and "\"" escaped)
//   "Name"=dword:0000002a               REG_DWORD
//   "Name"=hex:01,02  hex(N):..         REG_BINARY, other types as bytes; text types
//                                       (hex(1), hex(2), hex(7)) hold UTF-16LE
//   "Name"=-                            value deleted on import
//
// Files are written in UTF-8; UTF-8 and UTF-16LE (with its byte-order mark) are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/registry.h"

namespace mirlot::tools {

/// One line of the file's meaning: a key to create or delete, or a value to set or delete.
struct RegEntry {
  std::string key;                                   // full path with the hive's long name
  bool delete_key = false;
  std::optional<std::string> value_name;             // set for value lines; "" is "@"
  std::optional<platform::registry::Value> value;    // empty on a value line: delete it
};

/// "HKCU\A", "HKEY_CURRENT_USER\A", "HKLM", ... → hive and the path under it.
Result<std::pair<platform::registry::Hive, std::string>> SplitRootPath(std::string_view full);

/// The lines of one key's section: "[path]" then one line per value.
std::string FormatSection(std::string_view path, const std::vector<std::pair<std::string, platform::registry::Value>>& values);

inline constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";

/// Parses a whole file. Errors name the line: "line 12: ...".
Result<std::vector<RegEntry>> ParseRegFile(std::string_view content);

/// UTF-8 ↔ UTF-16LE bytes; invalid input is an error.
Result<std::string> Utf8ToUtf16le(std::string_view utf8);
Result<std::string> Utf16leToUtf8(std::string_view bytes);

}  // namespace mirlot::tools
