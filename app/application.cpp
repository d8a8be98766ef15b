/*
 * Ties the desktop window to a tray icon and to the device and update feeds. InitWebView records
 * the window and, when the tray is enabled, turns on minimize-on-close with a callback that hides
 * the window; OnSystrayReady then builds the tray with its Open and Close items. SetStatus and the
 * update callbacks may run on any thread: they store text under mu_, and showTray hands the
 * tooltip and icon change to the window thread through Dispatch. CloseApplication and both
 * restarts end the browser's message loop, and the restarts save settings first.
 */
#include "app/application.h"

#include <cmath>
#include <filesystem>

#include "log/log.h"
#include "platform/elevate.h"
#include "platform/paths.h"
#include "windowstools/windowstools.h"

namespace mirlot::app {

using logging::Level;
using logging::Severity;

// Draws a 32x32 RGBA image pixel by pixel, measuring each pixel's distance from 15.5,15.5, the
// grid's centre; pixels past 15.5 keep the zero fill and stay fully transparent. For example,
// pixel (15,15) lies about 0.71 away and turns blue, while pixel (15,5) lies about 10.5 away and
// falls in the white ring between 9 and 12.
platform::tray::Icon TrayIcon(bool update) {
  // A blue disc with a white ring; the update icon adds an orange dot.
  constexpr int kSize = 32;
  platform::tray::Icon icon{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4, 0)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double r = std::hypot(x - 15.5, y - 15.5);
      const double dot = std::hypot(x - 24.5, y - 7.5);
      uint8_t* p = &icon.rgba[(y * kSize + x) * 4];
      auto set = [p](uint8_t red, uint8_t green, uint8_t blue) {
        p[0] = red, p[1] = green, p[2] = blue, p[3] = 255;
      };
      // The update dot is tested first, so it paints over the disc and the ring. It covers pixels
      // within 7 of (24.5, 7.5); pixel (24,7), for example, lies about 0.71 away.
      if (update && dot < 7) {
        set(255, 140, 0);
      } else if (r < 9) {
        set(30, 90, 200);
      } else if (r < 12) {
        set(255, 255, 255);
      } else if (r < 15.5) {
        set(30, 90, 200);
      }
    }
  }
  return icon;
}

std::vector<std::string> RestartAsAdminArguments(bool disabletray) {
  if (disabletray) return {"-a", "-t"};
  return {"-a"};
}

// Destruction removes the tray icon; EndTray does nothing when no tray was built.
Application::~Application() { EndTray(); }

void* Application::native() const { return wb_ ? wb_->NativeHandle() : nullptr; }

void Application::InitWebView(window::WebView* wb) {
  wb_ = wb;
  // CloseApplication may run before any window exists, and closeRequested_ carries that request to
  // this point.
  if (closeRequested_) wb_->Browser().Terminate();  // Run will return at once
  if (disabletray_) {
    windowstools::ShowWindow(native());
    return;
  }
  // With a tray, the close button must hide the window rather than close it; CloseApplication
  // turns this off before it really closes the window.
  windowstools::set_minimize_on_close(1);
  if (minimize_) {
    windowstools::HideWindow(native());
  } else {
    windowstools::ShowWindow(native());
  }
  windowstools::SetMinimizeOnCloseCallback([this] { windowstools::HideWindow(native()); });
}

void Application::ShowWebView() {
  if (wb_) windowstools::ShowWindow(native());
}

void Application::SetForegroundWindow() {
  if (wb_) windowstools::SetForegroundWindow(native());
}

void Application::OnSystrayReady(const std::string& title, const std::string& icon_folder) {
  {
    // The base tooltip is stored under mu_ because showTray's dispatched work reads it from the
    // window thread.
    std::lock_guard lock(mu_);
    base_tooltip_ = title;
  }
  std::error_code ec;
  // The error code is not checked, so Create is tried whether or not the directory could be made.
  std::filesystem::create_directories(icon_folder, ec);
  auto tray = platform::tray::Tray::Create(title, icon_folder);
  if (!tray) {
    Level(Severity::Error, "Tray: %s", tray.error.Text());
    return;
  }
  tray_ = std::move(tray.value);
  if (auto e = tray_->SetIcon("tray", TrayIcon(false))) Level(Severity::Error, "Tray: %s", e.Text());
  tray_->SetTooltip(title);
  tray_->AddItem("Open", Format("Open %s", title), [this] {
    ShowWebView();
    SetForegroundWindow();
  });
  tray_->AddSeparator();
  tray_->AddItem("Close", Format("Close %s", title), [this] { CloseApplication(); });
  // A status set by SetStatus before the tray existed would otherwise never reach the tooltip, so
  // it is applied here to the new tray.
  std::string status;
  {
    std::lock_guard lock(mu_);
    status = status_;
  }
  if (!status.empty()) tray_->SetTooltip(title + " - " + status);
}

