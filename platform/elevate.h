// Starting a program elevated through pkexec (the desktop's elevation
// prompt). Whether this process is elevated: platform/desktop.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace mirlot::platform::elevate {

/// The pkexec command line that runs `program` (an absolute path) with `args`
/// elevated in `cwd`. pkexec drops the session's environment and the user's
/// HOME, so the display, session-bus and runtime variables, the user's XDG
/// folders (XDG_CONFIG_HOME defaulting to ~/.config and so on) and the
/// program's own MIRLOT_* variables are passed explicitly, taken from
/// `getenv` (the process's environment when null). Any thread.
std::vector<std::string> ElevatedCommand(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& cwd,
                                         const std::function<std::string(const char*)>& getenv = nullptr);

/// Starts `argv` (from ElevatedCommand) without waiting. A background thread
/// watches it and calls `on_outcome` once, on that thread: true as soon as
/// pkexec has handed over to the elevated program (or ended with another
/// code), false when the prompt was dismissed or the user is not allowed
/// (exit codes 126, 127) or pkexec was killed. Fails at once with the
/// system's text when pkexec cannot be started. Any thread.
Error RunElevated(const std::vector<std::string>& argv, std::function<void(bool started)> on_outcome);

}  // namespace mirlot::platform::elevate
