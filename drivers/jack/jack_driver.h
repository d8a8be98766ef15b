// The JACK driver: one JACK client whose ports are the driver's channels.
// The buffer size is the JACK period, samples are 32-bit float; the buffer
// switch runs inside JACK's process callback on buffer halves the driver
// keeps. A rate change, a period change and the server going away become a
// reset request (or a rate-change notice); an xrun becomes an overload notice.
#pragma once

#include <string>
#include <string_view>

#include "asio/host/driver.h"
#include "common/error.h"

namespace mirlot::drivers::jack {

struct Settings {
  std::string clientName = "torvin-host";
  /// JACK server to use; empty: $JACK_DEFAULT_SERVER or the default one.
  std::string serverName;
  int inputs = 2;
  int outputs = 2;
  /// Connect input N to the server's capture_N and output N to playback_N.
  bool autoConnect = true;
};

/// Reads HKLM\software\asio\<key>: "ClientName", "ServerName" (REG_SZ),
/// "Inputs", "Outputs", "AutoConnect" (REG_DWORD); absent values keep defaults.
Result<Settings> ReadSettings(std::string_view key);

/// Makes a driver (owned by whoever calls its destroy operation).
AsioDriver* CreateDriver(Settings settings);

}  // namespace mirlot::drivers::jack
