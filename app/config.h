// The application identity record, handed to the assembly and kept by the
// web servers.
#pragma once

#include <string>

#include "library/library.h"

namespace mirlot::app {

class ProcessInfo;

struct Config {
  std::string ProductName;
  std::string Title;
  std::string DeviceUse;  // the "device" option; empty when not given
  ProcessInfo* processInfo = nullptr;
  std::string LogName;
  std::string Version;
};

/// Which processing library this program hosts; fixed at build time.
inline const library::LibraryConfig kTorvinLibrary{"Torvin.QZ", "mirlot.torvin.qz", "torvin_", "torvin"};

inline constexpr const char* kProductName = "TORVIN.QZ TESK";
inline constexpr const char* kLogName = "TORVIN.QZ.asio";
inline constexpr const char* kVersion = "1.3.18";

}  // namespace mirlot::app