void Application::EndTray() {
  if (tray_) tray_->Quit();
}

void Application::CloseApplication() {
  // Set first, so that an InitWebView coming later ends the loop at once.
  closeRequested_ = true;
  // Minimize-on-close is turned off so that CloseWindow really closes the window instead of hiding
  // it.
  windowstools::set_minimize_on_close(0);
  if (wb_) {
    windowstools::CloseWindow(native());
    // A hidden window may never see the close request: end the loop in any case.
    wb_->Browser().Terminate();
  }
  EndTray();
}

void Application::showTray(bool update_icon, std::string suffix) {
  // Without a tray or a window there is nothing to change. The change itself is posted to the
  // window thread, which owns the tray.
  if (disabletray_ || !wb_) return;
  wb_->Browser().Dispatch([this, update_icon, suffix = std::move(suffix)] {
    // By the time the posted work runs, the tray may have failed to build or may already have
    // quit.
    if (!tray_ || tray_->Quitted()) return;
    std::string base;
    {
      std::lock_guard lock(mu_);
      base = base_tooltip_;
    }
    tray_->SetTooltip(base + suffix);
    // The name picks between the two drawn images; a failing SetIcon is only logged.
    if (auto e = tray_->SetIcon(update_icon ? "tray-update" : "tray", TrayIcon(update_icon))) {
      Level(Severity::Error, "Tray: %s", e.Text());
    }
  });
}

void Application::SetStatus(const std::string& device_name) {
  {
    std::lock_guard lock(mu_);
    status_ = device_name;
  }
  // The status is kept so that OnUpdateCancel and a later OnSystrayReady can restore it.
  showTray(false, " - " + device_name);
}

void Application::OnUpdateSuccess(const window::update::UpdateData& data) {
  // An empty Version means the check found nothing new, so the tray returns to the device status,
  // as on a cancel.
  if (!data.Version.empty()) {
    showTray(true, " - New update available");
    return;
  }
  OnUpdateCancel();
}

void Application::OnUpdateError() { OnUpdateCancel(); }

void Application::OnUpdateCancel() {
  std::string status;
  {
    std::lock_guard lock(mu_);
    status = status_;
  }
  // When no device has been set yet, the suffix is just " - ".
  showTray(false, " - " + status);
}

void Application::RestartApplication(const std::vector<std::string>& args, window::settings::FileConfig& settings) {
  // A failed save is logged, and the restart still goes ahead.
  if (auto e = settings.Save()) Level(Severity::Error, "%v", e.Text());
  // When the executable path is unknown, no new process is started, yet the loop still ends below.
  if (const std::string exe = platform::ExecutablePath(); !exe.empty()) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    windowstools::Execute(argv);
  }
  if (wb_) wb_->Browser().Terminate();
}

void Application::RestartAsAdmin(window::settings::FileConfig& settings) {
  // The window is hidden at once. On a refusal or a launch error, ShowWebView brings it back.
  windowstools::HideWindow(native());
  if (auto e = settings.Save()) Level(Severity::Error, "%v", e.Text());
  const std::string exe = platform::ExecutablePath();
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (exe.empty() || ec) return;
  webview::WebView* browser = &wb_->Browser();
  auto argv = platform::elevate::ElevatedCommand(exe, RestartAsAdminArguments(disabletray_), cwd);
  // The outcome is handed to the window thread through Dispatch before the browser is touched. A
  // started copy ends this loop; a refusal is logged and the window shown again.
  auto outcome = [this, browser](bool started) {
    browser->Dispatch([this, browser, started] {
      if (started) {
        browser->Terminate();
        return;
      }
      Level(Severity::Error, "Restart as administrator refused");
      ShowWebView();
    });
  };
  // An error returned here is logged, and the window is shown again at once.
  if (auto e = platform::elevate::RunElevated(argv, outcome)) {
    Level(Severity::Error, "Restart as administrator: %s", e.Text());
    ShowWebView();
  }
}

}  // namespace mirlot::app
