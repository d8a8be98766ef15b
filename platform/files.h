// Whole-file replacement for settings and state files that other copies of
// the program, or a crash, must never see half written.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace mirlot::platform {

/// Replaces the file at `path` with `content`: written to a temporary file of
/// a unique name in the same folder with `mode`, flushed to disk, renamed over
/// `path`, and the folder flushed. Two writers at once each publish a whole
/// file (the last rename wins). A failure leaves the old file untouched and
/// no temporary file behind; its error is the system's text. Any thread.
Error ReplaceFile(const std::string& path, std::string_view content, unsigned mode);

}  // namespace mirlot::platform
