// Preset storage bridge: lets the processing library keep its presets in
// storage the host provides. The host implements PresetManager and registers
// it with the parameters an instance is created with
// (ProcessParameters::SetPresetManager); the library then calls C callbacks
// with UTF-16 names and the registration's handle as context. The library
// only ever sees the handle, never a pointer into the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "library/abi.h"

namespace mirlot::library {

/// Storage of named presets, names and contents as UTF-8. Called on whatever
/// threads the library uses, possibly several at once.
class PresetManager {
 public:
  virtual ~PresetManager() = default;
  virtual bool Exists(const std::string& name) = 0;
  virtual std::vector<std::string> GetAll() = 0;
  virtual Result<std::string> Read(const std::string& name) = 0;
  virtual Error Remove(const std::string& name) = 0;
  virtual Error Rename(const std::string& old_name, const std::string& new_name) = 0;
  virtual Error Write(const std::string& name, const std::string& content) = 0;
};

/// One entry of the process-wide handle table. Move-only; the handle becomes
/// invalid (callbacks with it fail) when the registration is reset or
/// destroyed. A callback already running keeps its manager alive until it
/// returns.
class PresetRegistration {
 public:
  PresetRegistration() = default;
  explicit PresetRegistration(std::shared_ptr<PresetManager> manager);
  ~PresetRegistration();
  PresetRegistration(PresetRegistration&& other) noexcept;
  PresetRegistration& operator=(PresetRegistration&& other) noexcept;

  /// The context handed to the library with the callbacks (null when empty).
  void* Context() const;
  void Reset();

 private:
  std::uintptr_t id_ = 0;
};

/// The callbacks handed to the library's "SetPresetManager". All are
/// noexcept C functions; each looks its context up in the handle table.
struct PresetCallbacks {
  abi::PresetRead* read;
  abi::PresetStringFree* string_free;
  abi::PresetWrite* write;
  abi::PresetExists* exists;
  abi::PresetList* list;
  abi::PresetListFree* list_free;
  abi::PresetRemove* remove;
  abi::PresetRename* rename;
};
const PresetCallbacks& GetPresetCallbacks();

/// UTF-8 <-> UTF-16 for names crossing the bridge; malformed input becomes
/// U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

}  // namespace mirlot::library
