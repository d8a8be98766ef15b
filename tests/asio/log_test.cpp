// The host's log lines, read from a child process's standard error.
#include <gtest/gtest.h>

#include <sstream>

#include "common/format.h"
#include "tests/support/support.h"

namespace mirlot::test {
namespace {

TEST(HostLog, LifecycleLines) {
  TempDir hive;
  // MIRLOT_MACHINE_REGISTRY points the child at a database file inside a fresh temporary
  // directory.
  auto r = RunProcess({(TestBinDir() / "asio_log_child").string()},
                      {"MIRLOT_MACHINE_REGISTRY=" + (hive.path() / "machine.db").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;  // severity and message, without the time
  std::istringstream in(r.err);
  // Lines of 24 characters or fewer hold no message after the time and are skipped.
  for (std::string line; std::getline(in, line);)
    if (line.size() > 24) lines.push_back(line.substr(24));
  const std::pair<const char*, const char*> want[] = {
      {"ERROR", "LoadDriver 'Nope' failed"},
      {"ERROR", "LoadDriver 'Test' failed init: -999"},
      {"ERROR", "We need samplerate=48000 but this is not supported by this driver"},
      {"VERB5", "Driver will report overloads"},
      {"VERB5", "Driver will report time info"},
      {"VERB4", "sampleRate:48000 (OK, supported)"},
      {"VERB4", "ASIO inputs :2"},
      {"VERB4", "ASIO outputs:2"},
      {"VERB4", "ASIOOutputReady is supported"},
      {"VERB4", "ASIO preferredSize:256"},
      {"VERB4", "Using ASIO size of 256 samples (5.33333 ms)"},
      {"INFO", "Working pool with 2 threads"},
      {"ERROR", "Unsupported audio format 20, aborting"},
      {"VERB5", "Starting ASIO now"},
      {"VERB5", "ASIO started"},
      {"ERROR", " *** sampleRateChanged to 44100 (not supported)"},
  };
  // Each expected line may appear anywhere in the stream; only its presence is checked, not the
  // order.
  for (auto [severity, text] : want) {
    // Severity is padded or cut to five characters, so INFO gets a trailing blank: "INFO  Working
    // pool with 2 threads".
    const std::string line = Format("%-5.5s %s", severity, text);
    // On failure, the whole error stream is printed along with the missing line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.err;
  }
  // Each failure is logged once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR LoadDriver 'Nope' failed"), 1);
}

}  // namespace
}  // namespace mirlot::test
