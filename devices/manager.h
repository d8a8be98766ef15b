// The device manager: the choice of audio device, its configuration in the
// registry (HKCU "SOFTWARE\MIRLOT\<product>.asio\devices"), the load sequence
// that turns the chosen device into running audio, the routing of channel
// groups to instances, the channel naming files and the device commands of
// pages.
//
// Registry layout under the devices key: "Current" (REG_SZ), and per device a
// subkey named as the driver with "Instances" (REG_DWORD), "Display<ID>",
// "WebHTTPPort", "WebHTTPInterface", "WebHTTPEnable", "AllowPresetChange",
// subkeys "INSTANCE#0001"... each with "HttpPort" (REG_QWORD), and
// "Routing\In<n>Out<m>" with "Configuration", "Inputs" and "Outputs".
//
// Threads: Start and Stop run on the device supervisor thread only. Every
// other member may be called from the window thread or page threads at any
// time. One mutex guards the device state; it is never held while signalling
// or waiting on another thread (ReloadDriver, LoadIONaming, SetUsedInstances
// and the routing changes hand their signal over after releasing it), so
// those calls may block until the supervisor takes the signal: never call
// them from the supervisor thread. Lock order: manager, MainProcess,
// connection, client. Not for the audio path.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/product.h"
#include "asio/asio.h"
#include "commands/connection.h"
#include "common/error.h"
#include "common/rendezvous.h"
#include "devices/main_process.h"
#include "devices/records.h"
#include "platform/registry.h"

namespace mirlot::devices {

namespace reg = platform::registry;

inline constexpr std::string_view kErrWebviewInvalid = "webview invalid";
inline constexpr std::string_view kErrNoInstanceFound = "No instance found";
inline constexpr std::string_view kErrNoDeviceInstances = "No device instances";
/// Registry value naming the naming file in use, and the default file.
inline constexpr std::string_view kDefaultNaming = "default.json";

/// What the manager needs of the desktop window: its native handle, which the
/// driver is loaded with. Any thread; null while the window has none.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void* NativeHandle() const = 0;
};

/// Joins channel names into a group name: "Analog In 1", "Analog In 2" give
/// "Analog In 1/2"; names without a common word prefix are joined with "/".
std::string channel_names_join(const std::vector<std::string>& names);

/// The answer of AnalyzeJSON: `handled` false for a command not served here;
/// otherwise `error` or `answer` (null when the command answers nothing).
struct Analyzed {
  bool handled = false;
  Json answer;
  Error error;
};

class DriverDeviceManager {
 public:
  /// `device` (may be null) receives InitDevice when a device is read or
  /// created. The list of drivers is read here, once, sorted.
  DriverDeviceManager(app::ProcessInfo& info, app::ProcessDevice* device, MainProcess& mainprocess);
  ~DriverDeviceManager();
  DriverDeviceManager(const DriverDeviceManager&) = delete;
  DriverDeviceManager& operator=(const DriverDeviceManager&) = delete;

  // Devices.
  std::vector<std::string> GetAllDevices() const { return deviceName_; }
  size_t GetDevicesCount() const { return deviceName_.size(); }
  Device GetCurrentDevice() const;
  /// The "Current" registry value, or the registry's error.
  Result<std::string> GetCurrentDeviceName() const;
  /// Chooses `name` and requests a reload (blocks like ReloadDriver).
  Error LoadDevice(const std::string& name);
  Error ControlPanel();

  // Instances.
  int GetMaxInstances() const;
  int GetUsedInstances() const;
  /// False for n outside 1..maxinst; else stores n and requests a reload.
  bool SetUsedInstances(int n);
  /// Moves running instance `index`'s web server and stores the new port.
  Error UpdatePort(unsigned port, int index);
  /// Stores instance `index`'s record (its port).
  Error SaveInstance(int index);
  Error SaveInstances();

  // Parameters.
  DeviceParameters GetParameters() const;
  /// Takes the page's parameters (buttons element by element, the list keeps
  /// its length), saves them, and writes or removes the autorun entry.
  Error SetParameters(const DeviceParameters& p);

  // Lifecycle (supervisor thread).
  /// Chooses a device when none is chosen (`name` if installed, else the
  /// "Current" value) and runs the load sequence; errors are texts for the user.
  Error Start(const std::string& name);
  /// Closes the driver (whenever one is loaded), the instances and the keys.
  Error Stop();

  /// Requests a reload: the driver's reset when a driver is loaded, else a
  /// signal on GetResetDriver() that blocks until the supervisor takes it.
  Error ReloadDriver();
  /// The window whose native handle drivers are loaded with; it must outlive
  /// the manager's use of it.
  void SetWebView(NativeWindow* window);
  /// The current driver's reset event (closed when a reset is wanted); null
  /// before the first load.
  std::shared_ptr<asio::ClosableEvent> GetReset() const;
  Rendezvous& GetResetDriver() { return doResetDriver_; }
  /// The current driver's routing-changed event; null before the first load.
  std::shared_ptr<asio::RendezvousEvent> GetUpdateRouting() const;

