/*
 * Builds and runs the whole application on the calling thread, then takes it down. It makes a
 * private browser folder, the device manager and parameters, loads the window settings, starts the
 * internal web server on a loopback port, and creates the desktop window pointed at that server.
 * It then starts the supervisor thread, which shares rendezvous events with the window and the
 * parameters manager. The message loop blocks until the window closes; afterwards quit is
 * signalled and the supervisor is awaited. The scope guards then undo the rest: window, internal
 * server, settings save, folder removal.
 */
#include "app/teskmain.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <random>
#include <thread>

#include "app/supervisor.h"
#include "common/rendezvous.h"
#include "common/scope_guard.h"
#include "devices/manager.h"
#include "log/log.h"
#include "parameters/parameters.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "platform/subprocess.h"
#include "web/server.h"
#include "window/bindings/webview.h"
#include "window/settings/file_config.h"
#include "windowstools/windowstools.h"

namespace mirlot::app {
namespace fs = std::filesystem;
using logging::Level;
using logging::Severity;

namespace {

// A new folder "adm<digits>" in the temporary directory, for this user alone.
Result<std::string> MakeBrowserFolder() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Error(ec.message());
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name is the prefix plus a random number below ten billion, without padding: a draw of 42
    // gives "adm42".
    const fs::path dir = tmp / (kBrowserFolderPrefix + std::to_string(random() % 10'000'000'000ULL));
    // create_directory returns false with no error when the name already exists, so only a real
    // error stops the loop; after 100 taken names it gives up.
    if (!fs::create_directory(dir, ec)) {
      if (ec) return Error(ec.message());
      continue;  // taken: draw again
    }
    if (auto e = windowstools::Add_DACL_CurrentUser(dir.string(), windowstools::GENERIC_READ |
                                                                      windowstools::GENERIC_WRITE)) {
      // A folder whose access could not be set is removed again before the error is returned.
      fs::remove_all(dir, ec);
      return e;
    }
    return dir.string();
  }
  return Error("no free name for the browser folder");
}

// The window title must be one line, so each line feed becomes a space.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The theme the servers build their pages with; the window thread changes it.
class ThemeHolder {
 public:
  void Set(std::string theme) {
    std::lock_guard lock(mu_);
    theme_ = std::move(theme);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return theme_;
  }

