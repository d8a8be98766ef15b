/*
 * Holds the host's callback and level in atomics; Log passes a line on only when a callback is set
 * and its severity is at or below the level.
 */
#include "processor/log.h"

#include <atomic>

namespace mirlot::torvin {

namespace {
std::atomic<LogCallback> g_callback{nullptr};
std::atomic<int> g_level{kInfo};
}  // namespace

void SetLogCallback(LogCallback cb) { g_callback.store(cb); }
void SetLogLevel(int severity) { g_level.store(severity); }

void Log(int severity, const std::string& message) {
  LogCallback cb = g_callback.load();
  if (cb && severity <= g_level.load()) cb(severity, message.c_str());
}

}  // namespace mirlot::torvin
