// The program's entries of the event log: reading them (forward and backward),
// watching for new ones, opening a viewer on them, and writing the program's
// own ERROR and WARN lines under its event-source name.
//
// An entry belongs to the program when its source name equals the program's
// event-source name exactly (letter case included). The store is the per-user
// file of platform/eventlog.h; records follow the classic layout: 56-byte
// header, source name and computer name as NUL-terminated UTF-16LE, then the
// insertion strings at the header's string offset (the first one is the
// message).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/eventlog.h"

namespace mirlot::eventlog {

/// Event types of the classic log.
inline constexpr uint16_t kTypeError = 1;
inline constexpr uint16_t kTypeWarning = 2;
inline constexpr uint16_t kTypeInfo = 4;
inline constexpr uint16_t kTypeAuditSuccess = 8;
inline constexpr uint16_t kTypeAuditFailure = 16;

/// Size of the reader's buffer: one read takes at most this many bytes of
/// records, and a record larger than this stops sequential reading.
inline constexpr std::size_t kReadBufferSize = 65536;

/// "ERROR", "WARNING", "INFO", or "??" for any other level.
std::string_view LevelName(uint16_t level);

struct EventRecord {
  std::chrono::system_clock::time_point Stamp;  // generation time (whole seconds)
  uint16_t Level = 0;                           // the event type
  std::string Msg;                              // first insertion string, UTF-8
};

/// One entry to write; `time` is the generation time.
struct NewEvent {
  std::string_view source;
  uint16_t type = kTypeInfo;
  std::string_view message;
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

/// Encodes one record in the classic layout (record number left 0 for the
/// store to fill). The message is cut at a character boundary so that the
/// record stays below kReadBufferSize.
std::vector<uint8_t> EncodeRecord(const NewEvent& event, std::string_view computer);

/// Appends one entry to the log file at `log_path`. Any thread.
Error ReportEvent(const std::string& log_path, const NewEvent& event,
                  std::size_t capacity = platform::eventlog::kDefaultCapacity);

/// Reader and watcher of the program's entries. Not copyable; one thread at
/// a time, except that Close may be called while the watcher runs.
class EventLog {
 public:
  using Callback = std::function<void(const EventRecord&)>;

  /// Opens a reader for `source` on the log file at `log_path`. Fails with
  /// "Failed to open eventlog" when the source name is empty or holds a zero
  /// character. A missing log file is no error: reads find no entry until
  /// records are written.
  static Result<std::unique_ptr<EventLog>> OpenLog(std::string_view source,
                                                   std::string log_path = platform::eventlog::DefaultLogPath());

  ~EventLog();  // Close
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  /// The next entry of the source in forward order (the first call starts at
  /// the oldest record), or none at the end of the log, on a read failure or
  /// at a record larger than the buffer. Not while Notify's watcher runs.
  std::optional<EventRecord> GetNext();

  /// The next entry of the source in backward order (the first call starts at
  /// the newest record). Same failures as GetNext.
  std::optional<EventRecord> GetPrevious();

  /// Delivers the source's entries to `callback`: first, on the calling
  /// thread, every entry already in the log whose Stamp is not before `since`;
  /// then, on a watcher thread, every entry written later (also after the log
  /// was cleared). Fails with "Notify Change failed" when the log cannot be
  /// watched, or when Notify already runs. The callback must not block for
  /// long, throw, or call back into this object; it hands its work to the
  /// window thread itself.
  Error Notify(std::chrono::system_clock::time_point since, Callback callback);

  /// Stops the watcher (waits for a running callback to return) and releases
  /// the reader. A second Close does nothing. Not from inside the callback.
  void Close();

 private:
  EventLog(std::string source, std::string log_path);
  std::optional<EventRecord> read(platform::eventlog::Direction direction);

  std::string source_;  // UTF-8, compared as the UTF-16 of the records
  std::u16string source16_;
  platform::eventlog::Reader reader_;
  std::vector<uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::unique_ptr<platform::eventlog::Watcher> watcher_;
  std::thread thread_;
  bool closed_ = false;
};

/// Writes the program's entries of `source` from the log at `log_path` into
/// an HTML page (newest first, texts escaped) next to the log file, named
/// after the source, and returns the page's path.
Result<std::string> WriteViewerPage(std::string_view source,
                                    const std::string& log_path = platform::eventlog::DefaultLogPath());

/// Opens the program's entries in the desktop's default handler: writes the
/// viewer page and starts "xdg-open" on it (no shell). Any thread; returns at
/// once. The outcome is not shown to anyone; the error is for the caller's log.
Error OpenEventViewer(std::string_view source, const std::string& log_path = platform::eventlog::DefaultLogPath());

/// The program's writer: its own ERROR and WARN lines go to the event log
/// under its event-source name. Any thread; every call appends to the file
/// (not real-time safe: audio threads reach it only through the log queue's
/// drain thread).
class Writer {
 public:
  explicit Writer(std::string source, std::string log_path = platform::eventlog::DefaultLogPath(),
                  std::size_t capacity = platform::eventlog::kDefaultCapacity);

  /// Appends one entry of this source.
  Error Report(uint16_t type, std::string_view message);

  /// A log sink: FATAL and ERROR lines (severity 1, 2) become error entries,
  /// WARN lines (3) warning entries; other severities are ignored. A failing
  /// append is dropped (the console line was written already).
  void OnLogLine(int severity, std::string_view message) noexcept;

 private:
  std::string source_;
  std::string log_path_;
  std::string computer_;
  std::size_t capacity_;
};

}  // namespace mirlot::eventlog
