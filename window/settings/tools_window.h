// The settings' view of the real desktop window, through the window tools.
// Header only: whoever uses it links mirlot_windowstools (the settings library
// itself stays free of GTK, so its tests need no display). Window thread only.
#pragma once

#include "window/settings/file_config.h"
#include "windowstools/windowstools.h"

namespace mirlot::window::settings {

class ToolsWindow final : public Window {
 public:
  explicit ToolsWindow(windowstools::Window native) : native_(native) {}

  void SetWindowPosSize(int x, int y, int width, int height) override {
    windowstools::SetWindowPosSize(native_, x, y, width, height);
  }
  void MaximizeWindow() override { windowstools::MaximizeWindow(native_); }
  void RestoreWindow() override { windowstools::RestoreWindow(native_); }
  void HandleWindowSizePos(std::function<void(int, int)> on_size, std::function<void(int, int)> on_position,
                           std::function<void(int)> on_maximize) override {
    windowstools::HandleWindowSizePos(native_, std::move(on_size), std::move(on_position), std::move(on_maximize));
  }

 private:
  windowstools::Window native_;
};

}  // namespace mirlot::window::settings
