// The desktop window's per-user settings: position, size and maximised state
// for each of the two page accounts ("admin", the configuration view, and
// "live", the operation view), and the page theme, in
//   $XDG_CONFIG_HOME/MIRLOT/<product name>/<product name>.json
// written with one tab per level and keys in a fixed order. An older INI file
// of the same settings next to it is converted once.
//
// Window thread only (the window's reports and the bound functions run
// there), except the final Save at exit, after the message loop has ended.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mirlot::window::settings {

/// A window's geometry. A negative Left or Top leaves the position unchanged,
/// a negative Width or Height the size. JSON keys: "left", "top", "width",
/// "height", "maximize", in that order.
struct WndPos {
  int Left = -1;
  int Top = -1;
  int Width = 1024;
  int Height = 800;
  bool Maximize = true;
  friend bool operator==(const WndPos&, const WndPos&) = default;
};

/// JSON key "Theme".
struct UserParameters {
  std::string Theme;
};

/// What the settings need of the desktop window (the window tools implement
/// it over the real window). Window thread only.
class Window {
 public:
  virtual ~Window() = default;
  /// Move and size in one step; negative x or y keep the position, negative
  /// width or height the size.
  virtual void SetWindowPosSize(int x, int y, int width, int height) = 0;
  virtual void MaximizeWindow() = 0;
  virtual void RestoreWindow() = 0;
  /// Installs the window's reports: size (width, height), position (x, y) and
  /// maximised state (1 maximised, 0 not), called on the window thread.
  virtual void HandleWindowSizePos(std::function<void(int, int)> on_size, std::function<void(int, int)> on_position,
                                   std::function<void(int)> on_maximize) = 0;
};

class FileConfig {
 public:
  WndPos Admin;              // "admin"
  WndPos Live;               // "live"
  UserParameters UserParam;  // "parameters"

  /// Sets the defaults, creates $XDG_CONFIG_HOME/MIRLOT/<product name> when
  /// missing (logging FATAL "Failed to create directory %v" and ending the
  /// program with exit code 1 when it cannot), then loads the JSON file, or
  /// converts the old INI file when only that exists: the converted values are
  /// saved first and the INI file is deleted only after a successful save.
  /// A JSON file that does not decode keeps the values read before the fault.
  void Initialize(std::string_view product_name);

  /// Decodes the file into this record: keys missing from the file keep their
  /// current values. Fails with "status %d: err %v": 0 no file name, 1 the
  /// file cannot be read, 2 it does not decode (with the decoder's text).
  Error Load();

  /// Writes the record atomically (temporary file, flush, rename; mode 0644),
  /// so a crash never leaves a truncated file and a failure leaves the old one.
  /// Fails with "failed to save configuration" (also without a file name).
  Error Save();

  /// Takes the values of an old INI file: sections "admin" and "live" with
  /// "width", "height", "left", "top" (decimal, 32-bit, stored when 0 or more)
  /// and "maximize" (the usual boolean words). An unreadable or malformed file
  /// changes nothing.
  void LoadOldINI(const std::string& path);

  /// Makes `account` current, installs the window's reports (they update the
  /// current account's geometry unless lockcfg is set; for an account other
  /// than "admin" and "live" they store nothing), and moves the window to the
  /// account's saved geometry. `window` must outlive this record's use of it.
  void HandleWindowSizePos(std::string_view account, Window& window);

  /// The page's login and logout: restores the window when the current
  /// account's view is maximised, switches to `account`'s geometry and saves.
  /// The reports caused by these moves are ignored. Fails with "account not
  /// found" for any account other than "admin" and "live" (nothing changes).
  Error UpdateLogInOut(std::string_view account);

  void LockCfg() { lockcfg_ = true; }
  void UnlockCfg() { lockcfg_ = false; }

  const std::string& FileName() const { return fileName_; }
  const std::string& Account() const { return account_; }

 private:
  WndPos* current();
  void apply(const WndPos& pos);

  std::string fileName_;
  std::string account_;
  bool lockcfg_ = false;
  Window* window_ = nullptr;
};

}  // namespace mirlot::window::settings
