// Program entry: command line, logging, the processing library, the product
// description and the application identity record.
#include <cstdio>
#include <string>

#include "app/config.h"
#include "app/discovery.h"
#include "app/options.h"
#include "app/product.h"
#include "common/scope_guard.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/paths.h"

using namespace mirlot;
using logging::Level;
using logging::Severity;

namespace {

// Until the desktop assembly runs the product, the program states what it
// would host and ends.
void LogProductDescription(const app::Config& config, const app::Process_Torvin& product,
                           const library::ProcessLibrary& lib) {
  Level(Severity::Info, "%s %s (%s)", product.GetLongName(), config.Version, config.ProductName);
  Level(Severity::Info, "Processing library %s version %s loaded from %s", lib.GetName(), lib.GetVersion(),
        lib.GetLibraryPath());
  Level(Severity::Info, "%d Hz, %d channels, %d input(s), %d output(s), %d frames per chunk", lib.GetSampleRate(),
        lib.GetChannelCount(), lib.GetAudioInputCount(), lib.GetAudioOutputCount(), lib.GetChunkSizeInFrames());
  std::string meters;
  for (const auto& vu : product.GetVu()) meters += (meters.empty() ? "" : ", ") + vu.Title;
  Level(Severity::Info, "Meters: %s", meters);
  Level(Severity::Info, "Instance ports from %d, web port %d, device %q", product.GetHTTPport(),
        product.GetWebHTTPport(), config.DeviceUse);
  Level(Severity::Verb, "Variables: %s", product.GetJSONVars());
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = app::ParseOptions(argc, argv);
  const std::string program = argc > 0 ? argv[0] : "torvin-host";
  if (!parsed.error.empty()) {
    platform::WriteStderr(parsed.error + "\n" + app::Usage(program));
    return 1;
  }
  const app::Options& options = parsed.options;
  if (options.help) {
    platform::WriteStderr(app::Usage(program));
    return 0;
  }

  logging::SetupLogging(app::kLogName, logging::LevelForVerbosity(options.verbose));
  logging::AppLibraryLogger library_logger(logging::GetSeverity());

  logging::Verbose("Starting...");
  ScopeGuard end_guard([] { logging::Verbose("End..."); });

  auto found = app::FindLibrary(app::kTorvinLibrary, platform::ExecutablePath());
  if (!found) logging::Fatal("Failed to load %s: %v", app::kTorvinLibrary.Library, found.error);
  std::shared_ptr<library::ProcessLibrary> lib = found.value;
  ScopeGuard close_library([&] { lib->Close(); });

  lib->RegisterLogger(&library_logger);
  lib->SetLogSeverity(library_logger.severity());
  ScopeGuard unregister_logger([] { logging::RegisterLibraryLogger(nullptr); });

  app::Process_Torvin product(lib);

  app::Config config;
  config.ProductName = app::kProductName;
  config.Title = product.GetTitle();
  config.DeviceUse = options.device;
  config.processInfo = &product;
  config.LogName = app::kLogName;
  config.Version = app::kVersion;

  LogProductDescription(config, product, *lib);
  return 0;
}
