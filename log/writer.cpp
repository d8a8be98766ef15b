/*
 * Turns a log record into one line of text and writes it to standard error, coloured by severity
 * when standard error is a terminal. Messages in the Fatal-to-Warn range are then passed to an
 * optional line sink. FormatLine builds the plain line and cleans the message to valid UTF-8.
 * WriteLine adds colour, writes under a process-wide mutex, and calls the sink under a shared lock
 * that SetLineSink takes exclusively.
 */
#include "log/writer.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace mirlot::logging {
namespace {

// ANSI forms of the console attributes: FATAL bright white on red, ERROR
// bright red, WARN yellow, INFO bright white, VERB bright cyan, VERB2 bright
// magenta, VERB3 cyan, VERB4 magenta, VERB5 bright blue, DEBUG dark grey.
std::string_view Colour(int severity) {
  switch (severity) {
    case 1: return "\x1b[97;41m";
    case 2: return "\x1b[91m";
    case 3: return "\x1b[33m";
    case 4: return "\x1b[97m";
    case 5: return "\x1b[96m";
    case 6: return "\x1b[95m";
    case 7: return "\x1b[36m";
    case 8: return "\x1b[35m";
    case 9: return "\x1b[94m";
    case 10: return "\x1b[90m";
    // Unknown severities get no colour prefix, but WriteLine still appends the reset sequence.
    default: return "";
  }
}

// Copies s into out and replaces each byte that does not start a well-formed sequence with U+FFFD,
// stepping past that one byte only. Example: a trailing "\xE2\x82" gives two U+FFFD, because the
// lead byte has no room for three bytes and 0x82 alone has length 0.
void AppendValidUtf8(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
    // gives 4; continuation bytes and 0xF8..0xFF give 0, which counts as invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // reject overlong forms, surrogates and values past U+10FFFF
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((len == 2 && c < 0xC2) || (len == 3 && c == 0xE0 && c1 < 0xA0) || (len == 3 && c == 0xED && c1 >= 0xA0) ||
          (len == 4 && c == 0xF0 && c1 < 0x90) || (len == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90))))
        ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
}

std::mutex& WriterLock() {
  static auto* m = new std::mutex;  // never destroyed: threads may log during exit
  return *m;
}

std::shared_mutex& SinkLock() {
  static std::shared_mutex lock;
  return lock;
}

LineSink& TheSink() {
  static LineSink sink;
  return sink;
}

}  // namespace

std::string FormatLine(int severity, std::chrono::system_clock::time_point time, std::string_view message) {
  const platform::LocalTime t = platform::ToLocalTime(time);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5.5s ", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond, SeverityName(severity).data());
  std::string line;
  line.reserve(sizeof head + message.size() + 16);
  line += head;
  AppendValidUtf8(line, message);
  line += '\n';
  return line;
}

void WriteLine(int severity, std::chrono::system_clock::time_point time, std::string_view message) {
  std::string line = FormatLine(severity, time, message);
  // Tested once, at the first call, and kept for the life of the process.
  static const bool terminal = platform::StderrIsTerminal();
  if (terminal) {
    // The newline comes off so the reset sequence lands before it and the colour does not run onto
    // the next line.
    line.pop_back();
    line = std::string(Colour(severity)) + line + "\x1b[0m\n";
  }
  {
    std::lock_guard lock(WriterLock());
    platform::WriteStderr(line);
  }
  // The sink gets the raw message, not the formatted, UTF-8-cleaned line. It runs under a shared
  // lock, so several threads may be inside it at once while SetLineSink waits for all of them.
  if (severity >= static_cast<int>(Severity::Fatal) && severity <= static_cast<int>(Severity::Warn)) {
    std::shared_lock lock(SinkLock());
    if (TheSink().fn) TheSink().fn(TheSink().ctx, severity, message);
  }
}

void SetLineSink(LineSink sink) {
  std::unique_lock lock(SinkLock());
  TheSink() = sink;
}

}  // namespace mirlot::logging
