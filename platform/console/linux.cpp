/*
 * Checks whether standard error is a terminal, and writes to it until every byte is out.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace mirlot::platform {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void WriteStderr(std::string_view bytes) {
  // Partial writes loop and EINTR retries.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace mirlot::platform
