// The program's log: one process-wide logger writing whole lines to standard
// error, coloured on a terminal, plain UTF-8 when redirected.
//
//   2024-03-07 09:05:01.042 INFO  Start Web Server HTTP running at 127.0.0.1:50000
//
// A record is written when its severity is at most the level; DEBUG is never
// written. A filtered record costs one comparison: its arguments are not
// formatted. Level, Fatal, Verbose and host_log may be called from any thread.
#pragma once

#include <string_view>

#include "common/format.h"

namespace mirlot::logging {

enum class Severity : int {
  None = 0,
  Fatal = 1,
  Error = 2,
  Warn = 3,
  Info = 4,    // default level
  Verb = 5,    // start and end of the program
  Verb2 = 6,
  Verb3 = 7,   // library search, chunk-size choice
  Verb4 = 8,
  Verb5 = 9,   // most detailed messages
  Debug = 10,  // never written
};

/// The name a line shows for a severity ("NONE" for values outside 1..10).
std::string_view SeverityName(int severity);

/// The level for a count of "verbose" options: 4 + count.
constexpr int LevelForVerbosity(int verbose_count) { return static_cast<int>(Severity::Info) + verbose_count; }

/// Creates the logger with `level` and starts the queued writer's drain.
/// The log name is accepted for compatibility and not used. Call once, before
/// anything logs.
void SetupLogging(std::string_view log_name, int level);

/// The current level (what the processing library is given too).
int GetSeverity();

/// True when a record of this severity would be written.
bool Enabled(int severity);

/// Formats and writes one line. Used through Level/Verbose/Fatal.
void Write(int severity, std::string_view message);

template <class... A>
void Level(Severity severity, std::string_view format, const A&... args) {
  if (!Enabled(static_cast<int>(severity))) return;
  Write(static_cast<int>(severity), Format(format, args...));
}

template <class... A>
void Verbose(std::string_view format, const A&... args) {
  Level(Severity::Verb, format, args...);
}

/// Writes the line at FATAL and ends the process with exit code 1.
[[noreturn]] void ExitFatal(std::string_view message);

template <class... A>
[[noreturn]] void Fatal(std::string_view format, const A&... args) {
  ExitFatal(Enabled(static_cast<int>(Severity::Fatal)) ? Format(format, args...) : std::string());
}

/// An extra output for the lines that matter to an operator (FATAL, ERROR,
/// WARN), such as the event log. It runs on the thread that writes the line
/// (the caller, or the queue's drain thread) and must not log itself.
struct LineSink {
  void (*fn)(void* ctx, int severity, std::string_view message) noexcept = nullptr;
  void* ctx = nullptr;
};
/// Replaces the sink; an empty one removes it. Returns after any call of the
/// previous sink has returned, so its context may then be destroyed.
void SetLineSink(LineSink sink);

/// Receives the processing library's own log messages (see host_log).
class LibraryLogger {
 public:
  virtual ~LibraryLogger() = default;
  virtual void Log(int severity, std::string_view message) = 0;
};

/// Makes `logger` the one host_log forwards to (null: drop library messages).
/// Takes the exclusive side of the library-logger lock. The logger must stay
/// alive until it is replaced.
void RegisterLibraryLogger(LibraryLogger* logger);

/// The application's LibraryLogger: writes the library's message verbatim at
/// the library's severity, filtered like Level.
class AppLibraryLogger final : public LibraryLogger {
 public:
  explicit AppLibraryLogger(int severity) : severity_(severity) {}
  int severity() const { return severity_; }
  void Log(int severity, std::string_view message) override;

 private:
  int severity_;
};

}  // namespace mirlot::logging

/// The callback handed to the processing library. Holds the shared side of the
/// library-logger lock for the call; the message is only read during the call.
extern "C" void host_log(int severity, const char* message) noexcept;
