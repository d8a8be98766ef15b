/*
 * Stores each autorun entry as a desktop file in the autostart folder under ConfigHome().
 * ExecValue turns argv into the Exec line: it first quotes arguments for the shell-like Exec
 * syntax, then applies the string escapes every entry value takes. Names are checked before any
 * path is built, so a bad name never reaches the file system.
 */
#include "platform/autorun.h"

#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace mirlot::platform::autorun {

namespace fs = std::filesystem;

namespace {

bool ValidName(std::string_view name) {
  // Together with the character set below, this keeps "/" and ".." out, so the file can only land
  // in the autostart folder; names are at most 200 characters.
  if (name.empty() || name.size() > 200 || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

fs::path EntryPath(std::string_view name) { return fs::path(ConfigHome()) / "autostart" / (std::string(name) + ".desktop"); }

// The string escapes every value of a desktop entry takes.
std::string EscapeString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// "-m", "--start": shown bare; everything else is quoted.
bool PlainOption(std::string_view arg) {
  // A lone "-" or an empty string is not an option and gets quoted.
  if (arg.size() < 2 || arg[0] != '-') return false;
  for (char c : arg) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string ExecValue(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    if (PlainOption(arg)) {
      line += arg;
      continue;
    }
    line += '"';
    for (char c : arg) {
      // Example: 50% becomes "50%%" and a$b becomes "a\$b".
      if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
      if (c == '%') line += '%';
      line += c;
    }
    line += '"';
  }
  // The string escapes come after quoting, so each backslash added above is doubled: a$b ends up
  // as "a\\$b" in the file.
  return EscapeString(line);
}

Result<std::string> OpenDirectory() {
  const fs::path dir = fs::path(ConfigHome()) / "autostart";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories succeeds without error when the folder already exists; is_directory rejects
  // a path that is a file.
  if (ec || !fs::is_directory(dir, ec)) return Error(Format("cannot open %s", dir.string()));
  return dir.string();
}

bool Exists(std::string_view name) {
  if (!ValidName(name)) return false;
  std::ifstream f(EntryPath(name));
  // Only whether the file can be opened for reading; its content is not checked.
  return f.good();
}

Error Write(std::string_view name, const std::vector<std::string>& argv) {
  if (!ValidName(name)) return Error(Format("invalid autostart name %q", name));
  const fs::path path = EntryPath(name);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + EscapeString(name) + "\nExec=" +
                            ExecValue(argv) + "\nX-GNOME-Autostart-enabled=true\n";
  // The underlying error is replaced by a message naming the path.
  if (Error e = ReplaceFile(path.string(), entry, 0644)) return Error(Format("cannot write %s", path.string()));
  return {};
}

Error Remove(std::string_view name) {
  if (!ValidName(name)) return {};  // no such entry can exist
  std::error_code ec;
  // Removing a missing file sets no error code, so a missing entry is success.
  fs::remove(EntryPath(name), ec);
  if (ec) return Error(Format("cannot delete %s: %s", EntryPath(name).string(), ec.message()));
  return {};
}

}  // namespace mirlot::platform::autorun
