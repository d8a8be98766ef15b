// Finding the processing library: beside the program or in a directory
// above it (never the current directory).
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "library/library.h"

namespace mirlot::app {

/// Tries the configuration as given (the program's directory, then the
/// loader's own search), then "<dir>/<base>" for the program's directory and
/// each directory above it, the root excluded. A library that is found but
/// incomplete ends the search at once. `program_path` is the full path of
/// the program file.
Result<std::shared_ptr<library::ProcessLibrary>> FindLibrary(const library::LibraryConfig& config,
                                                             const std::string& program_path);

}  // namespace mirlot::app
