// Where presets and the instance state live: files in the storage directory,
// or the host's preset storage through its callbacks.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "processor/torvin.h"

namespace mirlot::torvin {

/// User presets by name; contents are JSON texts. Thread-safe.
class PresetStore {
 public:
  virtual ~PresetStore() = default;
  virtual std::vector<std::string> List() = 0;
  virtual std::optional<std::string> Read(const std::string& name) = 0;
  virtual bool Write(const std::string& name, const std::string& content) = 0;
  virtual bool Remove(const std::string& name) = 0;
};

/// The callbacks of the host's preset storage (SetPresetManager).
struct HostCallbacks {
  torvin_pm_read read = nullptr;
  torvin_pm_free_string free_string = nullptr;
  torvin_pm_write write = nullptr;
  torvin_pm_exists exists = nullptr;
  torvin_pm_list list = nullptr;
  torvin_pm_free_list free_list = nullptr;
  torvin_pm_remove remove = nullptr;
  torvin_pm_rename rename = nullptr;
  void* ctx = nullptr;
};

/// Files "<dir>/presets/<escaped name>.json"; `lock` is shared by the
/// instances of one bus (or of the process).
std::unique_ptr<PresetStore> MakeFileStore(std::filesystem::path dir, std::shared_ptr<std::mutex> lock);
std::unique_ptr<PresetStore> MakeHostStore(HostCallbacks callbacks);

/// A preset name: 1 to 64 bytes of UTF-8 without control characters.
bool ValidPresetName(const std::string& name);
/// A file name that stays inside its directory: path separators and control
/// characters become "_", leading dots and blanks are dropped, at most 200
/// bytes. Empty when nothing usable is left.
std::string SafeFileName(const std::string& text);
/// Writes a temporary file beside `path` and renames it over `path`.
bool WriteFileAtomic(const std::filesystem::path& path, const std::string& content);
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

std::u16string ToUtf16(const std::string& s);
std::string ToUtf8(const char16_t* s);
/// The current time as RFC 3339 with seconds, in UTC.
std::string NowRfc3339();

}  // namespace mirlot::torvin
