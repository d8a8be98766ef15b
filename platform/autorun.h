// Starting the program when the user logs in: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/NAME.desktop whose Exec line is the command line.
// An entry that exists means autorun is on. Any thread; not real-time safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mirlot::platform::autorun {

/// The folder of the entries, created when missing. Fails when it cannot be made.
Result<std::string> OpenDirectory();

/// True when NAME.desktop can be read.
bool Exists(std::string_view name);

/// Writes NAME.desktop (to a temporary file, then renamed) starting `argv`, argv[0]
/// being the program. Names are letters, digits, "_", "-" and "." without "..".
Error Write(std::string_view name, const std::vector<std::string>& argv);

/// Deletes NAME.desktop; a missing entry is success.
Error Remove(std::string_view name);

/// The Exec value for `argv`, quoted and escaped for the desktop-entry format: options
/// made of letters, digits and "-" (such as -m) stay bare; every other argument goes in
/// double quotes with `"`, `` ` ``, `$` and `\` backslash-escaped; `%` is doubled;
/// then the string escapes of the format apply (`\\`, `\n`, `\t`, `\r`).
std::string ExecValue(const std::vector<std::string>& argv);

}  // namespace mirlot::platform::autorun
