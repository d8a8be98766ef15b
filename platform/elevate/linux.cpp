#include "platform/elevate.h"
#include "platform/spawn.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace mirlot::platform::elevate {
namespace {

// Variables of the session a desktop program needs, passed through as they are.
constexpr const char* kSessionVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP", "LANG", "MIRLOT_MACHINE_REGISTRY", "MIRLOT_UPDATE_INFO_SERVER",
};

// The program's first argument as the kernel reports it now; empty while the
// process starts and once it has ended.
std::string CurrentProgram(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::vector<std::string> ElevatedCommand(const std::string& program, const std::vector<std::string>& args,
                                         const std::string& cwd,
                                         const std::function<std::string(const char*)>& getenv_fn) {
  auto env = [&](const char* name) -> std::string {
    if (getenv_fn) return getenv_fn(name);
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const std::string home = env("HOME");
  auto folder = [&](const char* name, const char* under_home) {
    std::string v = env(name);
    if (v.empty() || v[0] != '/') v = home.empty() ? std::string() : home + "/" + under_home;
    return v;
  };
  std::vector<std::string> argv = {"pkexec", "/usr/bin/env", "--chdir=" + cwd};
  for (const char* name : kSessionVariables) {
    if (std::string v = env(name); !v.empty()) argv.push_back(std::string(name) + "=" + v);
  }
  std::string xauthority = env("XAUTHORITY");
  if (xauthority.empty() && !home.empty()) xauthority = home + "/.Xauthority";
  if (!xauthority.empty()) argv.push_back("XAUTHORITY=" + xauthority);
  const std::pair<const char*, const char*> folders[] = {
      {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"}};
  for (const auto& [name, under_home] : folders) {
    if (std::string v = folder(name, under_home); !v.empty()) argv.push_back(std::string(name) + "=" + v);
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Error RunElevated(const std::vector<std::string>& argv, std::function<void(bool)> on_outcome) {
  auto started = spawn::Start(argv);
  if (!started) return started.error;
  const pid_t pid = started.value;
  // The launcher's first argument as we passed it; the kernel shows another
  // once it has replaced itself.
  const std::string launcher = argv[0];
  std::thread([pid, launcher, on_outcome = std::move(on_outcome)] {
    // pkexec replaces itself with the program once the user is allowed; until
    // then the process still runs pkexec. Polled, as no event tells it.
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) {
        on_outcome(done == pid && WIFEXITED(status) && WEXITSTATUS(status) != 126 && WEXITSTATUS(status) != 127);
        return;
      }
      if (const std::string now = CurrentProgram(pid); !now.empty() && now != launcher) {
        on_outcome(true);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
  return {};
}

}  // namespace mirlot::platform::elevate
