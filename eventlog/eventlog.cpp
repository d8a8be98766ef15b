/*
 * Reads, watches and writes the program's event-log entries on top of the platform store. read
 * pulls blocks of whole records from reader_ into buffer_, walks them with pos_ and end_, and
 * keeps only records whose UTF-16 source equals source16_. GetNext, GetPrevious and the Notify
 * thread all go through read and so share that position. Notify owns watcher_ and thread_ until
 * Close stops, joins and releases them. ReportEvent and Writer encode a record with EncodeRecord
 * and append it.
 */
#include "eventlog/eventlog.h"

#include "eventlog/record.h"
#include "log/log.h"

namespace mirlot::eventlog {

namespace store = platform::eventlog;

std::string_view LevelName(uint16_t level) {
  switch (level) {
    case kTypeError: return "ERROR";
    case kTypeWarning: return "WARNING";
    case kTypeInfo: return "INFO";
    // The audit types and any other value fall here.
    default: return "??";
  }
}

Error ReportEvent(const std::string& log_path, const NewEvent& event, std::size_t capacity) {
  // Looks up the computer name on every call, whereas Writer looks it up once at construction.
  return store::Append(log_path, EncodeRecord(event, store::ComputerName()), capacity);
}

Result<std::unique_ptr<EventLog>> EventLog::OpenLog(std::string_view source, std::string log_path) {
  if (source.empty() || source.find('\0') != std::string_view::npos) return Error("Failed to open eventlog");
  return std::unique_ptr<EventLog>(new EventLog(std::string(source), std::move(log_path)));
}

// source16_ is built from source_, which relies on source_ being declared before it.
EventLog::EventLog(std::string source, std::string log_path)
    : source_(std::move(source)),
      source16_(record::ToUtf16(source_)),
      reader_(std::move(log_path)),
      buffer_(kReadBufferSize) {}

EventLog::~EventLog() { Close(); }

std::optional<EventRecord> EventLog::read(store::Direction direction) {
  if (closed_) return std::nullopt;
  for (;;) {
    if (pos_ >= end_) {
      const Result<std::size_t> got = reader_.Read(direction, buffer_);
      // Reset before the check, so a failed or empty read leaves the block empty and the next call
      // reads again.
      pos_ = end_ = 0;
      if (!got || got.value == 0) return std::nullopt;
      end_ = got.value;
    }
    const auto rec = record::Parse(std::span<const uint8_t>(buffer_).subspan(pos_, end_ - pos_));
    if (!rec) {  // the store hands out whole checked records; a damaged one ends this block
      pos_ = end_;
      continue;
    }
    pos_ += rec->length;
    // Records of other sources are skipped; the loop goes on until a match or the end of the log.
    if (rec->source != source16_) continue;
    // Stamp keeps whole seconds; a record without strings gives an empty message.
    return EventRecord{std::chrono::system_clock::time_point(std::chrono::seconds(rec->time_generated)),
                       rec->event_type, rec->first_string ? record::ToUtf8(*rec->first_string) : std::string()};
  }
}

std::optional<EventRecord> EventLog::GetNext() { return read(store::Direction::Forward); }

std::optional<EventRecord> EventLog::GetPrevious() { return read(store::Direction::Backward); }

Error EventLog::Notify(std::chrono::system_clock::time_point since, Callback callback) {
  // watcher_ stays set until Close, so a second Notify is refused until then.
  if (closed_ || watcher_) return Error("Notify Change failed");
  // Watch first: whatever is written while the existing entries are read
  // wakes the watcher, so nothing falls between the two.
  Result<std::unique_ptr<store::Watcher>> watcher = store::Watcher::Watch(reader_.Path());
  if (!watcher) return Error("Notify Change failed");
  watcher_ = std::move(watcher.value);
  while (auto r = GetNext()) {
    if (r->Stamp >= since) callback(*r);
  }
  thread_ = std::thread([this, callback = std::move(callback)] {
    for (;;) {
      Error failure;
      switch (watcher_->Wait(&failure)) {
        case store::Watcher::Wake::Stopped: return;
        case store::Watcher::Wake::Failed:
          logging::Level(logging::Severity::Error, "Notify stopped: %v", failure.Text());
          return;
        case store::Watcher::Wake::Changed:
          while (auto r = GetNext()) callback(*r);
          break;
      }
    }
  });
  return {};
}

void EventLog::Close() {
  if (closed_) return;
  if (watcher_) watcher_->Stop();
  // Stop makes Wait return Stopped so the thread ends; it is joined before watcher_ is reset
  // because the thread uses watcher_.
  if (thread_.joinable()) thread_.join();
  watcher_.reset();
  closed_ = true;
  buffer_ = {};
  pos_ = end_ = 0;
}

Writer::Writer(std::string source, std::string log_path, std::size_t capacity)
    : source_(std::move(source)),
      log_path_(std::move(log_path)),
      computer_(store::ComputerName()),
      capacity_(capacity) {}

Error Writer::Report(uint16_t type, std::string_view message) {
  return store::Append(log_path_, EncodeRecord({source_, type, message}, computer_), capacity_);
}

void Writer::OnLogLine(int severity, std::string_view message) noexcept {
  uint16_t type;
  switch (static_cast<logging::Severity>(severity)) {
    case logging::Severity::Fatal:
    case logging::Severity::Error: type = kTypeError; break;
    case logging::Severity::Warn: type = kTypeWarning; break;
    default: return;
  }
  // Under noexcept an escaping exception would end the program, so every exception is swallowed;
  // the returned Error is ignored as well.
  try {
    (void)Report(type, message);
  } catch (...) {  // out of memory: the console line stands alone
  }
}

}  // namespace mirlot::eventlog
