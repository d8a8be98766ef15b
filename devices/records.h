// The records of a device as the registry keeps them and as pages see them.
// Plain data, copied freely: registry keys, the driver and the instances are
// owned by the device manager alone (devices/manager.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/product.h"
#include "winregistry/winregistry.h"

namespace mirlot::devices {

using Json = nlohmann::ordered_json;

/// One configured instance of a device. Only `HttpPort` is stored (REG_QWORD in
/// "INSTANCE#%4.4d"); the routing fields are kept under the routing key.
struct DeviceInstance {
  std::string UUID;            // new at every read or creation, never stored
  uint64_t HttpPort = 0;       // 0: no web server
  int InputIdx = -1;           // input group read, -1 for none
  std::vector<int> OutputsIdx; // output groups fed

  static const winregistry::RecordDesc& RegistryRecord();
};

/// An instance as pages see it.
struct WebDeviceInstance {
  std::string UUID;
  uint64_t HttpPort = 0;
  int InputIdx = -1;
  std::vector<int> OutputsIdx;
};

/// Per-device settings (stored value by value, see DriverDeviceManager::SetParameters).
struct DeviceParameters {
  std::vector<app::ButtonsDisplay> DisplayButtons;
  unsigned WebHTTPPort = 0;
  std::string WebHTTPInterface;
  bool WebHTTPEnable = true;
  bool AllowPresetChange = true;
  bool AutoRun = false;

  bool operator==(const DeviceParameters& o) const;
};

/// The current device (a snapshot: the manager owns the driver and the keys).
struct Device {
  std::string name;  // empty: no device chosen
  int usedinst = 0;
  int maxinst = 0;
  bool isopen = false;
  std::vector<DeviceInstance> Instances;
  DeviceParameters param;
};

/// The current device as shown to pages.
struct Bind_ret_currentdevice {
  std::string Name;
  DeviceParameters Param;
  int MaxInstances = 0;
  int UsedInstances = 0;
  std::vector<std::string> Inputs;
  std::vector<std::string> Outputs;
  std::vector<int> AvailableOutputs;
  std::vector<WebDeviceInstance> Instances;
};

/// One channel group of a naming file.
struct ioNaming {
  std::string Name;
  std::vector<std::string> List;  // driver channel names, entry k = instance channel k
  std::vector<int> driverIndex;   // driver channel of each entry, -1 when absent; never written
};

struct driverIONaming {
  std::vector<ioNaming> Inputs;
  std::vector<ioNaming> Outputs;
};

// JSON with the field names as keys, in field order.
void to_json(Json& j, const DeviceParameters& p);
void to_json(Json& j, const WebDeviceInstance& w);
void to_json(Json& j, const Bind_ret_currentdevice& d);
/// Reads a page's parameters; members absent keep their values. Errors: a text
/// naming the member of the wrong type.
Error ParametersFromJSON(const Json& j, DeviceParameters* p);

}  // namespace mirlot::devices
