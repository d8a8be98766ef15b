// The application's desktop window: the browser window together with what
// its page works on (device manager, parameters manager, main process,
// window settings), the 45 functions bound into the page, and the events
// through which the program tells the page that something changed.
//
// Threads: NewWebView, the bound functions, SetFileConfig, Close and the
// settings::Window operations run on the window thread (the thread that runs
// the message loop). The window events (ReloadDevice ... ServerWebStatus) may
// be called from any thread: each hands its script to the window thread and
// returns at once; a script posted after Close is dropped.
//
// Hand-overs to the supervisor: the first page-ready call waits until the
// supervisor takes it (the supervisor waits for it before the first start);
// later ones (a reloaded page) return at once. A theme is posted to a mailbox
// and never blocks. "restart web server" waits until the supervisor takes it,
// which it does both while the device runs and while a start is retried.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/supervisor.h"
#include "common/error.h"
#include "common/rendezvous.h"
#include "devices/main_process.h"
#include "devices/manager.h"
#include "eventlog/eventlog.h"
#include "parameters/parameters.h"
#include "web/channel.h"
#include "webview/webview.h"
#include "window/settings/file_config.h"
#include "window/update/update.h"

namespace mirlot::window {

using Json = webview::Json;

/// Result records of the bound functions (JSON keys: the field names).
struct bind_ret_bool {
  bool Bool = false;
  std::string Error;
};
struct bind_ret_uint64 {
  uint64_t Uint64 = 0;
  std::string Error;
};
struct bind_ret_parameters {
  parameters::WebParameters Parameters;
  devices::DeviceParameters DeviceParameters;
  std::string Error;  // always ""
};
/// Milliseconds.
struct bind_ret_stats {
  double Min = 0, Avg = 0, Dev = 0, Max = 0, Period = 0, Total = 0;
};
void to_json(Json& j, const bind_ret_bool& r);
void to_json(Json& j, const bind_ret_uint64& r);
void to_json(Json& j, const bind_ret_parameters& r);
void to_json(Json& j, const bind_ret_stats& r);

/// The statistics as the driver gives them (minimum, maximum, average,
/// deviation, period, total) in the record's fields.
bind_ret_stats StatsRecord(const std::array<double, 6>& ms);

/// Script texts of the window events. Every text is put in as a JSON string
/// literal, so quotes, backslashes, line breaks and any other character reach
/// the page as written; invalid UTF-8 becomes U+FFFD.
std::string ErrorScript(const char* function, std::string_view text);  // "document.<function>(<text trimmed>);"
std::string ServerWebStatusScript(const std::string& message, bool is_error);
std::string AddLogScript(int level, std::string_view message);
/// The console functions' text: the values as one bracketed, blank-separated
/// list ("[text 1 true {"a":2}]"); strings as they are, other values as JSON.
std::string ConsoleText(const std::vector<Json>& values);

/// The init script run at the start of every page.
extern const char* const kInitScript;

/// Everything the window works with; all must outlive the window.
struct Services {
  web::ProcessJSONServer* json = nullptr;
  devices::DriverDeviceManager* manager = nullptr;
  parameters::ParametersManager* parameters = nullptr;
  devices::MainProcess* mainprocess = nullptr;
  const app::Config* config = nullptr;  // ProductName, Version, LogName, processInfo
  std::vector<std::string> ipaddr;      // interface addresses, without prefix length
  Rendezvous* pageReady = nullptr;
  Rendezvous* restartWebServer = nullptr;
  app::ThemeEvent* theme = nullptr;
  window::update::IUpdate* application = nullptr;  // tray feedback of update checks; may be null
  std::function<void()> restartAsAdmin;            // RestartAsAdmin of the assembly
  std::function<void()> restartApplication;        // RestartApplication("") of the assembly
  std::function<void(const std::string&)> onTheme;  // a theme the page chose (window thread); may be empty
  std::string dataFolder;                          // the browser's data folder
  std::string eventLogPath;                        // empty: the user's event log
  update::Options update;                          // endpoint, product, version of the update check
};

class WebView final : public app::SupervisorWindow, public devices::NativeWindow, public settings::Window {
 public:
  /// Creates the browser window (no developer tools, no parent), binds the
  /// page functions, registers the init script and the window's connection,
  /// and hands the window to the device manager. Window thread. Fails with
  /// the browser window's error ("can not open display").
  static Result<std::unique_ptr<WebView>> NewWebView(Services services);
  ~WebView() override;

  /// The browser window (the twelve window operations). Window thread, except
  /// its Dispatch.
  webview::WebView& Browser() { return *browser_; }

  // Window events: any thread, never block.
  void ReloadDevice() override;
  void ReloadParameters() override;
  void AsioReset() override;
  void UpdateRouting() override;
  void Error(const std::string& text);
  void ErrorStartDevice(const std::string& text) override;
  void ServerWebStatus(const std::string& message, bool is_error);

  /// The window settings (the log-in switcher too); set once after NewWebView.
  void SetFileConfig(settings::FileConfig* config) { fileConfig_ = config; }

  /// Closes the event-log reader, then ends the message loop and destroys the
  /// browser window. A second Close does nothing. Window thread.
  void Close();

  /// The native top-level window (for the driver and the window tools). Any
  /// thread; null once closed.
  void* NativeHandle() const override { return native_.load(); }

  // settings::Window over the window tools. Window thread.
  void SetWindowPosSize(int x, int y, int width, int height) override;
  void MaximizeWindow() override;
  void RestoreWindow() override;
  void HandleWindowSizePos(std::function<void(int, int)> on_size, std::function<void(int, int)> on_position,
                           std::function<void(int)> on_maximize) override;

 private:
  WebView(Services services, std::unique_ptr<webview::WebView> browser);
  mirlot::Error bindAll();
  /// Hands `script` to the window thread.
  void post(std::string script);
  void registerEvent();
  Result<std::shared_ptr<commands::CommandClient>> client(int index);

  Services s_;
  std::unique_ptr<webview::WebView> browser_;
  std::atomic<void*> native_{nullptr};
  std::shared_ptr<commands::ProcessConnection> connection_;
  settings::FileConfig* fileConfig_ = nullptr;
  std::unique_ptr<eventlog::EventLog> evtlog_;
  std::unique_ptr<update::Updater> updater_;
  std::atomic<bool> pageReadyGiven_{false};
  bool closed_ = false;
};

}  // namespace mirlot::window