  /// Where the administrator password comes from: after every start the
  /// instances get the account when it gives a non-empty password.
  void SetAdminPasswordSource(std::function<std::string()> source);

  // Statistics of the running driver (zeros when none is loaded).
  std::array<double, 6> GetComputeStats_ms() const;
  std::array<double, 6> GetSwitchStats_ms() const;
  void ResetStats();

  // Routing (devices/routing.cpp). Changes save at once, apply to the running
  // driver and announce on the routing event (blocking until taken).
  Error AddInputFromInst(int inst, int group);
  Error RemoveInputFromInst(int inst);
  Error AddOutputFromInst(int inst, int group);
  Error RemoveOutputFromInst(int inst, int group);
  Error ReplaceOutputFromInst(int inst, int oldGroup, int newGroup);
  std::vector<int> GetDriverIOAvailableOutputsIdx() const;
  std::vector<std::string> GetDriverInputsName() const;
  std::vector<std::string> GetDriverOutputsName() const;
  std::vector<std::string> GetIOInputsName() const;
  std::vector<std::string> GetIOOutputsName() const;

  // Channel naming (devices/naming.cpp).
  std::vector<std::string> GetIONamingList() const;
  std::string GetCurrentIONaming() const;
  /// Chooses a naming file found at the last load and requests a reload.
  Error LoadIONaming(const std::string& file);
  /// Shows the naming folder in the desktop's file manager (not waited for).
  Error OpenIONamingDirectory();
  /// The naming folder of the current device and layout.
  Result<std::string> NamingDirectory() const;

  /// Device commands of a WebSocket page (devices/commands.cpp): "NewClient",
  /// "CloseClient", "SendCommand", "GetCurrentDevice", "SetProcessorName",
  /// "GetDeviceParameters". Page thread.
  Analyzed AnalyzeJSON(commands::ProcessConnection& connection, std::string_view command, std::string_view data);

 private:
  class Base;

  /// Why a page may not send this instance command, or "" when it may.
  std::string RefusedCommand(const std::string& text) const;

  // All with mu_ held.
  Error loadLocked(const std::string& name);
  void stopLocked();
  Error readDeviceLocked(reg::Key& devices);
  Error createDeviceLocked(reg::Key& devices);
  Error createInstancesLocked();
  Error readInstancesLocked();
  Error saveInstancesLocked();
  DeviceParameters loadParametersLocked() const;
  Error saveParametersLocked();
  DeviceParameters defaultParameters() const;
  void writeCurrentLocked();
  Error checkInstanceLocked(int inst, bool logRange) const;
  int instanceChannelsIn() const;
  int instanceChannelsOut() const;
  /// "In<n>Out<m>" of the driver last configured: names the routing key and naming folder.
  std::string layoutName() const;

  // Routing (routing.cpp).
  Error readRoutingLocked();
  Error createRoutingLocked();
  void createInputsLocked();
  void createOutputsLocked();
  void saveInputsLocked();
  void saveOutputsLocked();
  void updateRoutingLocked();
  /// Applies and activates the routing under the lock, then announces it.
  Error updateRoutingLive(std::unique_lock<std::mutex>& lock);

  // Naming (naming.cpp).
  Error initDriverIOLocked();
  void createDriverIOLocked(const std::string& file, const std::string& dir);
  Error readDriverIOLocked(const std::string& file, const std::string& dir, const std::vector<std::string>& list);
  std::string configurationLocked() const;
  Result<std::string> namingDirectoryLocked() const;

  app::ProcessInfo& info_;
  app::ProcessDevice* product_;
  MainProcess& mainprocess_;
  const std::vector<std::string> deviceName_;
  const std::string product_name_;  // short name, in registry paths
  const std::string productname_;   // MainProcess product name, in file paths

  mutable std::mutex mu_;
  NativeWindow* webview_ = nullptr;
  Device device_;
  asio::Driver driver_;
  std::string layout_;  // "In<n>Out<m>" of the last driver configured
  std::vector<std::string> inputsList_, outputsList_;
  std::vector<int> outputsAvailableList_;
  driverIONaming driverIONaming_;
  std::vector<std::string> ioNamingList_;
  reg::Key key_device_;
  reg::Key key_routing_;
  reg::Key key_inputs_, key_outputs_;
  std::vector<reg::Key> instanceKeys_;  // parallel to device_.Instances; closed when unavailable
  std::function<std::string()> adminPassword_;

  Rendezvous doResetDriver_;
};

}  // namespace mirlot::devices
