// The application object: ties the desktop window to the tray icon (close
// hides the window while the tray is there; "Open" shows it; "Close" ends the
// program), shows update news and the current device on the tray, and offers
// the two restarts.
//
// Threads: the tray and the window belong to the window thread. SetStatus
// and the IUpdate operations may come from any thread (the supervisor, the
// update checks); they hand their tray change to the window thread.
#pragma once

#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "window/bindings/webview.h"
#include "window/settings/file_config.h"
#include "window/update/update.h"

namespace mirlot::app {

/// The tray's two icons, drawn here: the program's icon and the one that
/// announces an update.
platform::tray::Icon TrayIcon(bool update);

/// The arguments of the elevated restart: "-a", and "-t" when the tray is
/// disabled (the elevated copy keeps the option).
std::vector<std::string> RestartAsAdminArguments(bool disabletray);

class Application final : public window::update::IUpdate {
 public:
  Application(bool disabletray, bool minimize) : disabletray_(disabletray), minimize_(minimize) {}
  ~Application() override;

  bool TrayDisabled() const { return disabletray_; }

  /// The window from now on (window thread). Without the tray nothing else
  /// happens: the close button ends the program. With it: close hides the
  /// window (minimize-on-close), and the window starts hidden with "minimize".
  /// The window is shown unless it starts hidden.
  void InitWebView(window::WebView* wb);
  /// Both do nothing before InitWebView. Window thread.
  void ShowWebView();
  void SetForegroundWindow();

  /// Builds the tray (window thread): icon, the title as base tooltip, "Open",
  /// a separator, "Close". `icon_folder` receives the icon files and must
  /// stay until the tray is ended. A tray that cannot be made is logged; the
  /// program goes on without it.
  void OnSystrayReady(const std::string& title, const std::string& icon_folder);
  /// Removes the tray icon; a second call does nothing. Window thread.
  void EndTray();

  /// Ends the program as the tray's "Close" does: the window really closes
  /// (at once when it comes before InitWebView). Window thread.
  void CloseApplication();

  /// The current device's name: the tray shows the base tooltip, " - " and
  /// it. Any thread.
  void SetStatus(const std::string& device_name);

  /// Restarts without elevation with `args` after saving `settings`, then
  /// ends the message loop. Window thread.
  void RestartApplication(const std::vector<std::string>& args, window::settings::FileConfig& settings);
  /// Hides the window, saves `settings` and asks pkexec to start this program
  /// elevated ("-a", "-t" kept); the message loop ends once the elevated copy
  /// runs. When the prompt is refused the window shows again. Window thread.
  void RestartAsAdmin(window::settings::FileConfig& settings);

  // IUpdate: tray feedback of update checks (any thread).
  void OnUpdateCancel() override;
  void OnUpdateError() override;
  void OnUpdateSuccess(const window::update::UpdateData& data) override;

 private:
  /// Shows `suffix` after the base tooltip and the chosen icon (window thread
  /// through Dispatch; any thread may call it).
  void showTray(bool update_icon, std::string suffix);
  void* native() const;

  const bool disabletray_;
  const bool minimize_;
  window::WebView* wb_ = nullptr;
  bool closeRequested_ = false;  // CloseApplication came before the window
  std::unique_ptr<platform::tray::Tray> tray_;  // window thread
  mutable std::mutex mu_;                       // guards the texts below
  std::string base_tooltip_;
  std::string status_;
};

}  // namespace mirlot::app
