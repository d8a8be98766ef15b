// settings_child PRODUCT: initialises the settings of PRODUCT from
// $XDG_CONFIG_HOME, sets the theme "changed" and saves; prints the save's
// error text (empty on success) and exits 0. Writes beyond a file-size limit
// fail instead of ending the process.
#include <csignal>
#include <cstdio>

#include "log/log.h"
#include "window/settings/file_config.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::signal(SIGXFSZ, SIG_IGN);
  mirlot::logging::SetupLogging("settings_child", 4);
  mirlot::window::settings::FileConfig config;
  config.Initialize(argv[1]);
  config.UserParam.Theme = "changed";
  std::printf("%s", config.Save().Text().c_str());
  return 0;
}
