// The process's standard error stream, where the log goes.
#pragma once

#include <string_view>

namespace mirlot::platform {

/// True when standard error is a terminal (the log is then coloured).
bool StderrIsTerminal();

/// Writes all bytes to standard error with as few system calls as possible,
/// so a line written in one call is never split by another writer.
void WriteStderr(std::string_view bytes);

}  // namespace mirlot::platform
