// The program's command line.
#pragma once

#include <string>

namespace mirlot::app {

struct Options {
  std::string device;        // "device": the device to start with
  bool minimize = false;     // "minimize": the window starts hidden
  bool disabletray = false;  // "disabletray": no tray icon
  bool admin = false;        // "admin": carried along by the restart as administrator
  bool help = false;         // "help": usage, exit 0
  int verbose = 0;           // "verbose": count of occurrences
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty on success
};

ParsedOptions ParseOptions(int argc, char** argv);

/// The usage line and one line per option with its help text.
std::string Usage(const std::string& program);

}  // namespace mirlot::app
