// The assembly of the running application around the loaded library and the
// product description: private browser folder, device manager, global
// parameters, window settings, internal web server on a loopback port, the
// desktop window on its page, the device supervisor, the message loop, and
// the teardown in reverse order.
#pragma once

#include <latch>
#include <string>

#include "app/application.h"
#include "app/config.h"
#include "app/product.h"
#include "devices/main_process.h"

namespace mirlot::app {

/// Prefix of the private browser folder made in the temporary directory.
inline constexpr const char* kBrowserFolderPrefix = "adm";

/// Runs the application on the calling (main) thread; returns after the
/// window closed (close button without tray, tray "Close", SIGINT, SIGTERM,
/// a restart) and everything was taken down. With the tray enabled, the tray
/// is built on the window thread once the message loop runs and `tray_ready`
/// is counted down then, or after the loop when it never got built. Fatal
/// start-up failures end the process with exit code 1.
void Teskmain(const Config& config, Process_Torvin& product, devices::MainProcess& mainprocess,
              Application& application, std::latch* tray_ready);

}  // namespace mirlot::app
