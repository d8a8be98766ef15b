// Starting helper programs (the file manager, the desktop's opener) from an
// argument list, never through a shell. Any thread; not real-time safe.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace mirlot::platform::spawn {

/// Starts `argv` (argv[0] looked up in PATH) with the process's environment and
/// returns the child's process id; the caller must reap it. Fails with the
/// system's text when the program cannot be started.
Result<int> Start(const std::vector<std::string>& argv);

/// Starts `argv` (argv[0] looked up in PATH) with the process's environment and
/// returns without waiting; a background thread reaps the child, whose result is
/// ignored. Fails with the system's text when the program cannot be started.
Error Detached(const std::vector<std::string>& argv);

}  // namespace mirlot::platform::spawn
