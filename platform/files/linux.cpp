/*
 * Replaces a file with POSIX calls: mkstemp makes the temporary next to the target, a scope guard
 * unlinks it on every failure, and only after fchmod, write, fsync and close all succeed is it
 * renamed over the target and its folder flushed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/scope_guard.h"

namespace mirlot::platform {

Error ReplaceFile(const std::string& path, std::string_view content, unsigned mode) {
  const std::filesystem::path target(path);
  // mkstemp fills in the six X's and creates the file exclusively, so concurrent writers never
  // share one.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error(std::strerror(errno));
  bool done = false;
  ScopeGuard cleanup([&] {
    if (!done) ::unlink(tmp.c_str());
  });
  bool written = ::fchmod(fd, mode) == 0;
  for (const char* p = content.data(), *end = p + content.size(); written && p < end;) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(end - p));
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) p += n;
  }
  written = written && ::fsync(fd) == 0;
  const int err = errno;
  // errno from write or fsync is saved before close can change it; when none was set, EIO is
  // reported.
  if (::close(fd) != 0 || !written) return Error(std::strerror(written ? errno : (err ? err : EIO)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error(std::strerror(errno));
  done = true;
  // The rename itself reaches the disk with the folder.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace mirlot::platform
