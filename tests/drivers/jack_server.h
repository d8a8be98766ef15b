// A private JACK server on the dummy backend, started and stopped by a test
// or benchmark: `jackd -n NAME -d dummy -r RATE -p PERIOD`.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "tests/support/support.h"

namespace mirlot::test {

class JackServer {
 public:
  /// True when jackd is installed.
  static bool Available() { return std::filesystem::exists("/usr/bin/jackd"); }

  /// Starts the server and waits until it takes clients; check ok().
  JackServer(int rate, int period) {
    name_ = "mirlot-test-" + std::to_string(std::random_device{}());
    const std::string cmd = "jackd -n " + name_ + " -d dummy -r " + std::to_string(rate) + " -p " +
                            std::to_string(period) + " >/dev/null 2>&1 & echo $!";
    auto r = RunProcess({"/bin/sh", "-c", cmd});
    pid_ = r.out.substr(0, r.out.find('\n'));
    auto wait = RunProcess({"/usr/bin/jack_wait", "-w", "-t", "10"}, {"JACK_DEFAULT_SERVER=" + name_});
    ok_ = r.exit_code == 0 && !pid_.empty() && wait.exit_code == 0;
  }
  ~JackServer() { Stop(); }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  /// Ends the server and waits until it is gone.
  void Stop() {
    if (pid_.empty()) return;
    RunProcess({"/bin/sh", "-c", "kill " + pid_ + "; while kill -0 " + pid_ + " 2>/dev/null; do sleep 0.05; done"});
    pid_.clear();
  }

 private:
  std::string name_;
  std::string pid_;
  bool ok_ = false;
};

}  // namespace mirlot::test
