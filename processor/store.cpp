/*
 * Keeps user presets behind one PresetStore interface, either as JSON files in a directory or
 * through the host's callbacks, and supplies the helpers both need. FileStore maps each name to a
 * file with Escape and back with Unescape, holds the shared mutex for every operation, and saves
 * through WriteFileAtomic. HostStore converts names between UTF-8 and the host's UTF-16 with
 * ToUtf16 and ToUtf8, and hands back every string or list the host returned. Both stores list only
 * names that pass ValidPresetName, sorted.
 */
#include "processor/store.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace mirlot::torvin {

namespace fs = std::filesystem;

namespace {

// Bytes other than letters, digits, "-" and "_" are written %XX so that every
// name maps to one file and back.
std::string Escape(const std::string& name) {
  // Example: "my preset" becomes "my%20preset", stored as "my%20preset.json".
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::optional<std::string> Unescape(const std::string& file) {
  std::string out;
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      out += file[i];
      continue;
    }
    // A "%" needs two hex digits after it; "ab%4" or "%zz" makes the whole name unreadable, and
    // List skips that file.
    if (i + 2 >= file.size() || !std::isxdigit(static_cast<unsigned char>(file[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(file[i + 2])))
      return std::nullopt;
    // Two hex digits give one byte, e.g. "%20" a space; i then moves past them.
    out += static_cast<char>(std::stoi(file.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

class FileStore final : public PresetStore {
 public:
  // Files go in a "presets" subdirectory of the storage directory.
  FileStore(fs::path dir, std::shared_ptr<std::mutex> lock) : dir_(std::move(dir) / "presets"), lock_(std::move(lock)) {}

  std::vector<std::string> List() override {
    // The lock is shared with other stores of the bus, so their file operations never interleave.
    std::lock_guard g(*lock_);
    std::vector<std::string> names;
    std::error_code ec;
    // Errors end the scan instead of throwing; a missing directory gives an empty list.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".json") continue;
      // Temporary ".tmp" files, and stems that do not unescape to a valid name, are left out.
      if (auto name = Unescape(p.stem().string()); name && ValidPresetName(*name)) names.push_back(*name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<std::string> Read(const std::string& name) override {
    std::lock_guard g(*lock_);
    return ReadWholeFile(File(name));
  }
  bool Write(const std::string& name, const std::string& content) override {
    std::lock_guard g(*lock_);
    std::error_code ec;
    // The directory may not exist before the first save.
    fs::create_directories(dir_, ec);
    return WriteFileAtomic(File(name), content);
  }
  bool Remove(const std::string& name) override {
    std::lock_guard g(*lock_);
    std::error_code ec;
    // False both on an error and when no such file existed.
    return fs::remove(File(name), ec);
  }

 private:
  // The same escaping that List reverses, so a listed name opens its own file.
  fs::path File(const std::string& name) const { return dir_ / (Escape(name) + ".json"); }
  fs::path dir_;
  std::shared_ptr<std::mutex> lock_;
};

class HostStore final : public PresetStore {
 public:
  explicit HostStore(HostCallbacks cb) : cb_(cb) {}

  std::vector<std::string> List() override {
    std::vector<std::string> names;
    // Without the callback there are no host presets.
    if (!cb_.list) return names;
    char16_t** list = cb_.list(cb_.ctx);
    // The host's list ends with a null entry; a null list gives no names.
    for (char16_t** p = list; p && *p; ++p)
      if (std::string n = ToUtf8(*p); ValidPresetName(n)) names.push_back(n);
    // Handed back for freeing only when the host supplied free_list.
    if (list && cb_.free_list) cb_.free_list(list);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<std::string> Read(const std::string& name) override {
    if (!cb_.read) return std::nullopt;
    char* s = cb_.read(ToUtf16(name).c_str(), cb_.ctx);
    if (!s) return std::nullopt;
    // Copied before the host's string is freed.
    std::string out = s;
    if (cb_.free_string) cb_.free_string(s);
    return out;
  }
  bool Write(const std::string& name, const std::string& content) override {
    // Success only when the callback exists and returns 0.
    return cb_.write && cb_.write(ToUtf16(name).c_str(), content.c_str(), cb_.ctx) == 0;
  }
  bool Remove(const std::string& name) override {
    return cb_.remove && cb_.remove(ToUtf16(name).c_str(), cb_.ctx) == 0;
  }

 private:
  HostCallbacks cb_;
};

}  // namespace

std::unique_ptr<PresetStore> MakeFileStore(fs::path dir, std::shared_ptr<std::mutex> lock) {
  return std::make_unique<FileStore>(std::move(dir), std::move(lock));
}
std::unique_ptr<PresetStore> MakeHostStore(HostCallbacks callbacks) { return std::make_unique<HostStore>(callbacks); }

bool ValidPresetName(const std::string& name) {
  // Counted in bytes: 32 two-byte characters already reach 64.
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string SafeFileName(const std::string& text) {
  std::string out;
  // Example: "../state" becomes ".._state", and dropping the leading dots gives "_state".
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f || c == '/' || c == '\\') ? '_' : char(c);
  const size_t first = out.find_first_not_of(". ");
  // Input of only dots and blanks ends empty.
  out = first == std::string::npos ? std::string() : out.substr(first);
  if (out.size() > 200) out.resize(200);
  return out;
}

bool WriteFileAtomic(const fs::path& path, const std::string& content) {
  // A name of its own for each write: two hosts saving the same instance
  // must never write into one temporary file and publish a mix.
  static std::atomic<uint64_t> serial{0};
  // The random part differs between processes, the serial between writes of one process.
  thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path tmp = path;
  // Example: "x.json" is first written as "x.json.<random>.<serial>.tmp" in the same directory, so
  // the rename stays on one filesystem.
  tmp += "." + std::to_string(random()) + "." + std::to_string(++serial) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << content;
    f.flush();
    if (!f) return false;
  }
  std::error_code ec;
  // On failure the temporary file is deleted.
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file gives nullopt; an empty file an empty string.
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; anything
    // else counts as one byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the string is taken one byte at a time.
    if (i + len > s.size()) len = 1;
    if (len == 1) {
      // A lone byte above 0x7F becomes U+FFFD.
      cp = c < 0x80 ? c : 0xFFFD;
    } else {
      // The mask keeps the lead byte's payload bits: "é" is C3 A9, 0xC3 & 0x1F = 3, then (3 << 6)
      // | 0x29 = 0xE9.
      cp = c & (0x7F >> len);
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    // Above U+FFFF a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string ToUtf8(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) {
    uint32_t cp = *s;
    // A high surrogate followed by a low one joins into one code point; at worst s[1] is the
    // terminator, and 0 fails the range test.
    if (cp >= 0xD800 && cp < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string NowRfc3339() {
  using namespace std::chrono;
  // Cut to whole seconds so the time prints without a fraction.
  const auto now = floor<seconds>(system_clock::now());
  // The day part gives the UTC date; the remainder is the time of day.
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()));
  return buf;
}

}  // namespace mirlot::torvin