 private:
  mutable std::mutex mu_;
  std::string theme_;
};

}  // namespace

void Teskmain(const Config& config, Process_Torvin& product, devices::MainProcess& mainprocess,
              Application& application, std::latch* tray_ready) {
  // SIGINT and SIGTERM end the program as the tray's "Close" does; they are
  // taken from here on and acted on by the message loop.
  auto signals = platform::signals::TerminationWatch::Create([&](int signo) {
    Level(Severity::Info, "Signal %d: closing", signo);
    application.CloseApplication();
  });
  Rendezvous restartWebServer;

  auto folder = MakeBrowserFolder();
  if (!folder) {
    platform::WriteStderr("Failed to create the browser data folder: " + folder.error.Text() + "\n");
    std::exit(1);
  }
  const std::string dataFolder = folder.value;
  auto removeDataFolder = [&] {
    // The browser's helper processes outlive the window and keep writing into
    // the folder until they end: end them first, as their window is gone.
    if (!platform::subprocess::EndChildren("WebKit", std::chrono::seconds(5))) {
      Level(Severity::Warn, "Browser processes still running at exit");
    }
    std::error_code ec;
    fs::remove_all(dataFolder, ec);
  };
  // Guards run in reverse order of creation, so the folder goes last, after the window and server
  // have closed and the settings are saved.
  ScopeGuard removeFolder(removeDataFolder);
  // A fatal start-up failure ends the process at once: no folder stays behind.
  auto fatal = [&](const Error& e) {
    removeDataFolder();
    logging::Fatal("%v", e.Text());
  };

  if (!application.TrayDisabled()) {
    product.SetDeviceListener([&application](const std::string& name) { application.SetStatus(name); });
  }
  devices::DriverDeviceManager manager(product, &product, mainprocess);
  parameters::ParametersManager params(product.GetShortName());
  // Each time the manager asks, the admin password is read afresh from the current parameters and
  // decrypted, so a changed password counts at once.
  manager.SetAdminPasswordSource([&params] { return params.GetAllParameters().AdminPassword.Decrypt(); });

  window::settings::FileConfig fileConfig;
  fileConfig.Initialize(mainprocess.GetProductName());
  ScopeGuard saveSettings([&] {
    if (auto e = fileConfig.Save()) Level(Severity::Error, "%v", e.Text());
  });
  ThemeHolder theme;
  theme.Set(fileConfig.UserParam.Theme);

  // Port 0 lets the system pick a free loopback port; the server's address is read back later to
  // navigate the window.
  auto listener = web::Listener::Listen("127.0.0.1:0");
  if (!listener) fatal(listener.error);

  std::vector<std::string> ipaddr;
  // Not fatal: without addresses, an empty list goes to the servers and the window.
  if (auto addrs = platform::net::InterfaceAddresses()) {
    ipaddr = std::move(addrs.value);
  } else {
    Level(Severity::Error, "Failed to list Addrs %s", addrs.error.Text());
  }

  web::ProductJSONServer json;
  web::Services services;
  services.config = &config;
  services.mainprocess = &mainprocess;
  services.manager = &manager;
  services.parameters = &params;
  services.json = &json;
  // Server threads read the theme through the holder's lock while the window thread sets it
  // through ws.onTheme.
  services.theme = [&theme] { return theme.Get(); };
  auto server = web::runServer(std::move(listener.value), false, ipaddr, services);
  if (!server) fatal(server.error);
  ScopeGuard closeServer([&] { server.value->Close(); });

  // The external web server and the window share this copy of the configuration; the internal
  // server keeps the caller's.
  const Config webConfig = config;  // the external web server's copy
  web::Services webServices = services;
  webServices.config = &webConfig;

  Rendezvous pageReady;
  ThemeEvent themeEvent;
  window::Services ws;
  ws.json = &json;
  ws.manager = &manager;
  ws.parameters = &params;
  ws.mainprocess = &mainprocess;
  ws.config = &webConfig;
  ws.ipaddr = ipaddr;
  ws.pageReady = &pageReady;
  ws.restartWebServer = &restartWebServer;
  ws.theme = &themeEvent;
  ws.application = application.TrayDisabled() ? nullptr : &application;
  ws.dataFolder = dataFolder;
  ws.update = {window::update::EndpointFromEnvironment(), config.ProductName, config.Version};
  ws.onTheme = [&theme](const std::string& t) { theme.Set(t); };
  std::unique_ptr<window::WebView> wb;
  ws.restartAsAdmin = [&] { application.RestartAsAdmin(fileConfig); };
  ws.restartApplication = [&] { application.RestartApplication({}, fileConfig); };
  auto created = window::WebView::NewWebView(std::move(ws));
  if (!created) fatal(created.error);
  wb = std::move(created.value);
  ScopeGuard closeWindow([&] { wb->Close(); });

  const auto stored = params.GetAllParameters();
  // Window size and position are kept apart for two modes: "admin" while no admin password is
  // stored, "live" once one is.
  fileConfig.HandleWindowSizePos(stored.AdminPassword.text.empty() ? "admin" : "live", *wb);
  application.InitWebView(wb.get());
  wb->Browser().SetTitle(OneLine(product.GetTitle()));
  wb->SetFileConfig(&fileConfig);
  windowstools::SetWindowIcon(wb->NativeHandle());
  wb->Browser().Navigate("http://" + server.value->Address() + "/index.html");

  // Keeps tray_ready counted down once: by the dispatched tray setup if it ran, else after the
  // loop.
  bool trayCounted = false;
  if (!application.TrayDisabled()) {
    const std::string title = product.GetTitle();
    const std::string icons = (fs::path(dataFolder) / "tray").string();
    wb->Browser().Dispatch([&application, &trayCounted, tray_ready, title, icons] {
      application.OnSystrayReady(title, icons);
      trayCounted = true;
      if (tray_ready) tray_ready->count_down();
    });
  }

  web::ExternalWebServer external(webServices, [&wb](const std::string& text, bool isError) {
    wb->ServerWebStatus(text, isError);
  });
  Rendezvous quit;
  std::latch supervisorDone(1);
  SupervisorInputs in;
  in.DeviceUse = config.DeviceUse;
  in.device = &product;
  in.info = &product;
  in.manager = &manager;
  in.window = wb.get();
  in.server = &external;
  in.pageReady = &pageReady;
  in.restartWebServer = &restartWebServer;
  in.updateParam = &params.GetUpdateParam();
  in.quit = &quit;
  in.theme = &themeEvent;
  in.done = &supervisorDone;
  // The thread gets its own copy of the inputs; every pointer in it names a local of this
  // function, alive until the join below.
  std::thread supervisor([in] { Supervisor(in).Run(); });

  wb->Browser().Run();

  // Quit wakes the supervisor's wait; the latch confirms Run has stopped the device before the
  // locals it points at go out of scope.
  quit.Signal();
  supervisorDone.wait();
  supervisor.join();
  signals.reset();
  if (!trayCounted && tray_ready) tray_ready->count_down();
}

}  // namespace mirlot::app
