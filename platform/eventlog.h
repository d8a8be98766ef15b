// The system side of the event log: a per-user file of records in the classic
// event-log record layout, appended under an exclusive flock, read in whole
// records forward or backward, watched with inotify.
//
// File: a 32-byte file header ("MLEVTLOG", format version, log id, next record
// number) followed by records. Each record starts with its length (4 bytes,
// little endian, a multiple of 4), the signature 0x654c664c ("LfLe") and its
// record number, and ends with a copy of its length, so the file can be walked
// both ways. Record numbers only grow, also across Clear; a log id chosen when
// the file is created tells a reader that the file was deleted and made anew.
//
// Where: $XDG_STATE_HOME/MIRLOT/Application.evtlog ($XDG_STATE_HOME defaults to
// ~/.local/state): the log is state the program produces, not configuration.
//
// Any thread; nothing here is real-time safe (file I/O, locks, allocation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace mirlot::platform::eventlog {

/// Fixed header of a record in the classic layout.
inline constexpr std::size_t kRecordHeaderSize = 56;
/// The signature every record carries at byte 4 ("LfLe").
inline constexpr uint32_t kRecordSignature = 0x654c664c;
/// Default cap of a log file; when an append would pass it, the oldest records
/// are dropped until the file holds three quarters of it plus the new record.
inline constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;

/// $XDG_STATE_HOME/MIRLOT/Application.evtlog.
std::string DefaultLogPath();

/// The machine's host name (the computer name of new records).
std::string ComputerName();

/// Appends one record. `record` is a whole record in the classic layout
/// (length, signature and trailing length filled in); its record number field
/// is set here. Creates the folder and the file (mode 0600) when missing.
/// Holds an exclusive flock on the file for the whole append, so writers in
/// several processes interleave whole records.
Error Append(const std::string& path, std::span<const uint8_t> record, std::size_t capacity = kDefaultCapacity);

/// Removes every record (the numbering goes on). A missing file is no error.
Error Clear(const std::string& path);

enum class Direction { Forward, Backward };

/// A sequential reading position in one log file, like the system's position
/// behind a classic event-log handle. One thread at a time.
class Reader {
 public:
  explicit Reader(std::string path);
  const std::string& Path() const { return path_; }

  /// Copies as many whole records as fit into `buffer`, starting after the
  /// last record this reader returned (forward: the oldest first; backward:
  /// the newest first), and moves the position past them. Returns the number
  /// of bytes copied; 0 at the end of the log (also when the file is missing).
  /// Fails with "record larger than the buffer" when the next record alone
  /// does not fit; the position stays, so every later read fails the same way.
  /// Reads under a shared flock, so it never sees half an append.
  Result<std::size_t> Read(Direction direction, std::span<uint8_t> buffer);

 private:
  std::string path_;
  uint64_t log_id_ = 0;     // id of the file the position belongs to
  uint32_t last_ = 0;       // number of the last record returned; 0: none yet
  uint64_t last_offset_ = 0;  // where that record starts (a hint, checked)
  bool started_ = false;
};

/// Watches a log file for changes (append, clear, creation, replacement).
class Watcher {
 public:
  enum class Wake { Changed, Stopped, Failed };

  /// Starts watching `path` (its folder is created when missing).
  static Result<std::unique_ptr<Watcher>> Watch(const std::string& path);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  /// Blocks until the file changed or Stop was called; after Stop every call
  /// returns Stopped at once. On Failed, `failure` holds the system's text.
  /// One waiting thread at a time.
  Wake Wait(Error* failure);

  /// Wakes the waiting thread with Stopped. Any thread; idempotent.
  void Stop();

 private:
  Watcher(int inotify_fd, int stop_fd, std::string name);
  int inotify_fd_;
  int stop_fd_;
  std::string name_;  // the file's name inside the watched folder
};

}  // namespace mirlot::platform::eventlog
