/*
 * Keeps the process-wide level filter, the severity names and the fatal exit. It also routes the
 * processing library's log callback to one registered LibraryLogger. The level is read atomically
 * on each check, and the library-logger slot is guarded by a shared mutex whose exclusive side is
 * taken only by registration.
 */
#include "log/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "log/queue.h"
#include "log/writer.h"
#include "platform/console.h"

namespace mirlot::logging {
namespace {

// Starts at Info (4), so records up to INFO pass even before SetupLogging stores the configured
// level.
std::atomic<int> g_level{static_cast<int>(Severity::Info)};

struct LibraryLoggerSlot {
  std::shared_mutex lock;
  LibraryLogger* logger = nullptr;
};

LibraryLoggerSlot& Slot() {
  static auto* slot = new LibraryLoggerSlot;  // lives as long as the library's threads may call
  return *slot;
}

}  // namespace

std::string_view SeverityName(int severity) {
  static constexpr std::string_view kNames[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "VERB",
                                                "VERB2", "VERB3", "VERB4", "VERB5", "DEBUG"};
  if (severity < 0 || severity > 10) return "NONE";
  return kNames[severity];
}

void SetupLogging(std::string_view /*log_name*/, int level) {
  g_level.store(level, std::memory_order_relaxed);
  StartQueueDrain();
}

int GetSeverity() { return g_level.load(std::memory_order_relaxed); }

// Severity 0 or below and DEBUG (10) are always rejected; with level 6, VERB2 passes and VERB3 is
// dropped.
bool Enabled(int severity) {
  return severity >= 1 && severity != static_cast<int>(Severity::Debug) &&
         severity <= g_level.load(std::memory_order_relaxed);
}

void Write(int severity, std::string_view message) {
  if (!Enabled(severity)) return;
  WriteLine(severity, std::chrono::system_clock::now(), message);
}

void ExitFatal(std::string_view message) {
  Write(static_cast<int>(Severity::Fatal), message);
  // Writes out queued records first, because std::_Exit runs no atexit handlers, including the
  // queue's own.
  DrainQueue();
  std::_Exit(1);
}

void RegisterLibraryLogger(LibraryLogger* logger) {
  std::unique_lock lock(Slot().lock);
  Slot().logger = logger;
}

void AppLibraryLogger::Log(int severity, std::string_view message) { Write(severity, message); }

}  // namespace mirlot::logging

extern "C" void host_log(int severity, const char* message) noexcept {
  using namespace mirlot::logging;
  try {
    // The shared side lets several library threads log at once, while RegisterLibraryLogger waits
    // until calls in progress return; a null message is logged as empty.
    std::shared_lock lock(Slot().lock);
    if (Slot().logger) Slot().logger->Log(severity, std::string(message ? message : ""));
  } catch (...) {
    // the library's thread must never see an exception
  }
}
