#include "platform/subprocess.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace mirlot::platform::subprocess {
namespace {

// Running children of ours whose name starts with `prefix`; each gets
// `signo` when it is not 0.
bool AnyRunning(std::string_view prefix, int signo) {
  bool any = false;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string pid; children >> pid;) {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string line;
      std::getline(stat, line);
      // "pid (name) state ...": the name may hold blanks and parentheses.
      const size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      const char state = line[close + 2];
      if (!name.starts_with(prefix) || state == 'Z' || state == 'X') continue;
      any = true;
      if (signo) kill(std::stoi(pid), signo);
    }
  }
  return any;
}

}  // namespace

bool EndChildren(std::string_view prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!AnyRunning(prefix, SIGTERM)) return true;
  // No event tells when another library's child ends; look every 20 ms.
  while (AnyRunning(prefix, 0)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mirlot::platform::subprocess
