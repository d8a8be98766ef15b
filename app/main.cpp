// Program entry: command line, logging, the processing library, the product
// description and the application identity record; then the application runs
// (app/teskmain.h), with the tray unless it is disabled.
#include <cstdio>
#include <latch>
#include <string>

#include "app/config.h"
#include "app/discovery.h"
#include "app/options.h"
#include "app/product.h"
#include "app/teskmain.h"
#include "common/scope_guard.h"
#include "devices/main_process.h"
#include "eventlog/eventlog.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/paths.h"

using namespace mirlot;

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

  // The lines an operator must see later (FATAL, ERROR, WARN) also go to the
  // event log, which the window's events panel and the viewer read.
  eventlog::Writer event_writer(app::kLogName);
  logging::SetLineSink({[](void* writer, int severity, std::string_view message) noexcept {
                          static_cast<eventlog::Writer*>(writer)->OnLogLine(severity, message);
                        },
                        &event_writer});
  ScopeGuard remove_sink([] { logging::SetLineSink({}); });

  logging::Verbose("Starting...");
  ScopeGuard end_guard([] { logging::Verbose("End..."); });

  auto found = app::FindLibrary(app::kTorvinLibrary, platform::ExecutablePath());
  if (!found) logging::Fatal("Failed to load %s: %v", app::kTorvinLibrary.Library, found.error);
  std::shared_ptr<library::ProcessLibrary> lib = found.value;
  ScopeGuard close_library([&] { lib->Close(); });

  lib->RegisterLogger(&library_logger);
  lib->SetLogSeverity(library_logger.severity());
  ScopeGuard unregister_logger([] { logging::RegisterLibraryLogger(nullptr); });

  devices::MainProcess mainprocess(lib);
  app::Process_Torvin product(lib);

  app::Config config;
  config.ProductName = app::kProductName;
  config.Title = product.GetTitle();
  config.DeviceUse = options.device;
  config.processInfo = &product;
  config.LogName = app::kLogName;
  config.Version = app::kVersion;

  logging::Level(logging::Severity::Info, "%s %s (%s), processing library %s %s loaded from %s", product.GetLongName(),
                 config.Version, config.ProductName, lib->GetName(), lib->GetVersion(), lib->GetLibraryPath());

  app::Application application(options.disabletray, options.minimize);
  if (options.disabletray) {
    app::Teskmain(config, product, mainprocess, application, nullptr);
    return 0;
  }
  // The tray is built on the window thread once the loop runs; it is never
  // ended before it finished.
  std::latch tray_ready(1);
  app::Teskmain(config, product, mainprocess, application, &tray_ready);
  tray_ready.wait();
  application.EndTray();
  return 0;
}
