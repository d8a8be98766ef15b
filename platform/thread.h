// Scheduling of the calling thread, for audio threads.
#pragma once

namespace mirlot::platform {

/// Asks real-time scheduling for the calling thread: first-in-first-out
/// real-time class, else the highest nice priority the process may take.
/// False when neither was granted (the thread runs on unchanged).
bool SetRealtimePriority();

}  // namespace mirlot::platform
