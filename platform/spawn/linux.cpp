/*
 * Starts programs with posix_spawnp from an argument vector, passing the process environment.
 * Detached builds on Start and hands the child's id to a detached thread that blocks in waitpid
 * until the child ends, retrying on EINTR.
 */
#include "platform/spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace mirlot::platform::spawn {

Result<int> Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error(std::strerror(EINVAL));
  std::vector<char*> args;
  // The pointers borrow argv's strings, so argv must stay unchanged until posix_spawnp returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so rc itself is turned into
  // text.
  if (const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return Error(std::strerror(rc));
  }
  return static_cast<int>(pid);
}

Error Detached(const std::vector<std::string>& argv) {
  auto started = Start(argv);
  if (!started) return started.error;
  const pid_t pid = started.value;
  // The caller never waits for the child; reaping it here keeps no zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace mirlot::platform::spawn
