// The library's log: lines go to the host's callback when their severity is
// within the host's level (1 FATAL ... 10 DEBUG). Never used on the audio path.
#pragma once

#include <string>

namespace mirlot::torvin {

using LogCallback = void (*)(int severity, const char* message);

enum Severity { kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kVerbose = 5 };

void SetLogCallback(LogCallback cb);
void SetLogLevel(int severity);
/// Any thread except the audio thread.
void Log(int severity, const std::string& message);

}  // namespace mirlot::torvin
