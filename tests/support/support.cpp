/*
 * Implements the shared test helpers: a uniquely named scratch directory deleted with all its
 * contents on destruction, paths fixed at build time, whole-file reads, and a process runner.
 * RunProcess builds the child's argv and environment as C arrays, spawns the child with stdout and
 * stderr going into two pipes and stdin from /dev/null, then drains both pipes until each reaches
 * end of file before reaping the child. The caller gets both outputs and the exit code together in
 * one ProcessResult.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace mirlot::test {

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false when the name already exists, so a clash with an existing
  // folder just draws another random number.
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("mirlot-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, for example when the directory was
  // already removed.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path BinDir() { return MIRLOT_BIN_DIR; }
std::filesystem::path TestBinDir() { return MIRLOT_TEST_BIN_DIR; }
std::filesystem::path SourceDir() { return MIRLOT_SOURCE_DIR; }

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                         const std::filesystem::path& cwd) {
  ProcessResult r;
  int out_pipe[2], err_pipe[2];
  // On pipe failure the result keeps exit_code -1 and empty output, as if the child never ran.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra_env) {
    // The name keeps its '=', so "HOME=" replaces HOME but not a longer name like HOMEDIR; an
    // inherited entry is dropped before the new one is added, so no name appears twice.
    const auto name = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    env.push_back(x);
  }
  std::vector<char*> cargv, cenv;
  // posix_spawn takes non-const char pointers; the strings in argv and env outlive the spawn call.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  // A bare program name is looked up in this process's PATH, as a shell would.
  const bool bare = argv[0].find('/') == std::string::npos;
  const int rc = bare ? posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data())
                      : posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or read would never see end of file and the loop below
  // would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    // Counts pipes still open; a pipe is retired on end of file or read error by setting its fd to
    // -1, which poll then ignores.
    int open = 2;
    while (open > 0) {
      // Waiting on both pipes at once means a child that fills one pipe while the other is idle
      // cannot stall.
      if (poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return r;
}

}  // namespace mirlot::test
