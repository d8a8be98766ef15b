// A program started by a test, whose standard output and error are read as
// they come (the program tests wait for its log lines).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace mirlot::test {

class Child {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kRunning = -1000;

  // Starts `argv` with `extra_env` before the test's own environment (the
  // first of a name wins in getenv), output and errors into one pipe.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }

  // Adopts a child of this process started elsewhere and the read end of its output pipe.
  Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid_ > 0 && exit_ == kRunning) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    close(fd_);
  }

  // Reads until a line after the last match matches `re`; the match, or
  // empty after `limit`.
  std::smatch WaitFor(const std::regex& re, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::smatch m;
      for (size_t start = scanned_, nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(out_.substr(start, nl - start));
        scanned_ = nl + 1;
      }
      for (; matched_ < lines_.size(); ++matched_) {
        if (std::regex_search(lines_[matched_], m, re)) {
          ++matched_;
          return m;
        }
      }
      if (!ReadSome(deadline)) return {};
    }
  }
  std::smatch WaitFor(const std::string& pattern, std::chrono::seconds limit) {
    return WaitFor(std::regex(pattern), limit);
  }

  // The exit code (128 + signal when killed), kRunning while it still runs after `limit`.
  int Wait(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    int status = 0;
    if (exit_ == kRunning && waitpid(pid_, &status, Clock::now() < deadline ? 0 : WNOHANG) == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_;
  }

  void Signal(int signo) { kill(pid_, signo); }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return out_; }
  double SecondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

 private:
  // False at end of output or at the deadline.
  bool ReadSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = 0;
  int fd_ = -1;
  int exit_ = kRunning;
  std::string out_;
  size_t scanned_ = 0, matched_ = 0;
  std::vector<std::string> lines_;
  Clock::time_point started_ = Clock::now();
};

}  // namespace mirlot::test
