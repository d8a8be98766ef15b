/*
 * Loads the processing library as configured first, then tries paths built from the program file's
 * location and each directory above it. The root directory is never searched.
 */
#include "app/discovery.h"

#include <filesystem>

#include "log/log.h"

namespace mirlot::app {

using logging::Level;
using logging::Severity;

Result<std::shared_ptr<library::ProcessLibrary>> FindLibrary(const library::LibraryConfig& config,
                                                             const std::string& program_path) {
  auto result = library::Load(config);
  if (result) {
    Level(Severity::Verb3, "DLL found");
    return result;
  }
  namespace fs = std::filesystem;
  fs::path candidate = program_path;
  // The search stops once a load succeeds, or once the library is found but lacks a function; that
  // error is returned unchanged.
  while (!result && result.error.Text() != library::kErrMissingFunction) {
    const fs::path parent = candidate.parent_path();
    // The root is recognised because its parent is itself.
    if (parent == candidate || candidate.empty()) break;
    Level(Severity::Verb3, "Search DLL in %s", candidate.string());
    library::LibraryConfig here = config;
    here.Library = (candidate / config.Library).string();
    result = library::Load(here);
    candidate = parent;
  }
  return result;
}

}  // namespace mirlot::app
