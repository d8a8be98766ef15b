// Helper processes that libraries start on their own (the browser's web and
// network processes), as the program waits for them at exit.
#pragma once

#include <chrono>
#include <string_view>

namespace mirlot::platform::subprocess {

/// Asks every child process of this process whose name starts with `prefix`
/// to end (SIGTERM) and waits until none runs (one that has ended but was not
/// reaped counts as ended), or until `limit` has passed. True when none runs.
/// For helpers whose owner is gone and that would otherwise outlive it.
/// Any thread.
bool EndChildren(std::string_view prefix, std::chrono::milliseconds limit);

}  // namespace mirlot::platform::subprocess
