// The system-tray icon with its menu (Ayatana AppIndicator).
//
// AppIndicator shows no tooltip and gives no left-click signal, so the title
// and status appear as a disabled first menu item; callers put the item that
// a click on a classic tray icon would trigger right under it.
//
// Threads: everything here runs on the GTK thread (the window thread), after
// the window layer has initialised GTK. Other threads hand their changes over
// through the window's Dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace mirlot::platform::tray {

/// A picture for the icon: `width` x `height` pixels, RGBA, row by row.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

class Tray {
 public:
  /// The indicator `id` (registered with the desktop's status notifier), its
  /// icons written as PNG files into `icon_folder` (which must exist and stay
  /// until the tray is gone). Fails with the reason when it cannot be made.
  static Result<std::unique_ptr<Tray>> Create(const std::string& id, const std::string& icon_folder);
  virtual ~Tray() = default;

  /// Shows `icon`; `name` tells icons apart (one file per name).
  virtual Error SetIcon(const std::string& name, const Icon& icon) = 0;
  /// The text of the disabled first menu item and the indicator's title.
  virtual void SetTooltip(const std::string& text) = 0;
  /// Appends a menu item; `tooltip` is shown where the desktop supports it.
  virtual void AddItem(const std::string& label, const std::string& tooltip, std::function<void()> on_click) = 0;
  virtual void AddSeparator() = 0;
  /// Removes the icon; later calls do nothing. A second Quit does nothing.
  virtual void Quit() = 0;
  virtual bool Quitted() const = 0;
};

}  // namespace mirlot::platform::tray
