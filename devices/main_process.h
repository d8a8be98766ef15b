// The application's handle on the processing library and on the instances
// that run for the current device: one ProcessInstance per used device
// instance, the bus they share, their web servers, and the page connections
// whose command clients must close before the instances go away.
//
// Threads: Start and Stop run on the device supervisor thread (through the
// device manager); NewClient, AddClient, UpdatePort, SaveInstance and
// SetupAdmin may come from the window thread or page threads at any time.
// The instance list has its own lock, taken after the device manager's and
// before a connection's (lock order: manager, MainProcess, connection,
// client); Stop closes the connections' clients under it, so a client can
// never be added for an instance that is being closed. Nothing here signals
// or waits on another thread while holding the lock. Not for the audio path.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_client.h"
#include "commands/connection.h"
#include "common/error.h"
#include "devices/records.h"
#include "library/instance.h"
#include "library/library.h"

namespace mirlot::devices {

inline constexpr std::string_view kErrNewClientIndex = "NewClient Invalid instance index";
inline constexpr std::string_view kErrInvalidIndex = "Invalid instance index";

/// The view of a device that Start needs.
class DeviceBase {
 public:
  virtual ~DeviceBase() = default;
  /// Hands a native instance to the running driver host.
  virtual void AddDriveInstance(void* instance) = 0;
  virtual const std::vector<DeviceInstance>& GetDeviceInstances() const = 0;
  virtual const std::string& GetName() const = 0;
};

/// One running instance.
struct MainProcessInstance {
  std::string UUID;  // of the device instance it was made from
  std::shared_ptr<library::ProcessInstance> instance;
  std::shared_ptr<library::InstanceWebServer> webserver;  // null: none
  unsigned httpport = 0;  // where `webserver` last started successfully
};

class MainProcess {
 public:
  /// The library stays loaded for the life of the program.
  explicit MainProcess(std::shared_ptr<library::ProcessLibrary> library);
  MainProcess(const MainProcess&) = delete;
  MainProcess& operator=(const MainProcess&) = delete;

  /// Every library operation (names, counts, chunk sizes, native entry points).
  library::ProcessLibrary& Library() const { return *library_; }
  /// The library's name upper-cased followed by " TESK".
  std::string GetProductName() const;

  /// Creates the bus and `count` instances of `device` (count <= its instances)
  /// and hands each to the driver host. A storage folder, parameters object or
  /// instance that cannot be made ends the program (FATAL, exit code 1).
  /// A non-empty `adminPassword` is set up on each instance (as SetupAdmin)
  /// before its web server starts.
  void Start(DeviceBase& device, int count, unsigned framesPerChunk, const std::string& adminPassword);
  /// Closes every registered connection's clients, then the instances in
  /// order, then the bus. Blocks while instances close.
  void Stop();

  struct Created {
    std::unique_ptr<library::ProcessInstance> instance;
    std::shared_ptr<library::InstanceWebServer> webserver;  // null for port 0
  };
  /// The administrator account (none for an empty password) and load-preset-only
  /// unlogged access on one instance.
  static Error setupAccess(library::ProcessInstance& instance, const std::string& password);
  /// One instance with its storage folder, "STATE_FILENAME" "<device> channel_<index+1>",
  /// the bus, its access (for a non-empty password), and a web server on the
  /// device instance's port unless it is 0.
  Result<Created> createInstance(const std::string& deviceName, int index, unsigned framesPerChunk,
                                 const DeviceInstance& deviceInstance, const std::string& adminPassword);

  /// Moves instance `index`'s web server to `port`, falling back to the previous
  /// port: kErrInvalidIndex, the library's error, or "HTTP port <port> already used".
  Error UpdatePort(unsigned port, int index);
  /// Asks instance `index` to save its state (the save's own result is not
  /// reported). kErrInvalidIndex outside the list.
  Error SaveInstance(int index);
  /// A new command client on instance `index`; the caller owns and closes it,
  /// and must not use it after Stop. kErrNewClientIndex outside the list.
  Result<std::shared_ptr<commands::CommandClient>> NewClient(int index);
  /// NewClient stored in `connection`'s slot `index`, made and stored under the
  /// instance lock so that Stop closes it with the others.
  Error AddClient(commands::ProcessConnection& connection, int index);
  /// Sets the administrator account ("admin" with `password`, or none when it is
  /// empty) and load-preset-only unlogged access on every running instance.
  /// Fails with the first client that cannot be opened.
  Error SetupAdmin(const std::string& password);

  /// Page connections whose clients Stop closes; compared by identity. Any thread.
  void RegisterConnection(std::shared_ptr<commands::ProcessConnection> connection);
  void UnregisterConnection(const commands::ProcessConnection* connection);

  /// Number of running instances.
  size_t InstanceCount() const;
  /// The running instances (a copy; the handles are shared).
  std::vector<MainProcessInstance> Instances() const;
  /// Forgets the library (program exit).
  void Close();

 private:
  std::shared_ptr<library::ProcessLibrary> library_;

  mutable std::mutex instMu_;  // guards Instances_ and bus_
  std::vector<MainProcessInstance> Instances_;
  std::unique_ptr<library::ProcessBus> bus_;

  std::mutex mu_;  // guards connections_ only
  std::vector<std::shared_ptr<commands::ProcessConnection>> connections_;
};

}  // namespace mirlot::devices
