/*
 * Keeps an append-only binary event log in one file that several processes share. The file holds a
 * 32-byte header (magic, version, next record number, random log id), then records that each start
 * with their length, a signature and a number, and end with their length again. Append takes an
 * exclusive flock, repairs or trims the file in place when it is damaged or would pass the
 * capacity, stamps the next number and rewrites the header. Clear cuts the file back to its
 * header. Reader takes a shared flock on each call and finds its place again through the
 * remembered number and offset, and Watcher wakes a waiting thread when the log file in its folder
 * changes or Stop is called.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "common/scope_guard.h"
#include "platform/paths.h"

namespace mirlot::platform::eventlog {
namespace {

// ReadHeader rejects any file that does not start with these bytes, and Append then starts a fresh
// log over it.
constexpr char kMagic[8] = {'M', 'L', 'E', 'V', 'T', 'L', 'O', 'G'};
constexpr uint32_t kVersion = 1;
constexpr std::size_t kFileHeaderSize = 32;  // magic, version, next number, log id, reserved
constexpr std::size_t kTrailerSize = 4;      // the record's length again
// Smallest possible record, its header plus the trailing length; both the file scan and the
// in-memory scan reject shorter lengths.
constexpr std::size_t kMinRecord = kRecordHeaderSize + kTrailerSize;

Error SystemError(int err) { return Error(std::strerror(err)); }

// Little-endian decoding; the last byte is widened to uint32_t before the shift so a set top bit
// does not land in a signed int.
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | (uint64_t{Get32(p + 4)} << 32); }
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Reads exactly `size` bytes, retrying after EINTR and continuing after short reads; an early end
// of file (pread returning 0) is reported as failure like an error.
bool ReadAt(int fd, void* to, std::size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(to);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n), offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Writes all `size` bytes at `offset`, retrying after EINTR and short writes; on failure errno is
// left as pwrite set it.
bool WriteAt(int fd, const void* from, std::size_t size, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(from);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= static_cast<std::size_t>(n), offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Returns 0 or the errno of a failed flock; a wait cut short by a signal is simply retried.
int Lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The header's variable fields; `next` is the number the next appended record receives.
struct FileHeader {
  uint32_t next = 1;
  uint64_t log_id = 0;
};

// nullopt for a file shorter than a header, without the magic or of another version; the reserved
// bytes 24 to 31 are not looked at.
std::optional<FileHeader> ReadHeader(int fd) {
  uint8_t h[kFileHeaderSize];
  if (!ReadAt(fd, h, sizeof h, 0) || std::memcmp(h, kMagic, sizeof kMagic) != 0 || Get32(h + 8) != kVersion) {
    return std::nullopt;
  }
  return FileHeader{Get32(h + 12), Get64(h + 16)};
}

bool WriteHeader(int fd, const FileHeader& header) {
  // Zero-filled, so the reserved bytes are always written as zero.
  uint8_t h[kFileHeaderSize] = {};
  std::memcpy(h, kMagic, sizeof kMagic);
  Put32(h + 8, kVersion);
  Put32(h + 12, header.next);
  Put64(h + 16, header.log_id);
  return WriteAt(fd, h, sizeof h, 0);
}

struct RecordAt {
  uint64_t offset;
  uint32_t length;
  uint32_t number;
};

// The record starting at `offset`, if a whole valid one lies there.
std::optional<RecordAt> RecordStartingAt(int fd, uint64_t offset, uint64_t file_size) {
  // Only length, signature and number are read here; the trailer is read separately once the
  // length is known.
  uint8_t h[12];
  if (offset + kMinRecord > file_size || !ReadAt(fd, h, sizeof h, offset)) return std::nullopt;
  const uint32_t length = Get32(h);
  // The length must be a multiple of 4, at least kMinRecord and inside the file, and the trailer
  // must repeat it: a 48-byte record at offset 32 needs the value 48 at offset 76.
  if (length < kMinRecord || length % 4 != 0 || offset + length > file_size || Get32(h + 4) != kRecordSignature) {
    return std::nullopt;
  }
  uint8_t t[4];
  if (!ReadAt(fd, t, sizeof t, offset + length - kTrailerSize) || Get32(t) != length) return std::nullopt;
  return RecordAt{offset, length, Get32(h + 8)};
}

// The record at `at` of a block read from file offset `base`, if a whole
// valid one lies there.
std::optional<RecordAt> RecordIn(std::span<const uint8_t> block, std::size_t at, uint64_t base) {
  // Same tests as RecordStartingAt on bytes already in memory; `base` turns the block index back
  // into a file offset.
  if (at + kMinRecord > block.size()) return std::nullopt;
  const uint8_t* h = block.data() + at;
  const uint32_t length = Get32(h);
  if (length < kMinRecord || length % 4 != 0 || length > block.size() - at || Get32(h + 4) != kRecordSignature ||
      Get32(h + length - kTrailerSize) != length) {
    return std::nullopt;
  }
  return RecordAt{base + at, length, Get32(h + 8)};
}

// The record ending at `end`, found through its trailing length.
std::optional<RecordAt> RecordEndingAt(int fd, uint64_t end) {
  uint8_t t[4];
  // Without room for a header and one record before `end` there is nothing to find.
  if (end < kFileHeaderSize + kMinRecord || !ReadAt(fd, t, sizeof t, end - kTrailerSize)) return std::nullopt;
  const uint32_t length = Get32(t);
  // The length must leave the record inside the data area, which keeps `end - length` from
  // reaching into the file header.
  if (length < kMinRecord || length > end - kFileHeaderSize) return std::nullopt;
  auto r = RecordStartingAt(fd, end - length, end);
  // The length in the record's own header must agree with the trailer read here; only then does
  // the record end exactly at `end`.
  return r && r->offset + r->length == end ? r : std::nullopt;
}

// Two 32-bit draws make the 64-bit id that Reader compares to notice a file replaced by a fresh
// log.
uint64_t NewLogId() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) | rd();
}

// Holds an open, flock'ed file and closes it.
struct LockedFile {
  int fd = -1;
  ~LockedFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Keeps the newest records that fit in `keep` bytes after the file header and
// drops a damaged tail; the file is rewritten in place (readers hold its inode).
Error Trim(int fd, uint64_t file_size, uint64_t keep) {
  // The walk stops at the first gap or invalid record, so everything after it counts as damaged
  // tail and is dropped.
  std::vector<RecordAt> records;
  uint64_t off = kFileHeaderSize;
  while (const auto r = RecordStartingAt(fd, off, file_size)) {
    records.push_back(*r);
    off += r->length;
  }
  uint64_t data_end = records.empty() ? kFileHeaderSize : records.back().offset + records.back().length;
  std::size_t first = 0;
  while (first < records.size() && data_end - records[first].offset > keep) ++first;
  // When no record fits, as with keep 0, `from` is the data end and only the header remains.
  const uint64_t from = first < records.size() ? records[first].offset : data_end;
  std::vector<uint8_t> kept(data_end - from);
  // All kept bytes are read before any are written, because the target range right after the
  // header may overlap them.
  if (!kept.empty() && !ReadAt(fd, kept.data(), kept.size(), from)) return SystemError(errno ? errno : EIO);
  if (!kept.empty() && !WriteAt(fd, kept.data(), kept.size(), kFileHeaderSize)) return SystemError(errno);
  // The truncate comes after the move, so the file always starts with the kept records.
  if (::ftruncate(fd, static_cast<off_t>(kFileHeaderSize + kept.size())) != 0) return SystemError(errno);
  return {};
}

}  // namespace

// A relative or empty XDG_STATE_HOME is ignored and a missing HOME falls back to the password
// database; with neither, the path starts at /.local/state.
std::string DefaultLogPath() {
  std::string state = GetEnv("XDG_STATE_HOME");
  if (state.empty() || state.front() != '/') {
    std::string home = GetEnv("HOME");
    if (home.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    state = home + "/.local/state";
  }
  return state + "/MIRLOT/Application.evtlog";
}

std::string ComputerName() {
  char name[256] = {};
  // One byte is held back so the name stays NUL-terminated even when gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// The caller passes a whole record with its length at offset 0 and the signature at 4; anything
// else is EINVAL before the file is touched, and the number at offset 8 is overwritten here.
Error Append(const std::string& path, std::span<const uint8_t> record, std::size_t capacity) {
  if (record.size() < kMinRecord || record.size() % 4 != 0 || Get32(record.data()) != record.size() ||
      Get32(record.data() + 4) != kRecordSignature) {
    return SystemError(EINVAL);
  }
  std::error_code ec;
  // A failure here is not checked; open below reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // A new log is readable only by its owner, and there is no O_TRUNC because the exclusive lock is
  // not held yet.
  LockedFile f{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return SystemError(errno);
  // Every later step, the header rewrite included, happens under this exclusive lock, while
  // readers take the shared one.
  if (const int err = Lock(f.fd, LOCK_EX)) return SystemError(err);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SystemError(errno);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::optional<FileHeader> header = ReadHeader(f.fd);
  if (!header) {  // new, or not a log file: start a fresh log
    header = FileHeader{1, NewLogId()};
    // Truncating to zero first keeps old contents of a foreign file from following the new header.
    if (::ftruncate(f.fd, 0) != 0 || !WriteHeader(f.fd, *header)) return SystemError(errno);
    size = kFileHeaderSize;
  }
  // A writer that died mid-append leaves half a record: cut it, or every
  // record after it would be out of the readers' reach.
  std::optional<RecordAt> newest = RecordEndingAt(f.fd, size);
  // More than a header is present, but the last bytes do not end a valid record.
  const bool damaged = size > kFileHeaderSize && !newest;
  // Trim also runs on damage alone, with keep unlimited, so only the damaged tail goes.
  if (damaged || size + record.size() > capacity) {
    const uint64_t room = capacity > kFileHeaderSize ? capacity - kFileHeaderSize : 0;
    // When the file is full, the new record may fill at most three quarters of the data room:
    // capacity 1032 gives room 1000 and 750, so a 100-byte record keeps the newest 650 bytes of
    // records; a record of 750 bytes or more keeps none.
    const uint64_t keep = size + record.size() <= capacity ? UINT64_MAX
                        : room * 3 / 4 > record.size() ? room * 3 / 4 - record.size()
                                                       : 0;
    // Trim moves the bytes, so the size is read again and the newest record is found anew.
    if (Error e = Trim(f.fd, size, keep)) return e;
    if (::fstat(f.fd, &st) != 0) return SystemError(errno);
    size = static_cast<uint64_t>(st.st_size);
    newest = RecordEndingAt(f.fd, size);
  }
  // The header's counter may lag behind the records when a writer died
  // between the two writes; numbers must never repeat.
  if (newest && newest->number >= header->next && newest->number != UINT32_MAX) header->next = newest->number + 1;
  // The caller's span is const, so the number is stamped into a copy.
  std::vector<uint8_t> numbered(record.begin(), record.end());
  Put32(numbered.data() + 8, header->next);
  // The record goes at the current end before the header is rewritten; a crash between the two
  // leaves a number ahead of the header, which the step above repairs on the next append.
  if (!WriteAt(f.fd, numbered.data(), numbered.size(), size)) return SystemError(errno);
  // After UINT32_MAX the counter wraps to 1, not 0.
  header->next = header->next == UINT32_MAX ? 1 : header->next + 1;
  if (!WriteHeader(f.fd, *header)) return SystemError(errno);
  return {};
}

// A missing file counts as already cleared and a file that is not a log is left alone; otherwise
// only the header stays, keeping its counter and log id so numbers go on rising and readers keep
// their position.
Error Clear(const std::string& path) {
  LockedFile f{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) return errno == ENOENT ? Error() : SystemError(errno);
  if (const int err = Lock(f.fd, LOCK_EX)) return SystemError(err);
  if (!ReadHeader(f.fd)) return {};
  if (::ftruncate(f.fd, kFileHeaderSize) != 0) return SystemError(errno);
  return {};
}

Reader::Reader(std::string path) : path_(std::move(path)) {}

// Fills `buffer` with whole records and returns the bytes used, or 0 when nothing is new. Forward
// gives the oldest records after the last one returned; Backward gives those before it, newest
// first. A missing or foreign file reads as empty, and a next record bigger than the whole buffer
// is an error.
Result<std::size_t> Reader::Read(Direction direction, std::span<uint8_t> buffer) {
  LockedFile f{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::size_t{0};
  if (const int err = Lock(f.fd, LOCK_SH)) return SystemError(err);
  struct stat st {};
  const std::optional<FileHeader> header = ReadHeader(f.fd);
  if (!header || ::fstat(f.fd, &st) != 0) return std::size_t{0};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (header->log_id != log_id_) {  // another file than the one the position belongs to
    log_id_ = header->log_id;
    started_ = false;
  }
  // Where the last returned record lies now (the hint is checked: the file
  // may have been trimmed or cleared since).
  auto last = [&]() -> std::optional<RecordAt> {
    // Fast path: the remembered offset still holds the record with the remembered number.
    if (auto r = RecordStartingAt(f.fd, last_offset_, size); r && r->number == last_) return r;
    // Otherwise scan from the start for the first record numbered at or after it; after a trim
    // that is the same record at its new offset or the oldest one that survived it.
    uint64_t off = kFileHeaderSize;
    while (const auto r = RecordStartingAt(f.fd, off, size)) {
      if (r->number >= last_) return r;
      off += r->length;
    }
    return std::nullopt;
  };

  // One read of the block, then the records are checked in memory.
  std::size_t used = 0;
  std::optional<RecordAt> taken;
  bool too_large = false;
  if (direction == Direction::Forward) {
    uint64_t off = kFileHeaderSize;
    if (started_) {
      const auto r = last();
      if (!r) return std::size_t{0};
      // When the record itself survived, reading starts after it; when only a later one did,
      // reading starts at that one, which was never returned.
      off = r->number == last_ ? r->offset + r->length : r->offset;
    }
    // At most one buffer's worth is read; `std::min(size, off)` keeps the subtraction from
    // wrapping when the file shrank below the offset.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), size - std::min(size, off)));
    if (n > 0 && !ReadAt(f.fd, buffer.data(), n, off)) return SystemError(errno ? errno : EIO);
    // Records are checked in place in the buffer, and the walk ends at the first one that is not
    // wholly inside it.
    while (const auto r = RecordIn(buffer.first(n), used, off)) {
      taken = r, used += r->length;
    }
    // Nothing fit, yet a valid record starts there, so it is longer than the whole buffer.
    too_large = !taken && RecordStartingAt(f.fd, off, size);
  } else {
    uint64_t end = size;
    if (started_) {
      const auto r = last();
      // Without a position, or when the last returned record is gone, reading backward starts at
      // the end of the file.
      end = r ? r->offset : size;
    }
    // The block is up to a buffer's length of bytes just before `end`, never reaching into the
    // header: end 1000 and a 256-byte buffer read bytes 744 to 999.
    const uint64_t from = std::max<uint64_t>(kFileHeaderSize, end > buffer.size() ? end - buffer.size() : 0);
    std::vector<uint8_t> block(end > from ? end - from : 0);
    if (!block.empty() && !ReadAt(f.fd, block.data(), block.size(), from)) return SystemError(errno ? errno : EIO);
    // Newest first: walk back through the trailing lengths.
    for (std::size_t at = block.size(); at >= kMinRecord;) {
      const uint32_t length = Get32(block.data() + at - kTrailerSize);
      // The walk stops at a record that would begin before the block or whose header disagrees
      // with its trailer.
      const auto r = length <= at ? RecordIn(block, at - length, from) : std::nullopt;
      if (!r || r->length != length) break;
      // Records are copied in the order found, so the caller receives them newest first; `used`
      // never passes the block size, which is at most the buffer size.
      std::memcpy(buffer.data() + used, block.data() + (at - length), length);
      taken = r, used += length, at -= length;
    }
    too_large = !taken && RecordEndingAt(f.fd, end);
  }
  if (too_large) return Error("record larger than the buffer");
  if (!taken) return std::size_t{0};
  // The position becomes the last record handed out: the newest of a Forward read, the oldest of a
  // Backward read.
  started_ = true;
  last_ = taken->number;
  last_offset_ = taken->offset;
  return used;
}

// The folder is watched rather than the file, so a log created or renamed into place is seen too.
Result<std::unique_ptr<Watcher>> Watcher::Watch(const std::string& path) {
  const std::filesystem::path p(path);
  std::error_code ec;
  // inotify_add_watch needs the folder; a failure to create it shows up as that call's error.
  std::filesystem::create_directories(p.parent_path(), ec);
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return SystemError(errno);
  // IN_CLOSE_WRITE fires when a writer such as Append closes the file, IN_MOVED_TO when a file is
  // renamed in, and IN_DELETE_SELF when the folder itself goes.
  if (::inotify_add_watch(in, p.parent_path().c_str(), IN_ONLYDIR | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF) < 0) {
    const int err = errno;
    ::close(in);
    return SystemError(err);
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const int err = errno;
    ::close(in);
    return SystemError(err);
  }
  // Only the file name is kept; events name entries relative to the watched folder.
  return std::unique_ptr<Watcher>(new Watcher(in, stop, p.filename().string()));
}

Watcher::Watcher(int inotify_fd, int stop_fd, std::string name)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), name_(std::move(name)) {}

Watcher::~Watcher() {
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

// Adds 1 to the eventfd counter, and since nothing reads it back, the stop stays signalled.
void Watcher::Stop() {
  const uint64_t one = 1;
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Watcher::Wake Watcher::Wait(Error* failure) {
  // Aligned so the events can be read in place from this buffer.
  alignas(inotify_event) char events[4096];
  for (;;) {
    // The stop descriptor is tested first, so Stop wins when both are ready.
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      *failure = SystemError(errno);
      return Wake::Failed;
    }
    if (fds[0].revents) return Wake::Stopped;  // the count stays, so later calls stop too
    if (!fds[1].revents) continue;
    bool changed = false;
    // Every queued event is drained before deciding, so one wake covers a burst of writes.
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        *failure = SystemError(n < 0 ? errno : EIO);
        return Wake::Failed;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        // IN_IGNORED follows the removal of the watch itself, after which no event for the log can
        // arrive.
        if (e->mask & (IN_DELETE_SELF | IN_IGNORED)) {
          *failure = Error("the log's folder was removed");
          return Wake::Failed;
        }
        // An overflowed queue may have lost an event for the log, so it counts as a change; other
        // files in the folder are ignored.
        if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && name_ == e->name)) changed = true;
        // Each event is followed by its name, padded to `len` bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (changed) return Wake::Changed;
  }
}

}  // namespace mirlot::platform::eventlog
