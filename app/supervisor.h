// The device supervisor: the one thread that starts and stops audio. It
// brings the chosen device up once the desktop page is ready, retries every
// second while the device cannot start (showing each distinct error once),
// then waits for the events other threads raise and tells the desktop page
// and the external web server's pages what changed, restarting everything
// after a driver reset.
//
// Hand-overs: the events of the window, the parameters manager and the
// program are rendezvous events (common/rendezvous.h); the driver's reset and
// routing events come from the device manager and are taken afresh at every
// wait (each driver load makes new ones). Every wait also takes quit, so the
// program can always end. The theme is a mailbox (ThemeEvent): posting never
// blocks, and the supervisor pushes the latest theme when it next waits.
#pragma once

#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>

#include "app/product.h"
#include "common/rendezvous.h"
#include "devices/manager.h"

namespace mirlot::app {

/// The desktop window as the supervisor uses it. Each call posts its script
/// to the window thread and returns at once; called on the supervisor thread.
class SupervisorWindow {
 public:
  virtual ~SupervisorWindow() = default;
  virtual void ReloadDevice() = 0;
  virtual void ReloadParameters() = 0;
  virtual void AsioReset() = 0;
  virtual void UpdateRouting() = 0;
  /// `html` has "<br>" where the error had line feeds.
  virtual void ErrorStartDevice(const std::string& html) = 0;
};

/// The external web server as the supervisor uses it (supervisor thread).
class ExternalServer {
 public:
  virtual ~ExternalServer() = default;
  /// Stops the server if it runs and starts it again from `params`; leaves
  /// none when it is disabled or cannot start (and reports that itself).
  virtual void StartServerWeb(const devices::DeviceParameters& params) = 0;
  virtual void StopServerWeb() = 0;
  /// A server was left by StartServerWeb and not stopped since.
  virtual bool IsRunning() const = 0;
  /// Pushes {"Cmd": cmd, "Data": data} to every connected page.
  virtual void SendCommand(const std::string& cmd, const devices::Json& data) = 0;
};

/// The theme hand-over from the window. Any thread; never blocks.
class ThemeEvent {
 public:
  /// Keeps `theme` (replacing one not yet taken) and wakes the supervisor.
  void Post(std::string theme);
  /// The source is gone: the supervisor wakes once more and takes no theme.
  void Close();
  /// Supervisor side: the theme posted since the last Take, if any.
  std::optional<std::string> Take();
  /// True when a Post or Close has not been taken yet.
  bool Pending() const;
  /// Calls `fn` (which must only signal) at every Post and Close; replaces an
  /// earlier watcher.
  void Watch(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> theme_;
  bool pending_ = false;
  bool closed_ = false;
  std::function<void()> watcher_;
};

/// Everything the supervisor works with; all must outlive Run.
struct SupervisorInputs {
  std::string DeviceUse;  // the device of the command line, possibly empty
  ProcessDevice* device = nullptr;
  ProcessInfo* info = nullptr;
  devices::DriverDeviceManager* manager = nullptr;
  SupervisorWindow* window = nullptr;
  ExternalServer* server = nullptr;
  Rendezvous* pageReady = nullptr;
  Rendezvous* restartWebServer = nullptr;
  Rendezvous* updateParam = nullptr;  // the parameters manager's
  Rendezvous* quit = nullptr;
  ThemeEvent* theme = nullptr;
  std::latch* done = nullptr;  // counted down when Run ends; may be null
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorInputs in) : in_(std::move(in)) {}

  /// The supervisor thread's body: returns after quit, with the device stopped.
  void Run();

 private:
  enum class Next { Restart, Quit };
  /// Starts the device until it runs; false when quit came first.
  bool StartDevice();
  /// The event wait of a running device.
  Next WaitEvents();
  /// Reset (driver or no driver): tells the pages and stops the web server.
  void AnnounceReset();
  void Push(const char* cmd, const devices::Json& data = nullptr);

  SupervisorInputs in_;
  std::string previousError_;
};

}  // namespace mirlot::app
