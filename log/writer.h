// The console writer shared by the synchronous and the queued path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mirlot::logging {

/// The line without colours: "YYYY-MM-DD HH:MM:SS.mmm NAME  message\n".
/// Invalid UTF-8 in the message becomes U+FFFD, so the log is always UTF-8.
std::string FormatLine(int severity, std::chrono::system_clock::time_point time, std::string_view message);

/// Writes one whole line under the writer's lock, coloured when standard
/// error is a terminal.
void WriteLine(int severity, std::chrono::system_clock::time_point time, std::string_view message);

/// Starts the queued writer's drain thread (once).
void StartQueueDrain();

}  // namespace mirlot::logging
