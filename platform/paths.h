// Where the program is and where per-user files go.
#pragma once

#include <string>

namespace mirlot::platform {

/// Full path of the running program's file.
std::string ExecutablePath();

/// Directory of the running program's file.
std::string ExecutableDirectory();

/// Full path of the shared object or program that contains `address`
/// (the "module file name" of the code at that address); empty if unknown.
std::string ModulePathOf(const void* address);

/// $XDG_CONFIG_HOME, or ~/.config when unset or not absolute.
std::string ConfigHome();

/// An environment variable, or empty text.
std::string GetEnv(const char* name);

}  // namespace mirlot::platform
